"""The command line's one pass over its input: the shapes of dates and times it writes synthetic
values in, held against Spark's own reading of the same values, and the line end it tells Spark."""
import pytest
from pyspark.sql import functions as F

import csvscan


def one_column(values):
    return "".join(v + "\n" for v in ["t", *values]).encode()


def scanned(values):
    """The column of a one-column file of `values`, as the scan finds it."""
    scan = csvscan.scan(one_column(values))
    assert scan["fault"] is None, scan["fault"]
    return scan["columns"][0]


def read_by_spark(spark, tmp_path, values, schema=None):
    path = tmp_path / "t.csv"
    path.write_bytes(one_column(values))
    reader = spark.read.option("header", "true").option("inferschema", "true").option("lineSep", "\n")
    return (reader.schema(schema) if schema else reader).csv(str(path))


@pytest.mark.parametrize("values, pattern", [
    (["2015-01-01", "2016-12-31"], "yyyy-MM-dd"),
    (["2015-1-1", "2015-12-31"], "yyyy-M-d"),
    (["2015-01", "2016-11"], "yyyy-MM"),
    (["2015-01-01 10:30:00", "2015-12-01 00:00:59"], "yyyy-MM-dd HH:mm:ss"),
    (["2015-1-1T1:2:3", "2015-11-11T11:12:13"], "yyyy-M-d'T'H:m:s"),
    (["2015-01-01 10:30:00.250", "2015-01-01 10:30:00.125"], "yyyy-MM-dd HH:mm:ss.SSS"),
    (["2015-1-1T10:30:00Z", "2015-12-1T22:05:00Z"], "yyyy-M-d'T'HH:mm:ss'Z'"),
    (["2023-05-15 08:00:00-05:00", "2023-05-15 23:10:00-05:00"], "yyyy-MM-dd HH:mm:ss'-05:00'"),
    (["2023-05-15T08:00:00+0530", "2023-05-16T00:10:00+0530"], "yyyy-MM-dd'T'HH:mm:ss'+0530'"),
    (["2023-05-15 08:00:00+01", "2023-05-15 09:00:00+01"], "yyyy-MM-dd HH:mm:ss'+01'"),
    # Times of day: read as times of one fixed day, written without it.
    (["13:45", "07:05"], "HH:mm"),
    (["7:05", "13:45"], "H:mm"),
    (["13:45:01.5", "07:05:00.0"], "HH:mm:ss.S"),
    (["23:59:59.999999", "00:00:00.000001"], "HH:mm:ss.SSSSSS"),
], ids=lambda value: value[0] if isinstance(value, list) else None)
def test_a_shape_writes_sparks_times_back_as_written(spark, tmp_path, values, pattern):
    column = scanned(values)
    assert column["time_fits"] and column["pattern"] == pattern
    df = read_by_spark(spark, tmp_path, values)
    assert df.schema["t"].dataType.typeName() in ("timestamp", "date")
    times = F.col("t")
    if column["time_of_day"]:  # read as text, then as times of one day
        df = read_by_spark(spark, tmp_path, values, schema="t string")
        times = F.concat(F.lit("1970-01-01 "), times).cast("timestamp")
    times = times + F.expr(f"make_dt_interval(0, 0, 0, {column['offset_seconds']})")
    assert [row[0] for row in df.select(F.date_format(times, pattern)).collect()] == values


@pytest.mark.parametrize("values", [
    ["2023-05-15 08:00:00 UTC", "2023-05-15 09:00:00 UTC"],  # zones by name
    ["2023-05-15 08:00:00 Europe/Berlin", "2023-05-15 09:00:00 Europe/Berlin"],
    ["2023-05-15T08:00:00GMT+01:00", "2023-05-15T09:00:00GMT+01:00"],
    ["2023-01-04 12:00:00.123456789", "2023-01-04 12:00:00.5"],  # Spark keeps six digits
    ["07:05", "7:05"],  # one field in two widths
    ["2015-01-01 10:30", "2015-01-01T10:30"],  # two separators
    ["2015-01-01 10:30:00", "13:45"],  # dates and times of day
    ["2023-05-15 08:00:00+05:30", "2023-05-15 08:00:00+0530"],  # two notations of offsets
    ["2023-05-15 08:00:00+05:30", "2023-05-15 08:00:00"],  # with and without a zone
    ["12015-01-01", "2015-01-01"],  # a year of five digits
], ids=lambda values: values[0])
def test_times_spark_reads_but_no_shape_writes_back_are_kept_as_text(spark, tmp_path, values):
    column = scanned(values)
    assert read_by_spark(spark, tmp_path, values).schema["t"].dataType.typeName() in ("timestamp", "date")
    assert not column["time_fits"]


def test_several_offsets_are_written_in_utc_in_their_notation():
    assert scanned(["2023-05-15 08:00:00+01:00", "2023-05-15 08:00:00-05:00"])["pattern"] == "yyyy-MM-dd HH:mm:ssxxx"
    assert scanned(["2023-05-15T08:00:00+0100", "2023-05-15T08:00:00Z"])["pattern"] == "yyyy-MM-dd'T'HH:mm:ssXX"


@pytest.mark.parametrize("values, kept", [
    (["12345678901234567890", "1"], (2, b"12345678901234567890")),  # beyond 64 bits
    (["-9223372036854775808", "9223372036854775807"], None),  # the ends of 64 bits
    (["12345678901234567890", "1.5"], None),  # a column of floating-point numbers
    (["02134", "10001"], (2, b"02134")),
])
def test_whole_numbers_that_would_not_come_back_are_kept_as_text(values, kept):
    assert scanned(values)["kept_as_text"] == kept


# Java's number parser, which Spark infers and reads numbers with, takes spellings of its own
# that a column of numbers would give back otherwise: such a column is read as text.
@pytest.mark.parametrize("values, kept", [
    (["1F", "2F", "10F"], (2, b"1F")),
    (["8D", "9.5D"], (2, b"8D")),
    (["2", "9.5d"], (3, b"9.5d")),
    (["1.5f", "2.5"], (2, b"1.5f")),
    (["1", "1e3d", ".5F", "1.d"], (3, b"1e3d")),
    (["0x1p3", "3"], (2, b"0x1p3")),
    (["7", "0X1.8P1f"], (3, b"0X1.8P1f")),
    (["-0x.8p-1", "2"], (2, b"-0x.8p-1")),
    (["1.5", "Infinity"], (3, b"Infinity")),
    (["-Infinity", "2"], (2, b"-Infinity")),
    (["1.5", "-NaN"], (3, b"-NaN")),
    # Plain decimals keep Spark's reading: "2.50" comes back as 2.5, ".5" as 0.5.
    (["2.50", ".5", "-3", "1e5", "-.5E-3", "5."], None),
    (["12", "-7", "1E+2"], None),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_numbers_in_javas_own_spellings_are_kept_as_text(spark, tmp_path, values, kept):
    assert read_by_spark(spark, tmp_path, values).schema["t"].dataType.typeName() in (
        "integer", "long", "double", "decimal")
    assert scanned(values)["kept_as_text"] == kept


def test_spellings_java_refuses_are_text_to_spark_already(spark, tmp_path):
    # Hexadecimal without a binary exponent, and a suffix Java's parser does not take.
    for value in ["0x10", "10L", "0x1p", "1e"]:
        assert read_by_spark(spark, tmp_path, [value, "1"]).schema["t"].dataType.typeName() == "string", value


@pytest.mark.parametrize("values, blank", [
    (["a", "  ", "\t"], (3, b"  ")),
    (["a", " b ", "c"], None),
])
def test_values_of_white_space_alone_are_noted(values, blank):
    assert scanned(values)["blank"] == blank


@pytest.mark.parametrize("content, line_end", [
    (b'a,"b\rc"\n1,x\n', b"\n"),  # a "\r" inside quotes ends no line
    (b'a,"b\r\nc"\r\n1,"x\ny"\r\n', b"\r\n"),
    (b'a,"b\nc"\n1,"x\r\ny"\n', b"\n"),
])
def test_the_line_end_is_the_first_outside_quotes(content, line_end):
    scan = csvscan.scan(content)
    assert scan["fault"] is None and scan["rows"] == 1 and scan["line_end"] == line_end


@pytest.mark.parametrize("content, refused", [
    (b"price|eur\n1\n2\n", False),
    (b"Name; Surname\nAnn Lee\nBob Ray\n", False),
    (b"name\tage\nAnn\nBob\n", False),
    (b"Name; Surname\nLee; Ann\nRay; Bob\n", True),  # every row holds the header's count
    (b"name\tage\nAnn\t31\nBob\t45\n", True),
])
def test_a_one_column_file_is_refused_as_separated_otherwise_only_by_its_rows(content, refused):
    fault = csvscan.scan(content)["fault"]
    assert (fault is not None and "the header row is one name holding" in fault[2]) == refused, fault
