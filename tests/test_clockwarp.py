import calendar
import datetime as dt

import numpy as np
import pytest
import tensorflow as tf

from quillmore3.transformer import Clockwarp, Labelwarp, Rankwarp

KINDS = ["hour", "dow", "day", "month", "year"]
RANGES = {"hour": range(24), "dow": range(7), "day": range(1, 32), "month": range(1, 13), "year": range(-2, 10000)}


def epoch(*args):
    return calendar.timegm(dt.datetime(*args).timetuple())


def timestamp_rankwarp(inverse=False):
    return Rankwarp("t", inverse, np.array([-1e12, 0.0, 1e12]), np.linspace(0, 1, 3), "float64")


def calendar_clockwarp(kinds=KINDS):
    subs = [timestamp_rankwarp()]
    for kind in kinds:
        subs.append(Labelwarp(f"t_{kind}", False, list(RANGES[kind]), "int32", missing_value_col="t_missing"))
    return Clockwarp("t", False, "float64", {k: f"t_{k}" for k in kinds}, subs)


def parts_of(seconds):
    transformer = calendar_clockwarp()
    xs = {"t": tf.constant(seconds, tf.float64), "t_missing": tf.zeros(len(seconds), tf.int32)}
    out = transformer(xs)
    return {k: [list(RANGES[k])[i - 1] for i in np.argmax(out[f"t_{k}"].numpy(), axis=1)] for k in KINDS}


# (seconds, hour, dow, day, month, year)
CALENDAR = [
    (0, 0, 3, 1, 1, 1970),
    (-1, 23, 2, 31, 12, 1969),
    (-86400, 0, 2, 31, 12, 1969),
    (86399.9, 23, 3, 1, 1, 1970),
    (epoch(2000, 2, 29), 0, 1, 29, 2, 2000),
    (epoch(2000, 3, 1), 0, 2, 1, 3, 2000),
    (epoch(2023, 11, 14, 22, 13, 20), 22, 1, 14, 11, 2023),
    (epoch(1, 1, 1), 0, 0, 1, 1, 1),
    (epoch(1, 1, 1) - 366 * 86400, 0, 5, 1, 1, 0),
    (epoch(1, 1, 1) - 367 * 86400, 0, 4, 31, 12, -1),
    (epoch(9999, 12, 31, 23, 59, 59), 23, 4, 31, 12, 9999),
]


def test_calendar_parts():
    parts = parts_of([row[0] for row in CALENDAR])
    for i, (_, *expected) in enumerate(CALENDAR):
        assert [parts[k][i] for k in KINDS] == expected, CALENDAR[i]


def test_parts_are_cast_to_the_key_type_of_their_categories():
    years = Labelwarp("t_year", False, [2023, 2**40], "int64")  # int64 keys
    transformer = Clockwarp("t", False, "float64", {"year": "t_year"}, [timestamp_rankwarp(), years])
    out = transformer({"t": tf.constant([epoch(2023, 11, 14)], tf.float64)})
    assert out["t_year"].numpy().tolist() == [[0.0, 1.0, 0.0]]


def test_missing_rows_encode_as_slot_zero():
    transformer = calendar_clockwarp(kinds=["month"])
    out = transformer({"t": tf.constant([0.0, epoch(2020, 5, 1)], tf.float64), "t_missing": tf.constant([1, 0])})
    assert out["t_month"].numpy()[:, 0].tolist() == [1.0, 0.0]
    assert out["t_month"].numpy()[1, 5] == 1.0


def test_forward_returns_the_dictionary_it_received_with_the_score():
    transformer = calendar_clockwarp(kinds=[])
    xs = {"t": tf.constant([0.0], tf.float64)}
    assert transformer.call(xs) is xs and xs["t"].dtype == tf.float32


def test_inverse_rebuilds_the_column_from_its_score_alone():
    inverse = Clockwarp("t", True, "float64", {"hour": "t_hour"}, [timestamp_rankwarp(inverse=True)])
    assert inverse.exogenous_features == {} and inverse.features == ["t"]
    out = inverse({"t": tf.constant([0.0]), "t_hour": tf.constant([3])})
    assert list(out) == ["t"] and out["t"].dtype == tf.float64 and out["t"].numpy()[0] == pytest.approx(0, abs=1)


@pytest.mark.parametrize(
    "inverse, features, subs, message",
    [
        (False, {"hour": "x", "day": "x"}, 3, r"^Values in exogenous_features \['x', 'x'\] are not unique\."),
        (False, None, 0, r"correct number of sub_transformers, 0, for the number of features to process, 1\.$"),
        (True, None, 2, r"single sub_transformer for the inverse call\. Was created with 2\.$"),
    ],
)
def test_invariants(inverse, features, subs, message):
    transformers = [timestamp_rankwarp(inverse)] + [Labelwarp("x", inverse, [1, 2], "int32")] * (subs - 1)
    with pytest.raises(AssertionError, match=message):
        Clockwarp("t", inverse, "float64", features, transformers[:subs])


def test_inverse_with_a_labelwarp_alone_fails():
    with pytest.raises(AssertionError, match="Was created with 1."):
        Clockwarp("t", True, "float64", None, [Labelwarp("x", True, [1, 2], "int32")])


def test_invariants_are_skipped_without_assertions(fresh_python):
    fresh_python(
        """
        import quillmore3
        from quillmore3.transformer import Clockwarp
        Clockwarp("t", False, "float64", {"hour": "x", "day": "x"}, [])
        """,
        "-O",
    )


def test_inverse_ignores_two_kinds_under_one_name():
    Clockwarp("t", True, "float64", {"hour": "x", "day": "x"}, [timestamp_rankwarp(True)])


@pytest.mark.parametrize("inverse_config", [False, True])
def test_config_reloads_in_the_other_direction(inverse_config):
    source = calendar_clockwarp(kinds=["hour", "month"])
    if inverse_config:
        source = Clockwarp.from_dict(source.get_config(), True)
    config = source.get_config()
    assert config["exogenous_features"] == ({} if inverse_config else {"hour": "t_hour", "month": "t_month"})
    for inverse in (False, True):
        rebuilt = Clockwarp.from_dict(config, inverse)
        assert rebuilt.inverse is inverse and rebuilt.name == "Clockwarp_t"
        out = rebuilt({"t": tf.constant([epoch(2020, 5, 1)], tf.float64) if not inverse else tf.constant([0.0]),
                       "t_missing": tf.constant([0])})
        assert "t" in out
        assert isinstance(rebuilt.sub_transformers[0], Rankwarp)


@pytest.mark.parametrize(
    "first, last",
    [
        (dt.datetime(9999, 12, 31, 23, 59, 59, 999998), dt.datetime(9999, 12, 31, 23, 59, 59, 999999)),
        (dt.datetime(1, 1, 1), dt.datetime(1, 1, 1, 0, 0, 0, 1)),
        (dt.datetime(2020, 1, 1, 0, 0, 0, 1), dt.datetime(2020, 1, 1, 0, 0, 0, 2)),
    ],
)
def test_inverse_seconds_stay_within_the_first_and_last_timestamp(first, last):
    # Seconds a microsecond apart at the far end of the calendar are the same double or the next:
    # decoding holds every score within them, not a rounding past them into another year.
    quantiles = np.array([(first - dt.datetime(1970, 1, 1)).total_seconds(),
                          (last - dt.datetime(1970, 1, 1)).total_seconds()])
    rankwarp = Rankwarp("t", True, quantiles, np.linspace(0, 1, 2), "float64")
    inverse = Clockwarp("t", True, "float64", None, [rankwarp])
    seconds = inverse({"t": tf.constant(np.concatenate([np.linspace(-8, 8, 161), [np.nan]]), tf.float32)})["t"]
    assert seconds.dtype == tf.float64
    values = seconds.numpy()
    assert values.min() >= quantiles[0] and values.max() <= quantiles[1] and not np.isnan(values).any()
