import re
import warnings

import numpy as np
import pandas as pd
import pytest

from quillmore3.meta import Profileset
from quillmore3.model.models import Drawgen
from quillmore3.synthesizer import Rowforge
from quillmore3.tablefeed.tablefeeds import Clusterfeed, Framefeed

QUICK = dict(batch_size=64, epochs=2, steps_per_epoch=2, callbacks=[])
NOT_FIT = re.escape("You must fit the synthesizer before sampling. Please call .fit() or .learn()")


def people(rows=200, seed=0):
    """A mixed table: integers, floats with gaps, text, booleans and calendar dates."""
    rng = np.random.default_rng(seed)
    income = rng.normal(50_000, 9_000, rows)
    income[rng.random(rows) < 0.2] = np.nan
    return pd.DataFrame({
        "age": rng.integers(18, 90, rows),
        "income": income,
        "gender": rng.choice(["female", "male", "other"], rows, p=[0.5, 0.4, 0.1]),
        "member": rng.random(rows) < 0.3,
        "joined": pd.Timestamp("2010-03-01") + pd.to_timedelta(rng.integers(0, 4000, rows), unit="D"),
        # 32-bit columns come back 32-bit, though pandas builds them wider from tensors
        "visits": rng.poisson(4, rows).astype("int32"),
        "score": rng.normal(0, 1, rows).astype("float32"),
    })


@pytest.fixture(scope="module")
def real():
    return people()


@pytest.fixture(scope="module")
def fitted(real):
    synth = Rowforge.from_df(real)
    synth.fit(real, **QUICK)
    return synth


def test_a_fitted_synthesizer_samples_frames_like_the_real_one(real, fitted):
    assert fitted.is_fit and isinstance(fitted.tablefeed, Framefeed)
    fake = fitted.sample(500)
    assert list(fake.columns) == list(real.columns) and len(fake) == 500
    assert dict(fake.dtypes) == dict(real.dtypes)
    assert set(fake["gender"]) <= {"female", "male", "other"}
    assert fake["member"].isin([True, False]).all()
    assert fake["income"].isna().any() and fake["income"].notna().any()
    # The profiled row count, whichever way "no number" is said.
    for frame in [fitted.sample(), fitted.sample(None), fitted.sample(0), fitted.synthesize()]:
        assert len(frame) == len(real)
    assert len(fitted.synthesize(3)) == 3


def test_the_aliases_are_the_instances_own_operations(fitted):
    assert vars(fitted)["learn"] == fitted.fit and vars(fitted)["synthesize"] == fitted.sample
    assert list(vars(fitted))[:8] == ["profileset", "warpset", "inverse_warpset", "genset", "learn",
                                      "synthesize", "tablefeed", "is_fit"]


@pytest.mark.parametrize("seed", [0, 7])
def test_a_seed_repeats_the_sample(fitted, seed):
    first, again = fitted.sample(300, seed=seed), fitted.sample(300, seed=seed)
    pd.testing.assert_frame_equal(first, again)
    assert not first.equals(fitted.sample(300, seed=seed + 1))


def test_dates_come_back_at_midnight(real, fitted):
    joined = fitted.sample(400)["joined"]
    assert (joined == joined.dt.normalize()).all()
    assert joined.min() >= real["joined"].min() - pd.Timedelta(days=1)
    assert joined.max() <= real["joined"].max() + pd.Timedelta(days=1)


@pytest.mark.training
def test_column_names_that_are_no_keras_names_work_end_to_end():
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({
        "first name": rng.choice(["Ann", "Bo", "Cy"], 150),
        "Income ($)": rng.normal(10.0, 2.0, 150),
        "Größe": rng.integers(150, 200, 150),
        "a.b/c": rng.random(150) < 0.5,
        "seen at": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**7, 150), unit="s"),
    })
    synth = Rowforge.from_df(frame)
    synth.fit(frame, **QUICK)
    fake = synth.sample(300)
    assert list(fake.columns) == list(frame.columns) and len(fake) == 300
    assert set(fake["first name"]) <= {"Ann", "Bo", "Cy"}
    # Instants with a time of day keep it; only columns of dates are put on midnights.
    seen = fake["seen at"]
    assert (seen != seen.dt.normalize()).mean() > 0.9


@pytest.mark.parametrize("change, named", [
    (lambda df: df.drop(columns=["gender"]), "it lacks the profiled columns ['gender']"),
    (lambda df: df.assign(extra=1.0), "it has columns the profile lacks ['extra']"),
    (lambda df: df.assign(age=df["age"].astype(float)), "column 'age' is float64 but was profiled as int64"),
    (lambda df: df.assign(joined=df["joined"].dt.strftime("%Y-%m-%d")),
     "column 'joined' is string but was profiled as datetime"),
    (lambda df: df.rename(columns={"age": "Age"}).assign(member=df["member"].astype(int)),
     "it lacks the profiled columns ['age']; it has columns the profile lacks ['Age']; "
     "column 'member' is int64 but was profiled as bool"),
])
def test_fit_refuses_a_frame_unlike_the_profiled_one(real, change, named):
    synth = Rowforge.from_df(real)
    with pytest.raises(ValueError, match="does not match the profiled table") as error:
        synth.fit(change(real), **QUICK)
    assert named in str(error.value)
    assert not synth.is_fit and synth.tablefeed is None


def test_argument_checks_come_before_any_work(real):
    synth = Rowforge.from_profileset(Profileset.from_tablefeed(Framefeed(real)))
    for kwargs, argument in [({"batch_size": 1024.0}, "batch_size"), ({"verbose": True}, "verbose"),
                             ({"epochs": "2"}, "epochs"), ({"steps_per_epoch": None}, "steps_per_epoch")]:
        with pytest.raises(TypeError, match=f'argument "{argument}" must be int'):
            synth.fit(real, **kwargs)
    for workers in [0, -2]:
        with pytest.raises(ValueError, match=f"num_workers should be >= 1, you supplied {workers}$"):
            synth.fit(real, batch_size=64, num_workers=workers)
    assert not synth.is_fit and synth.tablefeed is None
    for call in [lambda: synth.sample(10), lambda: synth._sample_tensors(10), lambda: synth.synthesize()]:
        with pytest.raises(ValueError, match=NOT_FIT):
            call()


@pytest.mark.parametrize("batch_size, num_workers, message", [
    (1000, 3, "must be divisible without remainder"),
    (24, 4, r"of at least 8\. $"),
    (32, 4, None),
    (12, 1, None),
    (7, 0, None),
])
def test_distributed_arguments(batch_size, num_workers, message):
    if message is None:
        assert Rowforge._check_distributed_args(batch_size=batch_size, num_workers=num_workers) is None
    else:
        with pytest.raises(ValueError, match=message):
            Rowforge._check_distributed_args(batch_size=batch_size, num_workers=num_workers)


@pytest.mark.training
def test_a_batch_larger_than_the_table_warns_once():
    table = people(rows=1000, seed=4)
    synth = Rowforge.from_df(table)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        synth.fit(table, batch_size=2048, epochs=1, steps_per_epoch=1, callbacks=[])
        synth._check_batch_size(1000, Framefeed(table))
    mine = [w for w in caught if "Batch size" in str(w.message)]
    assert [str(w.message) for w in mine] == [
        "Batch size (2048) is larger than the number of rows in the dataset (1000). "
        "This will result in much slower training."]
    assert mine[0].category is UserWarning and synth.is_fit


def test_sample_refuses_a_negative_or_non_integer_count(fitted):
    with pytest.raises(ValueError, match="num_rows must be a number of rows to sample, not -5"):
        fitted.sample(-5)
    for kwargs, argument in [({"num_rows": 5.0}, "num_rows"), ({"seed": "1"}, "seed")]:
        with pytest.raises(TypeError, match=argument):
            fitted.sample(**kwargs)
    with pytest.raises(TypeError):
        fitted.sample(3, profileset=fitted.profileset)


@pytest.mark.training
def test_overrides_name_models_and_the_class_operations_end_with_a_plain_rowforge(real):
    class Mine(Rowforge):
        pass

    genrules = {"gender": {"model_type": "Drawgen"}}
    synth = Mine.from_tablefeed(Framefeed(real), genrules=genrules)
    assert genrules == {"gender": {"model_type": Drawgen}}
    assert type(synth) is Rowforge and type(Mine.from_df(real)) is Rowforge
    assert [type(model).__name__ for model in synth.genset.models] == ["Drawgen", "Latentgen"]
    # The profiled columns in another order are the same table.
    synth.fit(real[list(reversed(real.columns))], **QUICK)
    assert set(synth.sample(50)["gender"]) <= {"female", "male", "other"}


def test_spark_frames_end_to_end(spark, real):
    # Spark widens the 32-bit columns it reads from pandas, so the pandas refit below leaves them out.
    real = real.drop(columns=["income", "visits", "score"])
    spark_real = spark.createDataFrame(real)
    synth = Rowforge.from_df(spark_real)
    synth.fit(spark_real, **QUICK)
    assert isinstance(synth.tablefeed, Clusterfeed)
    with pytest.raises(ValueError, match="SparkSession required"):
        synth.sample(10)
    fake = synth.sample(10, spark=spark)
    assert fake.columns == spark_real.columns and fake.count() == 10
    assert dict(fake.dtypes) == dict(spark_real.dtypes)
    # Fitted again on a pandas frame of the same table, it samples pandas frames.
    synth.fit(real, **QUICK)
    assert isinstance(synth.sample(5), pd.DataFrame)


def test_spark_dates_come_back_as_the_same_calendar_dates(spark):
    rng = np.random.default_rng(5)
    days = pd.Timestamp("2001-01-01") + pd.to_timedelta(rng.integers(0, 5000, 200), unit="D")
    frame = spark.createDataFrame(pd.DataFrame({"day": days.date, "n": rng.integers(0, 9, 200)}))
    assert dict(frame.dtypes)["day"] == "date"
    synth = Rowforge.from_df(frame)
    synth.fit(frame, **QUICK)
    # Spark reads dates as midnights of the session's time zone (UTC here) and truncates instants
    # back to dates: the instants must be those midnights, not seconds before them.
    seconds = synth._sample_tensors(300)["day"].numpy()
    assert (seconds % 86400 == 0).all()
    fake = synth.sample(100, spark=spark).toPandas()
    assert fake["day"].map(type).eq(type(days[0].date())).all()


# ---------------------------------------------------------------------------------------------
# Dates, arguments, unprofiled cells, column order and names


def hour_after_midnight(rows=200, seed=3):
    """Instants that all fall between 00:00 and 00:59:59, on many days: no column of dates."""
    rng = np.random.default_rng(seed)
    days = pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 900, rows), unit="D")
    return pd.DataFrame({"at": days + pd.to_timedelta(rng.integers(0, 3600, rows), unit="s"),
                         "n": rng.integers(0, 9, rows)})


@pytest.mark.training
@pytest.mark.parametrize("kind", ["pandas", "spark"])
def test_instants_in_the_first_hour_keep_their_minutes(kind, request):
    frame = hour_after_midnight()
    if kind == "spark":
        frame = request.getfixturevalue("spark").createDataFrame(frame)
    synth = Rowforge.from_df(frame)
    synth.fit(frame, **QUICK)
    times_of_day = synth._sample_tensors(300)["at"].numpy() % 86400
    assert len(np.unique(times_of_day)) > 30


@pytest.mark.parametrize("kwargs, message", [
    ({"steps_per_epoch": -1}, "`steps_per_epoch` must be a positive integer; got -1"),
    ({"steps_per_epoch": 0}, "`steps_per_epoch` must be a positive integer; got 0"),
    ({"epochs": 0}, "`epochs` must be a positive integer; got 0"),
    ({"batch_size": 0}, "`batch_size` must be a positive integer; got 0"),
    ({"batch_size": -8}, "`batch_size` must be a positive integer; got -8"),
    ({"batch_size": 10**8}, "batch_size 100000000 is too large"),
    ({"batch_size": 2**70, "num_workers": 2}, "batch_size 1180591620717411303424 is too large"),
    ({"num_workers": 2**70}, "must be divisible without remainder"),
    ({"num_workers": 2}, "needs a Spark dataframe, but df is a DataFrame"),
    ({"callbacks": [1]}, r"callbacks\[0\] must be a Keras Callback; got 1 of type int"),
])
def test_fit_refuses_settings_it_cannot_train_with_before_any_work(real, kwargs, message):
    synth = Rowforge.from_df(real)
    settings = {**QUICK, "batch_size": 16, **kwargs}
    with pytest.raises((ValueError, TypeError), match=message):
        synth.fit(real, **settings)
    assert not synth.is_fit and synth.tablefeed is None


def test_spark_fits_refuse_the_same_settings(spark, real):
    frame = spark.createDataFrame(real[["age", "gender"]])
    synth = Rowforge.from_df(frame)
    with pytest.raises(ValueError, match="`epochs` must be a positive integer; got 0"):
        synth.fit(frame, **{**QUICK, "epochs": 0})
    assert not synth.is_fit


def test_fit_refuses_an_empty_frame(real):
    synth = Rowforge.from_df(real)
    with pytest.raises(ValueError, match="empty frame"):
        synth.fit(real.iloc[:0], **QUICK)
    assert not synth.is_fit


def with_cell(frame, column, value, row=5):
    frame = frame.copy()
    frame.loc[row, column] = value
    return frame


@pytest.mark.parametrize("column, value, message", [
    ("score", np.nan, "Column 'score' has a missing cell, but its meta has no missing-value companion"),
    ("joined", pd.NaT, "Column 'joined' has a missing cell, but its meta has no missing-value companion"),
    ("gender", None, "Column 'gender' has a missing cell, but its meta has no missing-value companion"),
    ("score", np.inf, "Column 'score' holds 1 infinite value"),
    ("income", -np.inf, "Column 'income' holds 1 infinite value"),
])
def test_fit_refuses_cells_the_profile_did_not_see(real, column, value, message):
    synth = Rowforge.from_df(real)
    with pytest.raises(ValueError, match=message):
        synth.fit(with_cell(real, column, value), **QUICK)
    assert not synth.is_fit and synth.tablefeed is None


@pytest.mark.training
def test_samples_follow_the_profiles_column_order(real):
    synth = Rowforge.from_df(real)
    synth.fit(real[list(reversed(real.columns))], **QUICK)
    fake = synth.sample(50)
    assert list(fake.columns) == list(real.columns)
    assert dict(fake.dtypes) == dict(real.dtypes)


def test_spark_samples_follow_the_profiles_column_order(spark, real):
    real = real[["age", "gender", "member"]]
    synth = Rowforge.from_df(spark.createDataFrame(real))
    synth.fit(spark.createDataFrame(real[["member", "age", "gender"]]), **QUICK)
    fake = synth.sample(20, spark=spark)
    assert fake.columns == ["age", "gender", "member"]
    assert dict(fake.dtypes) == {"age": "bigint", "gender": "string", "member": "boolean"}
    assert set(fake.toPandas()["gender"]) <= {"female", "male", "other"}


@pytest.mark.training
@pytest.mark.parametrize("names", [
    ["concatenate", "b"],
    ["Latentcore", "b"],
    ["a", "a_Intakehead"],
    ["a", "a_Emithead"],
    ["a_Intakehead", "a", "a_Intakehead_1", "concatenate_1", "concatenate"],
])
def test_any_distinct_column_names_build_train_and_sample(names):
    import tensorflow as tf

    tf.keras.backend.clear_session()  # Keras' own layer names start afresh, as in a new process
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({name: (rng.normal(size=60) if i % 2 else rng.choice(["x", "y"], 60))
                          for i, name in enumerate(names)})
    synth = Rowforge.from_df(frame)
    synth.fit(frame, **QUICK)
    assert list(synth.sample(10).columns) == names
    latent = synth.genset.models[-1]
    assert sorted(latent.input_names) == sorted(names)
    assert len({layer.name for layer in latent.layers}) == len(latent.layers)


# ---------------------------------------------------------------------------------------------
# One bad argument, one kind of error, before TensorFlow or Spark sees it


@pytest.fixture(scope="module")
def every_model(real):
    from quillmore3.model.models import Tallygen

    genrules = {"gender": {"model_type": "Drawgen"}, "visits": {"model_type": "Tallygen"}}
    synth = Rowforge.from_tablefeed(Framefeed(real), genrules=genrules)
    synth.fit(real, **QUICK)
    drawgen, tallygen, latentgen = synth.genset.models
    assert isinstance(tallygen, Tallygen) and isinstance(drawgen, Drawgen)
    return {"Rowforge": synth, "Rowforge._sample_tensors": synth._sample_tensors,
            "Genset": synth.genset, "Latentgen": latentgen, "Drawgen": drawgen, "Tallygen": tallygen}


@pytest.mark.parametrize("owner", ["Rowforge", "Rowforge._sample_tensors", "Genset", "Latentgen",
                                   "Drawgen", "Tallygen"])
@pytest.mark.parametrize("count", [-1, 2**31, 2**63, 2**200])
def test_every_sampler_refuses_a_count_it_cannot_draw(every_model, owner, count):
    sampler = every_model[owner]
    draw = sampler if callable(sampler) and not hasattr(sampler, "sample") else sampler.sample
    with pytest.raises(ValueError, match=f"num_rows must be a number of rows to sample, not {count} "):
        draw(count)


def test_sample_arguments_are_refused_by_name(fitted):
    with pytest.raises(TypeError, match='argument "spark" must be SparkSession or None; got str'):
        fitted.sample(5, spark="x")
    # A misspelt keyword would otherwise be dropped, and `sed=3` sample unseeded.
    for keyword in ["sed", "num_row", "Spark"]:
        with pytest.raises(TypeError, match=rf"^Rowforge\.sample\(\) got an unexpected keyword argument '{keyword}'$"):
            fitted.sample(5, **{keyword: 3})
    with pytest.raises(TypeError, match=r"^Framefeed.from_tensors\(\) got multiple values for keyword "
                                        r"argument 'profileset'$"):
        fitted.sample(5, profileset=fitted.profileset)


def test_overrides_naming_what_the_table_lacks_are_refused_by_name(real):
    from quillmore3.meta import Clockprofile

    with pytest.raises(KeyError, match=r"genrules key 'sex' names the column 'sex', which the "
                                       r"table lacks; its columns are \['age', "):
        Rowforge.from_tablefeed(Framefeed(real), genrules={"sex": {"model_type": "Drawgen"}})
    profileset = Profileset.from_tablefeed(Framefeed(real))
    with pytest.raises(KeyError, match=r"genrules key \('age', 'sex'\) names the column 'sex'"):
        Rowforge.from_profileset(profileset, genrules={("age", "sex"): {"model_type": "Latentgen"}})
    with pytest.raises(ValueError, match="Clockprofile on column 'gender' of type string"):
        Rowforge.from_tablefeed(Framefeed(real), meta_overrides={"gender": Clockprofile})


# ---------------------------------------------------------------------------------------------
# Sampling depends only on what was fitted


@pytest.mark.parametrize("change", [
    lambda df: df.__setitem__("age", df["age"].astype(float)),
    lambda df: df.drop(columns=["gender"], inplace=True),
    lambda df: df.rename(columns={"income": "salary"}, inplace=True),
    lambda df: df.__setitem__("extra", 1),
], ids=["astype", "drop", "rename", "add"])
def test_changing_the_fitted_frame_in_place_leaves_sampling_alone(real, change):
    frame = real.copy()
    synth = Rowforge.from_df(frame)
    synth.fit(frame, **QUICK)
    before = synth.sample(40, seed=3)
    change(frame)
    after = synth.sample(40, seed=3)
    assert list(after.columns) == list(real.columns) and dict(after.dtypes) == dict(real.dtypes)
    pd.testing.assert_frame_equal(after, before)


@pytest.mark.parametrize("seed", [11, None])
def test_sampling_in_blocks_draws_the_one_block_rows_first_and_numbers_on(every_model, monkeypatch, seed):
    synth = every_model["Rowforge"]
    # Rows that fit one block are the one-shot draw: the decoded tensors of the whole draw.
    one_shot = synth.tablefeed.from_tensors(synth._sample_tensors(64, seed=11), profileset=synth.profileset)
    single = synth.sample(64, seed=11)
    pd.testing.assert_frame_equal(single, one_shot.astype(single.dtypes))
    monkeypatch.setattr(Rowforge, "_sample_block_rows", 64)
    blocked = synth.sample(64 * 3 + 5, seed=seed)
    assert len(blocked) == 197 and list(blocked.columns) == list(synth.profileset)
    assert dict(blocked.dtypes) == dict(single.dtypes)
    # The Tallygen column numbers the whole draw, not each block.
    assert blocked["visits"].tolist() == list(range(1, 198))
    # Each block draws numbers of its own, the first the one-block draw's.
    first, second = blocked.iloc[:64].reset_index(drop=True), blocked.iloc[64:128].reset_index(drop=True)
    assert not first[["age", "income"]].equals(second[["age", "income"]])
    if seed is not None:
        pd.testing.assert_frame_equal(first, single)
        pd.testing.assert_frame_equal(blocked, synth.sample(197, seed=seed))


def test_sampling_memory_grows_by_at_most_twice_the_frame(fresh_python):
    # The draw, the network's intermediate tensors and the decoded columns of all rows at once
    # took several times the frame's own size; in blocks only the frames grow with the rows (one
    # block's tensors are a fixed cost, so two sizes are compared).
    out = fresh_python("""
        import re
        import pandas as pd
        from quillmore3.synthesizer import Rowforge
        from quillmore_datasets import DATA_DIR

        def kib(key):
            return int(re.search(rf"^{key}:\\s+(\\d+) kB", open("/proc/self/status").read(), re.M).group(1))

        def peak_and_size(rows):
            open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
            before = kib("VmRSS")
            frame = synth.sample(rows, seed=7)
            return (kib("VmHWM") - before) * 1024, frame.memory_usage(deep=True).sum()

        df = pd.read_csv(DATA_DIR / "people.csv", parse_dates=["DOB"])
        synth = Rowforge.from_df(df)
        synth.fit(df, batch_size=256, epochs=1, steps_per_epoch=2, verbose=0)
        synth.sample(150_000, seed=1)
        (small_peak, small_size), (large_peak, large_size) = peak_and_size(400_000), peak_and_size(2_000_000)
        print((large_peak - small_peak) / (large_size - small_size))
    """)
    assert float(out.split()[-1]) < 2.0


# ---------------------------------------------------------------------------------------------
# Refusals name the column, the value or the argument, and the way out


def small():
    return pd.DataFrame({"n": [1, 2, 3, 4], "city": ["Ayr", "Bo", "Ayr", "Cork"], "x": [0.5, 1.5, 2.5, 3.5]})


@pytest.mark.parametrize("make, error, message", [
    (lambda: Rowforge.from_df(small().rename(columns={"x": ""})), ValueError,
     r"the empty name ''.*df = df.rename\(columns=\{'': 'unnamed'\}\)"),
    (lambda: Rowforge.from_tablefeed(Framefeed(small()), meta_overrides={"city": "Fixedprofile"}), TypeError,
     r"meta_overrides\['city'\] is 'Fixedprofile', not a Meta subclass; give the class itself, e.g. "
     r"meta_overrides=\{'city': Fixedprofile\} after `from quillmore3.meta import Fixedprofile`"),
    (lambda: Rowforge.from_tablefeed(Framefeed(small()), meta_overrides={"city": object()}), TypeError,
     r"meta_overrides\['city'\] is <object object .*, not a Meta subclass; .*\{'city': Labelprofile\}"),
    (lambda: Rowforge.from_tablefeed(Framefeed(small()), meta_overrides={"city": __import__("quillmore3.meta").meta.Fixedprofile}),
     ValueError, r"Fixedprofile on column 'city', which holds 3 distinct values, e.g. \['Ayr', 'Bo', 'Cork'\]; .*"
                 r"Profile the column as Labelprofile, or leave it out of meta_overrides"),
    (lambda: Rowforge.from_tablefeed(Framefeed(small()), genrules={(): {"model_type": "Latentgen"}}), ValueError,
     r"genrules key \(\) names no column; a key is a column name, or a tuple of one or more column names"),
    (lambda: Rowforge.from_tablefeed(Framefeed(small()), genrules={"city": {"model_type": "drawgen"}}), ValueError,
     r"Model 'drawgen' not found in models\. genrules key 'city' asks for it; the model names are Drawgen, "
     r"Latentgen, Tallygen \(letter case counts\)"),
    (lambda: Rowforge.from_tablefeed(Framefeed(small()), genrules={"x": {"model_type": "Tallygen"}}), ValueError,
     r"column 'x' is profiled as Widerealprofile \(type float64\), not as whole numbers\. Give 'x' to Latentgen "
     r"or Drawgen instead"),
    (lambda: Rowforge.from_df(small().iloc[:0]), ValueError,
     r"^Cannot profile a frame with no rows: there is nothing to learn from\. Profile a frame that holds rows"),
    (lambda: Rowforge.from_df(small().assign(n=np.array([1, 2, 3, 2**63 + 5], dtype="uint64"))), TypeError,
     r"e\.g\. df\['n'\] = df\['n'\]\.map\(str, na_action='ignore'\) \(its largest value, 9223372036854775813, "
     r"is beyond int64"),
    (lambda: Rowforge.from_df(small().assign(n=np.array([1, 2, 3, 2**63 - 1], dtype="uint64"))), TypeError,
     r"e\.g\. df\.astype\(\{'n': 'int64'\}\)$"),
], ids=["empty-name", "meta-as-text", "meta-instance", "fixed-of-many", "empty-key", "model-case",
        "tally-of-floats", "no-rows", "uint64-beyond-int64", "uint64-within-int64"])
def test_refusals_name_the_problem_and_the_way_out(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_spark_frames_with_repeated_names_are_refused_by_name(spark):
    frame = spark.createDataFrame([(1, "a", 2.0)], ["n", "n", "x"])
    with pytest.raises(ValueError, match=r"more than one column named 'n'; .* "
                                         r"e\.g\. df = df\.toDF\('n', 'n_2', 'x'\)$"):
        Rowforge.from_df(frame)
