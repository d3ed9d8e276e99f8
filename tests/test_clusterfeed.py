"""Clusterfeed against a real local Spark session: construction, statistics, conversions,
row stream and dataframe assembly."""
import contextlib
import datetime as dt
import math
import uuid

import pandas as pd
import pytest
import tensorflow as tf
from pyspark.sql import types as T

from quillmore3 import Fieldkind
from quillmore3.meta import Profileset
from quillmore3.tablefeed.tablefeeds import Framefeed
from quillmore3.tablefeed.tablefeeds.clusterfeed import Clusterfeed

NAN = float("nan")
UTC = dt.timezone.utc


def frame(spark, fields, rows, partitions=None):
    schema = T.StructType([T.StructField(name, type_) for name, type_ in fields])
    df = spark.createDataFrame(rows, schema)
    return df.repartition(partitions) if partitions else df


def metas(*columns, gaps=(), span=None):
    """A real Profileset over the named columns; those in `gaps` get a missing-value companion
    named column + "_missing_values". With `span`, the quantiles run from its first to its last
    value, a range that generated values are held within."""
    values = [0.0, 1.0, 2.0, 3.0] if span is None else [span[0], span[0], span[1], span[1]]
    df = pd.DataFrame({c: values[:3] + [NAN if c in gaps else values[3]] for c in columns})
    return Profileset.from_tablefeed(Framefeed(df), num_quantiles=3)


@contextlib.contextmanager
def session_time_zone(spark, zone):
    before = spark.conf.get("spark.sql.session.timeZone")
    spark.conf.set("spark.sql.session.timeZone", zone)
    try:
        yield
    finally:
        spark.conf.set("spark.sql.session.timeZone", before)


@contextlib.contextmanager
def no_spark_job(spark):
    """Fails when the block starts a Spark job."""
    context = spark.sparkContext
    group = f"watched-{uuid.uuid4()}"
    context.setJobGroup(group, "statistics that must come from memory")
    try:
        yield
    finally:
        jobs = context.statusTracker().getJobIdsForGroup(group)
        context.setLocalProperty("spark.jobGroup.id", None)
    assert jobs == []


@pytest.fixture(scope="module")
def mixed(spark):
    """A double column of three NaN and a null, a text column a, b, a, null, a, a column named
    like Spark's own result column, a dotted name and an all-missing column."""
    fields = [
        ("x", T.DoubleType()),
        ("s", T.StringType()),
        ("count", T.StringType()),
        ("a.b", T.LongType()),
        ("gone", T.DoubleType()),
    ]
    rows = [
        (NAN, "a", "u", 1, None),
        (NAN, "b", "u", 5, NAN),
        (NAN, "a", "v", 3, None),
        (None, None, "u", None, None),
        (2.5, "a", "u", 3, None),
    ]
    return Clusterfeed(frame(spark, fields, rows, partitions=2))


# ---------------------------------------------------------------------------------------------
# Construction and schema


@pytest.mark.parametrize(
    "quantile_error, printed", [(0, "0.0"), (1, "1.0"), (1.5, "1.5"), (-0.2, "-0.2"), (NAN, "nan")]
)
def test_quantile_error_outside_the_open_unit_interval_is_refused(spark, quantile_error, printed):
    df = frame(spark, [("x", T.DoubleType())], [(1.0,)])
    with pytest.raises(ValueError) as raised:
        Clusterfeed(df, quantile_error=quantile_error)
    assert str(raised.value) == f"`quantile_error` must obey 0 < x < 1. Provided: {printed}"


@pytest.mark.parametrize(
    "kwargs, argument", [({"buffer_size": 2.0}, "buffer_size"), ({"buffer_size": True}, "buffer_size"),
                         ({"quantile_error": "0.1"}, None)]
)
def test_argument_types_are_checked(spark, kwargs, argument):
    df = frame(spark, [("x", T.DoubleType())], [(1.0,)])
    with pytest.raises(TypeError) as raised:
        Clusterfeed(df, **kwargs)
    if argument:
        assert f'"{argument}"' in str(raised.value)


@pytest.mark.parametrize("rows", [[(1.0, 2.0, 3.0)], []])
def test_backtick_names_are_refused_before_the_row_count(spark, rows):
    df = frame(spark, [("a`b", T.DoubleType()), ("c", T.DoubleType()), ("d`", T.DoubleType())], rows)
    with pytest.raises(ValueError) as raised:
        Clusterfeed(df)
    assert str(raised.value) == "columns ['a`b', 'd`'] cannot contain character '`'"


@pytest.mark.parametrize("names, message", [
    (["a", "b", "A"],
     "The frame has columns whose names differ only in letter case ('a', 'A'); Spark matches column "
     "names in any letter case (spark.sql.caseSensitive is off), so it cannot tell them apart. "
     "Rename them first, e.g. df = df.toDF('a', 'b', 'A_2')"),
    # The renamed names stay clear of the frame's own, in any case.
    (["Id", "ID", "id_2", "x", "X"],
     "The frame has columns whose names differ only in letter case ('Id', 'ID'; 'x', 'X'); Spark "
     "matches column names in any letter case (spark.sql.caseSensitive is off), so it cannot tell "
     "them apart. Rename them first, e.g. df = df.toDF('Id', 'ID_3', 'id_2', 'x', 'X_2')"),
    # Exact repeats keep their own refusal; its renaming also parts names in other case.
    (["n", "n", "N", "x"],
     "The frame has more than one column named 'n'; each column needs a name of its own. Rename or "
     "drop the repeats first, e.g. df = df.toDF('n', 'n_2', 'N_3', 'x')"),
], ids=["case", "case-groups", "exact-and-case"])
def test_names_that_spark_cannot_tell_apart_are_refused_before_any_job(spark, names, message):
    df = spark.createDataFrame([tuple(range(len(names)))], names)
    with no_spark_job(spark), pytest.raises(ValueError) as raised:
        Clusterfeed(df)
    assert str(raised.value) == message


def test_names_in_other_case_profile_where_the_session_tells_case_apart(spark):
    spark.conf.set("spark.sql.caseSensitive", "true")
    try:
        df = spark.createDataFrame([(1, "u", 2.5)], ["a", "b", "A"])
        profileset = Profileset.from_tablefeed(Clusterfeed(df), num_quantiles=3)
    finally:
        spark.conf.unset("spark.sql.caseSensitive")
    assert [meta.name for meta in profileset.metas] == ["a", "b", "A"]
    assert profileset["A"].quantiles == [2.5] * 3


def test_empty_frame_is_refused(spark):
    with pytest.raises(ValueError, match="The PySpark DataFrame is empty. Cannot create Clusterfeed."):
        Clusterfeed(frame(spark, [("x", T.DoubleType())], []))


def test_buffer_size_zero_keeps_the_frames_own_partitioning(spark):
    df = frame(spark, [("x", T.LongType())], [(i,) for i in range(95)], partitions=3)
    assert Clusterfeed(df).raw_dataframe.rdd.getNumPartitions() == 3
    assert Clusterfeed(df, buffer_size=10).raw_dataframe.rdd.getNumPartitions() == 10


@pytest.mark.parametrize(
    "num_rows, buffer_size, partitions",
    [(10, 3, 4), (10, 4, 3), (10, 10, 1), (10, 100, 1), (0, 5, 1), (10, 0, 1), (10, -5, 1)],
)
def test_ideal_num_partitions(num_rows, buffer_size, partitions):
    assert Clusterfeed._get_ideal_num_partitions(num_rows, buffer_size) == partitions


@pytest.fixture(scope="module")
def temporal(spark):
    fields = [
        ("d", T.DateType()),
        ("t", T.TimestampType()),
        ("n", T.TimestampNTZType()),
        ("i", T.DayTimeIntervalType()),
        ("dec", T.DecimalType(10, 2)),
    ]
    rows = [
        (dt.date(1970, 1, 2), dt.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC),
         dt.datetime(1970, 1, 1, 1), dt.timedelta(days=1, hours=2, minutes=3, seconds=4, microseconds=5),
         None),
        (None, None, None, dt.timedelta(seconds=-1.5), None),
        (dt.date(2024, 1, 1), dt.datetime(2024, 1, 7, 13, 45, tzinfo=UTC), dt.datetime(2024, 1, 1),
         dt.timedelta(days=1), None),
    ]
    return Clusterfeed(frame(spark, fields, rows))


def test_schemas_columns_and_row_count(spark, temporal):
    assert temporal.columns == ["d", "t", "n", "i", "dec"]
    raw, working = temporal._schema_raw, temporal._schema
    assert list(raw) == list(working) == temporal.columns
    assert [type(t) for t in raw.values()] == [
        T.DateType, T.TimestampType, T.TimestampNTZType, T.DayTimeIntervalType, T.DecimalType]
    assert [type(t) for t in working.values()] == [
        T.DoubleType, T.DoubleType, T.DoubleType, T.LongType, T.DecimalType]
    with no_spark_job(spark):
        assert temporal.num_rows == 3 and temporal.num_rows == 3


def test_working_frame_holds_seconds_and_microseconds(temporal):
    rows = [row.asDict() for row in temporal._df.collect()]
    assert [r["d"] for r in rows] == [86400.0, None, 1704067200.0]
    assert [r["t"] for r in rows] == [1.5, None, 1704635100.0]
    assert [r["n"] for r in rows] == [3600.0, None, 1704067200.0]
    assert [r["i"] for r in rows] == [93784000005, -1500000, 86400000000]


@pytest.mark.parametrize(
    "value, missing_values, expected",
    [(NAN, [NAN, None], False), (None, [NAN, None], False), (None, [None], False),
     (NAN, [None], True), (0, [NAN, None], True), ("", [None], True), (False, [None], True)],
)
def test_not_in_missing_values(value, missing_values, expected):
    assert Clusterfeed._not_in_missing_values(value, missing_values) is expected


def test_not_in_missing_values_wants_a_list():
    with pytest.raises(TypeError, match="missing_values"):
        Clusterfeed._not_in_missing_values(1.0, (None,))


# ---------------------------------------------------------------------------------------------
# Column statistics


def test_double_column_with_nan_and_null(mixed):
    assert mixed.get_column_dtype("x") is Fieldkind.DOUBLE
    assert mixed.get_missing_value_count("x") == 4
    unique = mixed.get_unique_missing_values("x")
    assert math.isnan(unique[0]) and unique[1] is None
    assert mixed.get_missing_value_frequencies("x") == [0.75, 0.25]
    assert mixed.get_categories("x") == [2.5] and mixed.get_nunique("x") == 1


def test_text_column(mixed):
    categories = mixed.get_categories("s")
    assert sorted(categories) == ["a", "b"]
    assert dict(zip(categories, mixed.get_frequencies("s"))) == {"a": 0.75, "b": 0.25}
    assert mixed.get_nunique("s") == 2
    assert mixed.get_missing_value_count("s") == 1
    assert mixed.get_unique_missing_values("s") == [None]


@pytest.mark.parametrize("col", ["count", "a.b"])
def test_names_spark_could_misread_work_in_every_statistic(mixed, col):
    categories = mixed.get_categories(col)
    shares = dict(zip(categories, mixed.get_frequencies(col)))
    expected = {"count": {"u": 0.8, "v": 0.2}, "a.b": {1: 0.25, 5: 0.25, 3: 0.5}}[col]
    assert shares == pytest.approx(expected)
    assert mixed.get_nunique(col) == len(expected)
    assert mixed.get_missing_value_count(col) == (0 if col == "count" else 1)
    assert mixed.get_unique_missing_values(col) == ([] if col == "count" else [None])
    assert mixed.get_missing_value_frequencies(col) == ([] if col == "count" else [1.0])


def test_numeric_columns_named_like_spark_result_columns(spark):
    names = ["count", "value", "rows", "summary"]
    feed = Clusterfeed(frame(spark, [(n, T.LongType()) for n in names], [(1, 1, 1, 1), (2, 2, 2, 2), (2, 2, 2, 2)]))
    for name in names:
        assert feed.get_quantiles(name, 2) == [1.0, 2.0]
        assert dict(zip(feed.get_categories(name), feed.get_frequencies(name))) == pytest.approx({1: 1 / 3, 2: 2 / 3})
        assert feed.get_nunique(name) == 2


def test_column_of_missing_cells_only(mixed):
    assert mixed.get_categories("gone") == [] and mixed.get_nunique("gone") == 0
    assert mixed.get_missing_value_count("gone") == mixed.num_rows
    with pytest.raises(ValueError, match="Cannot get frequencies for column 'gone' which only contains missing values."):
        mixed.get_frequencies("gone")
    with pytest.raises(ValueError, match="Cannot calculate quantiles for column 'gone' which contains no numerical values."):
        mixed.get_quantiles("gone", 3)


@pytest.mark.parametrize("col", ["x", "s", "count", "a.b", "gone"])
def test_filter_functions_run_in_the_workers_and_agree_with_the_statistics(mixed, col):
    udf = mixed._type_to_missing_value_filter_map[mixed._schema[col]]
    missing = mixed._df.filter(~udf(f"`{col}`")).count()
    assert missing == mixed.get_missing_value_count(col)
    assert mixed._df.filter(udf(f"`{col}`")).count() == mixed.num_rows - missing


def test_missing_values_come_in_the_order_of_the_types_list(mixed):
    for _ in range(3):
        unique = mixed.get_unique_missing_values("x")
        assert math.isnan(unique[0]) and unique[1] is None


def test_statistics_are_memoised_per_interface(spark, mixed):
    first = mixed.get_categories("s")
    quantiles = mixed.get_quantiles("a.b", 3)
    with no_spark_job(spark):
        assert mixed.get_categories("s") is first
        assert mixed.get_quantiles("a.b", 3) is quantiles
    other = Clusterfeed(mixed.raw_dataframe)
    assert other.get_categories("s") is not first
    assert other.get_unique_missing_values("s") is not other.get_unique_missing_values("s")


@pytest.mark.parametrize(
    "operation, message",
    [
        ("get_column_dtype", "Cannot fetch dtype for column y as the column is not in the dataset."),
        ("get_missing_value_count", "Cannot fetch nan count for column y as the column is not in the dataset."),
        ("get_unique_missing_values", "Cannot fetch nan count for column y as the column is not in the dataset."),
        ("get_missing_value_frequencies",
         "Cannot fetch missing value frequencies for column y as the column is not in\n                the dataset."),
        ("get_nunique", "Cannot fetch nunique for column y as the column is not in the dataset."),
        ("get_categories", "Cannot fetch categories for column y as the column is not in the dataset."),
        ("get_frequencies", "Cannot fetch frequencies for column y as the column is not in the dataset."),
    ],
)
def test_unknown_column_is_a_key_error(mixed, operation, message):
    with pytest.raises(KeyError) as raised:
        getattr(mixed, operation)("y")
    assert raised.value.args == (message,)


@pytest.fixture(scope="module")
def numbers(spark):
    fields = [("v", T.LongType()), ("flag", T.BooleanType()), ("s", T.StringType())]
    rows = [(v, v % 2 == 0, str(v)) for v in range(1, 102)] + [(None, None, None)]
    return Clusterfeed(frame(spark, fields, rows, partitions=3))


@pytest.mark.parametrize("count", [0, -3])
def test_quantile_count_is_checked_before_the_column(numbers, count):
    with pytest.raises(ValueError) as raised:
        numbers.get_quantiles("nope", count)
    assert str(raised.value) == f"`num_quantiles` must be greater than 0. Provided: {count}"


@pytest.mark.parametrize(
    "count, expected",
    [(1, [1.0]), (2, [1.0, 101.0]), (5, [1.0, 26.0, 51.0, 76.0, 101.0])],
)
def test_quantiles_are_taken_from_zero_to_one_like_the_pandas_interface(numbers, count, expected):
    quantiles = numbers.get_quantiles("v", count)
    assert quantiles == pytest.approx(expected, abs=101 * 0.1 / count + 1)
    assert quantiles[0] == 1.0  # the minimum is exact
    if count > 1:
        assert quantiles[-1] == 101.0


@pytest.mark.parametrize("col, type_name", [("flag", "boolean"), ("s", "string")])
def test_quantiles_refuse_non_numeric_columns(numbers, col, type_name):
    with pytest.raises(ValueError) as raised:
        numbers.get_quantiles(col, 4)
    assert str(raised.value) == f"Cannot calculate quantiles for column '{col}' which has type {type_name}."


def test_quantiles_of_unknown_column(numbers):
    with pytest.raises(KeyError) as raised:
        numbers.get_quantiles("nope", 4)
    assert raised.value.args == ("Cannot fetch quantiles for column 'nope' as the column is not in the dataset.",)


def test_temporal_statistics_are_in_seconds_and_microseconds(temporal):
    assert temporal.get_quantiles("t", 2) == [1.5, 1704635100.0]
    assert temporal.get_quantiles("i", 2) == [-1500000.0, 93784000005.0]
    assert temporal.get_column_dtype("t") is Fieldkind.DATETIME
    assert temporal.get_column_dtype("i") is Fieldkind.LONG


UNMODELLED = [
    # a Spark expression over the row number, the type it gives, the way out the error names
    ("CAST(id AS DECIMAL(10, 2))", "DecimalType(10,2)", "cast('double')"),
    ("CAST(id AS DECIMAL(12, 0))", "DecimalType(12,0)", "cast('bigint')"),
    ("CAST(id AS SMALLINT)", "ShortType()", "cast('int')"),
    ("CAST(id AS TINYINT)", "ByteType()", "cast('int')"),
    ("CAST(CAST(id AS STRING) AS BINARY)", "BinaryType()", "cast('string')"),
    ("array(id, id)", "ArrayType(LongType(), False)", "F.to_json"),
    ("named_struct('a', id)", "StructType([StructField('a', LongType(), False)])", "F.to_json"),
    ("map('k', id)", "MapType(StringType(), LongType(), False)", "F.to_json"),
    ("make_ym_interval(1, CAST(id AS INT))", "YearMonthIntervalType(0, 1)", "cast('int')"),
    ("CAST(make_dt_interval(CAST(id AS INT), 2) AS INTERVAL DAY TO HOUR)", "DayTimeIntervalType(0, 1)",
     "cast('interval day to second')"),
    ("NULL", "NullType()", "cast("),
]


@pytest.mark.parametrize("sql, type_text, way_out", UNMODELLED)
def test_columns_the_system_cannot_model_are_refused_with_a_cast_that_works(spark, sql, type_text, way_out):
    from pyspark.sql import functions as F

    df = spark.range(3).select(F.col("id").cast("double").alias("x"), F.expr(sql).alias("c.v"))
    feed = Clusterfeed(df)
    assert feed.columns == ["x", "c.v"]  # accepted when made
    refusal = f"Column 'c.v' has the Spark type {type_text}, which cannot be modelled; "
    for ask in (feed.get_missing_value_count, feed.get_unique_missing_values, feed.get_categories,
                feed.get_frequencies, feed.get_nunique, lambda col: Profileset.from_tablefeed(feed),
                lambda col: feed.get_tf_dataset(profileset=metas("x", col))):
        with pytest.raises(ValueError) as raised:
            ask("c.v")
        assert str(raised.value).startswith(refusal) and way_out in str(raised.value)
    advice = str(raised.value).split(": ", 1)[1]
    with pytest.raises(ValueError, match="Cannot fetch dtype for column c.v of spark dataType .* as internal mapping "
                                         "for this dataType is not supported. To profile it, "):
        feed.get_column_dtype("c.v")
    with pytest.raises(ValueError) as raised:
        feed.get_quantiles("c.v", 3)
    assert "column 'c.v'" in str(raised.value).lower() and way_out in str(raised.value)
    if sql != "NULL":  # the cast of an all-null column leaves nothing to profile
        namespace = {"df": df, "F": F}
        exec(advice, namespace)
        assert list(Profileset.from_tablefeed(Clusterfeed(namespace["df"]))) == ["x", "c.v"]


def test_statistics_of_names_with_braces_and_dots(spark):
    """The statistics are SQL text in which every column is named as it stands."""
    df = frame(spark, [("{frame}", T.DoubleType()), ("s}{.x", T.StringType()), ("t{0}", T.TimestampType())],
                      [(1.0, "a", dt.datetime(2024, 3, 9, 5, tzinfo=UTC)), (NAN, None, None),
                       (3.0, "a", dt.datetime(2024, 3, 10, 7, tzinfo=UTC))])
    feed = Clusterfeed(df)
    assert feed.get_quantiles("{frame}", 3) == [1.0, 1.0, 3.0]
    assert [math.isnan(v) for v in feed.get_unique_missing_values("{frame}")] == [True]
    assert (feed.get_categories("s}{.x"), feed.get_missing_value_count("s}{.x")) == (["a"], 1)
    parts = Clusterfeed(feed.expand_datetime("t{0}"))
    assert [sorted(parts.get_categories(c)) for c in parts.columns] == [[5, 7], [5, 6], [9, 10], [3], [2024]]


# ---------------------------------------------------------------------------------------------
# Calendar parts


@pytest.fixture(scope="module")
def calendar(spark):
    fields = [("ts", T.TimestampType()), ("ts_hour", T.LongType()), ("day", T.DateType())]
    rows = [
        (dt.datetime(2024, 1, 1, 13, 45, tzinfo=UTC), 0, dt.date(2024, 1, 1)),  # a Monday
        (dt.datetime(2024, 1, 7, 23, 30, tzinfo=UTC), 0, dt.date(2024, 1, 7)),  # a Sunday
        (dt.datetime(2023, 12, 31, 0, 5, tzinfo=UTC), 0, dt.date(2023, 12, 30)),  # Sun, Sat
        (dt.datetime(1969, 12, 31, 23, 30, tzinfo=UTC), 0, dt.date(1969, 12, 31)),  # Wednesdays
        (None, 0, None),
    ]
    return Clusterfeed(frame(spark, fields, rows))


EXPECTED_TS_PARTS = [
    (13, 0, 1, 1, 2024), (23, 6, 7, 1, 2024), (0, 6, 31, 12, 2023), (23, 2, 31, 12, 1969), (None,) * 5]


@pytest.mark.parametrize("zone", ["UTC", "America/New_York", "Asia/Kolkata"])
def test_calendar_parts_count_monday_zero_in_utc_whatever_the_session_zone(spark, calendar, zone):
    with session_time_zone(spark, zone):
        parts = calendar.expand_datetime("ts")
        assert parts.columns == ["ts_hour_1", "ts_dow", "ts_day", "ts_month", "ts_year"]
        assert [tuple(row) for row in parts.collect()] == EXPECTED_TS_PARTS


def test_calendar_parts_of_a_date(calendar):
    parts = calendar.expand_datetime("day")
    assert [tuple(row) for row in parts.collect()] == [
        (0, 0, 1, 1, 2024), (0, 6, 7, 1, 2024), (0, 5, 30, 12, 2023), (0, 2, 31, 12, 1969), (None,) * 5]
    assert all(isinstance(f.dataType, T.IntegerType) for f in parts.schema.fields)


@pytest.mark.parametrize(
    "col, type_name", [("ts_hour", "long")],
)
def test_calendar_parts_refuse_other_types(calendar, temporal, col, type_name):
    with pytest.raises(ValueError) as raised:
        calendar.expand_datetime(col)
    assert str(raised.value) == f"Cannot expand column {col} which has type {type_name}"
    with pytest.raises(ValueError, match="Cannot expand column i which has type daytimeinterval$"):
        temporal.expand_datetime("i")
    with pytest.raises(KeyError, match="nope"):
        calendar.expand_datetime("nope")


# ---------------------------------------------------------------------------------------------
# Conversions


def test_frame_without_temporal_columns_is_left_as_it_is(mixed):
    df = mixed.raw_dataframe
    assert mixed._apply_spark_preprocessing(df) is df
    assert mixed._apply_spark_postprocessing(df) is df


def test_invalid_names_lists_backtick_names_only(spark):
    df = frame(spark, [("a`b", T.LongType()), ("c", T.LongType())], [])
    assert Clusterfeed._get_any_invalid_names(df) == ["a`b"]


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("_preprocess_datetime_column", ("x", T.DoubleType()),
         "Cannot run datetime preprocessing on column x of type DoubleType() as this is not a datetime column."),
        ("_preprocess_timedelta_column", ("x",),
         "Cannot run timedelta preprocessing on column x of type DoubleType() as this is not a timedelta column."),
        ("_postprocess_timedelta_column", ("x",),
         "Cannot run timedelta postprocessing on column x of type DoubleType() as this is not a long column."),
    ],
)
def test_conversion_type_checks_are_assertions(mixed, method, args, message):
    with pytest.raises(AssertionError) as raised:
        getattr(Clusterfeed, method)(mixed.raw_dataframe, *args)
    assert str(raised.value) == message


def test_conversion_type_checks_are_skipped_without_assertions(fresh_python):
    fresh_python(
        """
        import sys
        from quillmore3.tablefeed.tablefeeds.clusterfeed import Clusterfeed
        from pyspark.sql import SparkSession
        spark = (SparkSession.builder.master("local[1]").config("spark.driver.host", "127.0.0.1")
                 .config("spark.driver.bindAddress", "127.0.0.1").config("spark.ui.enabled", "false")
                 .getOrCreate())
        df = spark.createDataFrame([(1.0,)], "x double")
        assert sys.flags.optimize
        from pyspark.sql.types import DoubleType
        assert Clusterfeed._preprocess_datetime_column(df, "x", DoubleType()) is df
        spark.stop()
        """,
        "-O",
    )


# ---------------------------------------------------------------------------------------------
# Row stream


@pytest.mark.parametrize(
    "row, expected",
    [
        ({"a": NAN, "b": "x"}, {"a": 0.0, "a_missing_values": 1, "b": "x"}),
        ({"a": None, "b": "x"}, {"a": 0.0, "a_missing_values": 2, "b": "x"}),
        ({"a": 2.5, "b": None}, {"a": 2.5, "a_missing_values": 0, "b": None}),
    ],
)
def test_process_data_row(row, expected):
    schema = {"a": T.DoubleType(), "b": T.StringType()}
    out = Clusterfeed.process_data_row(row, schema=schema, profileset=metas("a", "b", gaps={"a"}))
    assert out == expected and list(out) == list(expected)


@pytest.mark.parametrize(
    "type_, value, expected",
    [
        (T.TimestampType(), None, (0.0, 1)),
        (T.DoubleType(), None, (0.0, 2)),  # the same cell under the working type
        (T.StringType(), None, ("\ufffd", 1)),
        (T.StringType(), "", ("", 0)),
        (T.BooleanType(), None, (False, 1)),
        (T.DayTimeIntervalType(), None, (0, 1)),
    ],
)
def test_process_data_row_missing_cells(type_, value, expected):
    out = Clusterfeed.process_data_row({"c": value}, {"c": type_}, metas("c", gaps={"c"}))
    assert (out["c"], out["c_missing_values"]) == expected


def test_process_data_row_refuses_bad_arguments():
    with pytest.raises(TypeError, match='"row"'):
        Clusterfeed.process_data_row([("a", 1)], {}, {})
    with pytest.raises(KeyError, match="a"):
        Clusterfeed.process_data_row({"a": None}, {}, metas("a", gaps={"a"}))


def test_dataset_streams_every_partition_on_every_pass(spark):
    df = frame(spark, [("x", T.DoubleType()), ("t", T.TimestampType())],
               [(float(i), dt.datetime(1970, 1, 1, 0, 0, i, tzinfo=UTC)) for i in range(6)]
               + [(None, None), (NAN, dt.datetime(1970, 1, 1, tzinfo=UTC))], partitions=3)
    feed = Clusterfeed(df)
    profileset = metas("x", "t", gaps={"x", "t"})
    dataset = feed.get_tf_dataset(profileset=profileset)
    passes = [sorted((float(r["x"]), int(r["x_missing_values"]), float(r["t"]), int(r["t_missing_values"]))
                     for r in dataset.as_numpy_iterator()) for _ in range(2)]
    expected = sorted([(0.0, 2, 0.0, 1), (0.0, 1, 0.0, 0)] + [(float(i), 0, float(i), 0) for i in range(6)])
    assert passes == [expected, expected]


@contextlib.contextmanager
def counted_jobs(spark):
    """Counts the Spark jobs started while the block runs, in any thread: TensorFlow's
    input-pipeline threads start the row stream's jobs outside any job group."""
    tracker = spark.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    jobs = []
    yield jobs
    jobs.append(len(set(tracker.getJobIdsForGroup(None)) - before))


def plain(row):
    return {k: v.decode() if isinstance(v, bytes) else v.item() if hasattr(v, "item") else v
            for k, v in row.items()}


@pytest.mark.parametrize("kept_cells, fetches", [(None, 1), (10, 3)], ids=["kept", "streamed"])
def test_every_pass_streams_the_rows_of_the_working_frame_in_its_order(spark, monkeypatch,
                                                                       kept_cells, fetches):
    """A pass that fits the bound is fetched once and replayed; a larger table is fetched from
    Spark on every pass. Either way each pass holds the rows, values and codes that
    process_data_row makes of the working frame, partition after partition."""
    if kept_cells is not None:
        monkeypatch.setattr(Clusterfeed, "_max_kept_pass_cells", kept_cells)
    rows = [(float(i) if i % 7 else (NAN if i % 2 else None), None if i % 5 == 1 else f"s{i % 4}", i,
             None if i % 6 == 2 else dt.datetime(1970, 1, 2, 0, 0, i, tzinfo=UTC)) for i in range(40)]
    df = frame(spark, [("x", T.DoubleType()), ("s", T.StringType()), ("n", T.LongType()),
                       ("t", T.TimestampType())], rows, partitions=3)
    feed = Clusterfeed(df)
    profileset = metas("x", "s", "n", "t", gaps={"x", "s", "t"})
    expected = [Clusterfeed.process_data_row(row.asDict(), schema=feed._schema_raw, profileset=profileset)
                for row in feed._df.toLocalIterator()]
    dataset = feed.get_tf_dataset(profileset=profileset)
    with counted_jobs(spark) as one_pass:
        assert [plain(row) for row in dataset.as_numpy_iterator()] == expected
    with counted_jobs(spark) as three_passes:
        streamed = [plain(row) for row in feed.get_tf_dataset(profileset=profileset).repeat(3)
                    .as_numpy_iterator()]
    assert streamed == expected * 3
    assert three_passes[0] == one_pass[0] * fetches


def test_a_table_smaller_than_a_batch_is_fetched_once_for_every_batch(spark):
    df = frame(spark, [("a", T.DoubleType()), ("b", T.StringType())], [(1.5, "x")])
    feed = Clusterfeed(df)
    profileset = Profileset.from_tablefeed(feed)
    with counted_jobs(spark) as one_pass:
        assert len(list(feed.get_tf_dataset(profileset=profileset))) == 1
    batches = feed.get_tf_dataset(profileset=profileset).repeat().batch(1024, drop_remainder=True)
    with counted_jobs(spark) as three_batches:
        for batch in batches.take(3):
            assert batch["a"].numpy().tolist() == [1.5] * 1024
            assert set(batch["b"].numpy().tolist()) == {b"x"}
    assert three_batches[0] == one_pass[0] > 0


def test_shipped_functions_run_in_spark_workers(spark, numbers):
    """process_data_row, pass_through and the filters travel to the Python workers by name."""
    schema = numbers._schema_raw
    profileset = metas("v", "flag", "s", gaps={"v", "s"})

    def stream(rows):
        import os

        for row in rows:
            yield os.getpid(), Clusterfeed.process_data_row(row.asDict(), schema=schema, profileset=profileset)

    out = numbers._df.rdd.mapPartitions(stream).collect()
    assert {pid for pid, _ in out}.isdisjoint({__import__("os").getpid()})
    missing = [row for _, row in out if row["v_missing_values"]]
    assert missing == [{"v": 0, "v_missing_values": 1, "flag": None, "s": "\ufffd", "s_missing_values": 1}]
    present = numbers.raw_dataframe.filter(numbers._type_to_missing_value_filter_map[T.LongType()]("`v`"))
    assert present.count() == 101


def test_shipped_functions_pickle_by_reference(fresh_python):
    fresh_python(
        """
        import cloudpickle
        from quillmore3.tablefeed.tablefeeds import clusterfeed
        for function in (clusterfeed.Clusterfeed.process_data_row, clusterfeed._not_in_missing_values,
                         clusterfeed.pass_through):
            assert cloudpickle.loads(cloudpickle.dumps(function)) is function
        """
    )


# ---------------------------------------------------------------------------------------------
# Dataframe assembly


@pytest.fixture(scope="module")
def assembled(spark):
    fields = [("f", T.DoubleType()), ("i", T.IntegerType()), ("s", T.StringType()), ("t", T.TimestampType()),
              ("iv", T.DayTimeIntervalType())]
    # Generated values are held within the range of the frame: it spans those of `generated`.
    rows = [(1.0, 1, "a", dt.datetime(2024, 1, 1, tzinfo=UTC), dt.timedelta(days=2)),
            (2.0, 7, "b", dt.datetime(1970, 1, 1, tzinfo=UTC), dt.timedelta(seconds=-1.5))]
    return Clusterfeed(frame(spark, fields, rows))


def generated():
    return {
        "f": tf.constant([1.5, 0.0, 0.0], tf.float64),
        "f_missing_values": tf.constant([0, 1, 2], tf.int32),
        "i": tf.constant([7, 0, 3], tf.int32),
        "i_missing_values": tf.constant([0, 1, 0], tf.int32),
        "s": tf.constant([b"caf\xc3\xa9", b"x", b"y"]),
        "s_missing_values": tf.constant([0, 0, 1], tf.int32),
        "t": tf.constant([1.5, 86400.0, 0.0], tf.float64),
        "iv": tf.constant([86400000000, -1500000, 93784000005], tf.int64),
        "ignored": tf.constant([1, 2, 3]),
    }


def test_from_tensors_puts_missing_values_back_and_converts_back(spark, assembled):
    profileset = metas("f", "i", "s", "t", "iv", gaps={"f", "i", "s"}, span=(-1e12, 1e12))
    df = assembled.from_tensors(generated(), profileset=profileset, spark=spark, unused=1)
    assert [type(f.dataType) for f in df.schema.fields] == [
        T.DoubleType, T.IntegerType, T.StringType, T.TimestampType, T.DayTimeIntervalType]
    rows = [tuple(row) for row in df.collect()]
    assert rows[0][:3] == (1.5, 7, "café") and math.isnan(rows[1][0])
    assert (rows[1][1], rows[2][0], rows[2][2]) == (None, None, None)
    assert [r[3] for r in rows] == [dt.datetime(1970, 1, 1, 0, 0, 1, 500000), dt.datetime(1970, 1, 2),
                                    dt.datetime(1970, 1, 1)]
    assert [r[4] for r in rows] == [dt.timedelta(days=1), dt.timedelta(seconds=-1.5),
                                    dt.timedelta(days=1, hours=2, minutes=3, seconds=4, microseconds=5)]


def test_from_tensors_takes_the_session_by_position(spark, assembled):
    profileset = metas("f", "i", "s", "t", "iv", gaps={"f", "i", "s"})
    assert assembled.from_tensors(generated(), profileset, spark).count() == 3


def test_from_tensors_needs_a_session(assembled):
    with pytest.raises(ValueError) as raised:
        assembled.from_tensors(generated(), profileset=metas("f", "i", "s", "t", "iv"))
    assert str(raised.value) == (
        "SparkSession required to create a PySpark Dataframe. Please supply via the 'spark' key word argument.")


WALL_CLOCKS = [
    dt.datetime(2024, 3, 10, 2, 30, 0, 123456),  # in the spring gap of New York
    dt.datetime(2024, 3, 31, 2, 30),  # in the spring gap of Berlin
    dt.datetime(2024, 11, 3, 1, 30),  # in the repeated autumn hour of New York
    dt.datetime(2011, 12, 30, 12),  # a day that Apia skipped
    dt.datetime(1969, 12, 31, 23, 59, 59, 999999),
]


@pytest.mark.parametrize("zone", ["UTC", "America/New_York", "Europe/Berlin", "Pacific/Apia"])
def test_wall_clock_values_come_back_as_they_went_in_whatever_the_session_zone(spark, zone):
    """Dates and local date-times stream as their wall clock read in UTC, have that wall clock's
    calendar parts, and come back unchanged."""
    rows = [(w, w.date()) for w in WALL_CLOCKS] + [(None, None)]
    epoch = dt.datetime(1970, 1, 1)
    with session_time_zone(spark, zone):
        feed = Clusterfeed(frame(spark, [("n", T.TimestampNTZType()), ("d", T.DateType())], rows))
        profileset = metas("n", "d", gaps={"n", "d"}, span=(-1e10, 1e10))
        batch = next(iter(feed.get_tf_dataset(profileset=profileset).batch(len(rows))))
        assert batch["n"].numpy().tolist() == [(w - epoch).total_seconds() for w in WALL_CLOCKS] + [0.0]
        assert batch["d"].numpy().tolist() == [
            (dt.datetime.combine(w.date(), dt.time()) - epoch).total_seconds() for w in WALL_CLOCKS] + [0.0]
        back = feed.from_tensors(dict(batch), profileset=profileset, spark=spark)
        assert [type(f.dataType) for f in back.schema.fields] == [T.TimestampNTZType, T.DateType]
        assert [tuple(r) for r in back.collect()] == rows
        for col in ("n", "d"):
            parts = [tuple(r) for r in feed.expand_datetime(col).collect()]
            assert parts == [(w.hour if col == "n" else 0, w.weekday(), w.day, w.month, w.year)
                             for w in WALL_CLOCKS] + [(None,) * 5]


def test_postprocessing_refuses_a_non_float_working_type(spark, mixed):
    feed = Clusterfeed(frame(spark, [("t", T.TimestampType())], [(dt.datetime(2024, 1, 1, tzinfo=UTC),)]))
    feed.__dict__["_schema"] = {"t": T.LongType()}
    with pytest.raises(NotImplementedError) as raised:
        feed._postprocess_datetime_column(feed._df, "t")
    assert str(raised.value) == ("Unsupported type LongType() for column conversion to TimestampType()."
                                 "Only supported for FloatType() and DoubleType().")


def test_a_profiled_table_streams_and_assembles_back_to_itself(spark):
    """The streamed codes are those of the profiled companions, and assembly puts every missing
    value back in its place."""
    fields = [("x", T.DoubleType()), ("s", T.StringType()), ("n", T.LongType()), ("t", T.TimestampType())]
    rows = [
        (1.5, "a", 1, dt.datetime(2024, 1, 1, 12, tzinfo=UTC)),
        (NAN, None, 2, None),
        (None, "b", 3, dt.datetime(2024, 3, 1, tzinfo=UTC)),
        (2.5, "", 4, dt.datetime(2024, 4, 1, tzinfo=UTC)),
    ]
    feed = Clusterfeed(frame(spark, fields, rows, partitions=2))
    profileset = Profileset.from_tablefeed(feed, num_quantiles=4)
    assert profileset["x"].gapprofile.missing_value_indices == [1, 2]
    batch = next(iter(feed.get_tf_dataset(profileset=profileset).batch(len(rows))))
    back = feed.from_tensors(dict(batch), profileset=profileset, spark=spark)

    def key(row):
        return repr(tuple("nan" if isinstance(v, float) and math.isnan(v) else v for v in row))

    assert sorted(map(key, back.collect())) == sorted(map(key, feed.raw_dataframe.collect()))
