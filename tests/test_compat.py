"""Private parts of other libraries that quillmore3 relies on: each exists and behaves as used.

A failure names the symbol and the installed version, so that a version change shows at once
which of them moved.
"""
import io

import pyarrow as pa
import pyspark
import pytest
from pyspark.sql import types as T

import pysparkcompat

# ---------------------------------------------------------------------------------------------
# PySpark: the Spark interface's row streams read a frame's Arrow batches through these.

PYSPARK = f"pyspark {pyspark.__version__}"

SCHEMA = T.StructType([
    T.StructField("i", T.IntegerType()), T.StructField("x", T.DoubleType()),
    T.StructField("s", T.StringType()), T.StructField("b", T.BooleanType()),
])
ROWS = [(1, 0.5, "a", True), (None, None, None, None), (3, float("inf"), "grüße", False)]


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(ROWS, SCHEMA).repartition(2)


def symbol(module, name):
    """The symbol as the header reaches it; its refusal names the symbol and the version."""
    return pysparkcompat.pyspark_symbol(module, name)


def rows_of(blobs, schema):
    batches = [pa.ipc.read_record_batch(pa.py_buffer(blob), schema) for blob in blobs]
    return sorted((tuple(r.values()) for b in batches for r in b.to_pylist()), key=repr)


def test_to_arrow_schema_gives_the_arrow_types_of_the_batches():
    to_arrow_schema = symbol("pyspark.sql.pandas.types", "to_arrow_schema")
    schema = to_arrow_schema(SCHEMA)
    assert isinstance(schema, pa.Schema) and schema.names == ["i", "x", "s", "b"], (
        f"pyspark.sql.pandas.types.to_arrow_schema of {PYSPARK} gives {schema!r}")
    assert schema.types == [pa.int32(), pa.float64(), pa.string(), pa.bool_()], (
        f"pyspark.sql.pandas.types.to_arrow_schema of {PYSPARK} gives the types {schema.types}")


def test_dataframe_jdf_is_the_jvm_frame(frame):
    jdf = getattr(frame, "_jdf", None)
    assert jdf is not None, f"pyspark.sql.DataFrame._jdf is gone in {PYSPARK}"
    assert jdf.count() == len(ROWS), f"pyspark.sql.DataFrame._jdf of {PYSPARK} counts {jdf.count()} rows"


def test_spark_context_jvm_reaches_python_rdd(spark):
    jvm = getattr(spark.sparkContext, "_jvm", None)
    assert jvm is not None, f"pyspark.SparkContext._jvm is gone in {PYSPARK}"
    from py4j.java_gateway import JavaClass
    assert isinstance(jvm.PythonRDD, JavaClass), (
        f"pyspark.SparkContext._jvm.PythonRDD is no JVM class in {PYSPARK}")


def test_jvm_to_arrow_batch_rdd_has_a_partition_per_partition_of_the_frame(frame):
    batches = pysparkcompat.call_jvm_member(frame._jdf, "toArrowBatchRdd")
    assert batches.getNumPartitions() == frame.rdd.getNumPartitions(), (
        f"the JVM Dataset.toArrowBatchRdd of {PYSPARK} has {batches.getNumPartitions()} partitions")


def test_jvm_to_local_iterator_and_serve_serves_the_batches(spark, frame):
    batches = frame._jdf.toArrowBatchRdd()
    served = spark.sparkContext._jvm.PythonRDD.toLocalIteratorAndServe(batches, False)
    reader = pyspark.rdd._local_iterator_from_socket(served, pyspark.serializers.NoOpSerializer())
    blobs = list(reader)
    assert blobs and all(isinstance(blob, bytes) for blob in blobs), (
        f"the JVM PythonRDD.toLocalIteratorAndServe of {PYSPARK} serves {blobs!r}")


def test_local_iterator_from_socket_yields_the_rows_of_the_frame(frame):
    symbol("pyspark.rdd", "_local_iterator_from_socket")
    blobs = list(pysparkcompat.arrow_batch_blobs(frame))
    found = rows_of(blobs, pysparkcompat.arrow_schema_of(frame))
    assert found == sorted(ROWS, key=repr), (
        f"pyspark.rdd._local_iterator_from_socket of {PYSPARK} yields batches of {found}")


def test_noop_serializer_hands_frames_over_unchanged():
    serializer = symbol("pyspark.serializers", "NoOpSerializer")()
    stream = io.BytesIO()
    serializer.dump_stream([b"\x00batch", b""], stream)
    stream.seek(0)
    found = list(serializer.load_stream(stream))
    assert found == [b"\x00batch", b""], f"pyspark.serializers.NoOpSerializer of {PYSPARK} reads {found!r}"


def test_a_symbol_that_is_gone_is_named_with_the_version():
    for module, name in [("pyspark.rdd", "_no_such_symbol"), ("pyspark.no_such_module", "x")]:
        with pytest.raises(RuntimeError, match=rf"{module}\.{name}, which pyspark {pyspark.__version__} "):
            symbol(module, name)


def test_a_jvm_member_that_is_gone_is_named_and_a_failing_job_is_raised_as_it_is(spark, frame):
    with pytest.raises(RuntimeError, match=rf"noSuchMember, which pyspark {pyspark.__version__} "):
        pysparkcompat.call_jvm_member(frame._jdf, "noSuchMember")
    from py4j.protocol import Py4JJavaError
    failing = spark.sql("SELECT raise_error('on purpose') AS x")
    with pytest.raises(Py4JJavaError, match="on purpose"):
        pysparkcompat.call_jvm_member(failing._jdf, "collectToPython")
