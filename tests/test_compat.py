"""The private symbols of the libraries underneath, one test each: a release that moves one fails
here by name, not somewhere deep in training or streaming."""
import io
import re

import keras
import pyarrow as pa
import pyspark
import pytest
import tensorflow as tf
from pyspark.sql import types as T

import gluedemo
import pysparkcompat

# ---------------------------------------------------------------------------------------------
# The lookup behind every accessor


@pytest.mark.parametrize(
    "module, name, cause",
    [("keras.src.engine.functional", "Gone", AttributeError), ("keras.src.no_such_module", "Functional", ImportError)],
)
def test_a_missing_private_symbol_names_itself_and_the_installed_version(module, name, cause):
    message = f"quillmore3 needs `{module}.{name}`, which the installed Keras {keras.__version__} does not provide"
    with pytest.raises(ImportError, match=re.escape(message)) as raised:
        gluedemo.private_symbol(module, name, "Keras", "keras")
    assert isinstance(raised.value.__cause__, cause)


def test_a_library_that_cannot_tell_its_version_is_still_named():
    with pytest.raises(ImportError, match=re.escape("the installed Thing of unknown version does not provide")):
        gluedemo.private_symbol("keras.src.engine.functional", "Gone", "Thing", "no_such_package")


# ---------------------------------------------------------------------------------------------
# Keras


def test_keras_functional_is_the_base_of_the_deep_model():
    from quillmore3.model.models import Latentgen

    Functional = gluedemo.compat_symbol("keras_functional")
    assert isinstance(Functional, type) and issubclass(Functional, tf.keras.Model)
    assert Functional.__name__ == "Functional" and issubclass(Latentgen, Functional)


def test_keras_adam_has_the_hooks_the_fused_adam_overrides():
    from quillmore3.model.models.latentgen import StepAdam

    Adam = gluedemo.compat_symbol("keras_adam")
    assert Adam is tf.keras.optimizers.Adam and issubclass(StepAdam, Adam)
    assert callable(Adam._clip_gradients) and callable(Adam._internal_apply_gradients)


def test_keras_adam_moments_are_the_slots_of_the_variable():
    variable = tf.Variable([1.0, 2.0])
    optimizer = tf.keras.optimizers.Adam(beta_1=0.9, beta_2=0.99)
    optimizer.apply_gradients([(tf.constant([0.5, -1.0]), variable)])
    m, v = gluedemo.keras_adam_moments(optimizer, variable)
    assert m.numpy() == pytest.approx([0.05, -0.1]) and v.numpy() == pytest.approx([0.0025, 0.01])
    with pytest.raises(ImportError, match=re.escape("needs `keras.optimizers.Adam._index_dict`, which the installed Keras")):
        gluedemo.keras_adam_moments(object(), variable)


# ---------------------------------------------------------------------------------------------
# TensorFlow


def test_tensorflow_reset_context_leaves_a_working_eager_context(fresh_python):
    # Run apart: resetting the context of this process would disturb the tests after it.
    out = fresh_python(
        """
        import gluedemo
        import tensorflow as tf

        reset = gluedemo.compat_symbol("tensorflow_reset_context")
        assert reset.__name__ == "_reset_context", reset
        tf.constant(1.0)
        reset()
        print(tf.executing_eagerly(), float(tf.constant(2.0) * 3))
        """
    )
    assert out.split() == ["True", "6.0"]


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


def gone(symbol):
    return re.escape(f"quillmore3 needs `{symbol}`, which the installed PySpark {pyspark.__version__} does not provide")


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


def test_approx_quantiles_are_those_of_dataframe_approx_quantile(spark):
    """Every double comes back exactly, the extremes and Java's exponent form included."""
    rows = [(float(i) * 1.1e-7, i * 7 % 5, [1e300, -5e-324, 0.1, None, float("nan"), 3.0][i % 6])
            for i in range(60)]
    df = spark.createDataFrame(rows, ["x", "n", "e"]).repartition(3)
    probabilities = [0.0, 0.1, 1 / 3, 0.5, 0.99, 1.0]
    expected = df.approxQuantile(["x", "n", "e"], probabilities, 0.001)
    found = pysparkcompat.approx_quantiles(df, ["x", "n", "e"], probabilities, 0.001)
    assert found == expected, f"DataFrameStatFunctions.approxQuantile of {PYSPARK} reads {found}"


def test_noop_serializer_hands_frames_over_unchanged():
    serializer = symbol("pyspark.serializers", "NoOpSerializer")()
    stream = io.BytesIO()
    serializer.dump_stream([b"\x00batch", b""], stream)
    stream.seek(0)
    found = list(serializer.load_stream(stream))
    assert found == [b"\x00batch", b""], f"pyspark.serializers.NoOpSerializer of {PYSPARK} reads {found!r}"


def test_a_symbol_that_is_gone_is_named_with_the_version():
    for module, name in [("pyspark.rdd", "_no_such_symbol"), ("pyspark.no_such_module", "x")]:
        with pytest.raises(ImportError, match=gone(f"{module}.{name}")):
            symbol(module, name)


def test_a_jvm_member_that_is_gone_is_named_and_a_failing_job_is_raised_as_it_is(spark, frame):
    with pytest.raises(ImportError, match=gone("noSuchMember")):
        pysparkcompat.call_jvm_member(frame._jdf, "noSuchMember")
    from py4j.protocol import Py4JJavaError
    failing = spark.sql("SELECT raise_error('on purpose') AS x")
    with pytest.raises(Py4JJavaError, match="on purpose"):
        pysparkcompat.call_jvm_member(failing._jdf, "collectToPython")


def test_the_gateway_launcher_takes_popen_keywords_and_the_context_adopts_a_gateway():
    # The command line starts Spark's JVM in a session of its own through these two.
    import inspect

    from pyspark import SparkContext

    launch = pysparkcompat.pyspark_symbol("pyspark.java_gateway", "launch_gateway")
    assert "popen_kwargs" in inspect.signature(launch).parameters, f"launch_gateway of {PYSPARK}"
    adopt = SparkContext._ensure_initialized
    assert {"gateway", "conf"} <= set(inspect.signature(adopt).parameters), f"_ensure_initialized of {PYSPARK}"
    assert hasattr(SparkContext, "_gateway"), f"SparkContext._gateway is gone in {PYSPARK}"
