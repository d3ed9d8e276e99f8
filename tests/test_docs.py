"""The example-data functions of the documentation."""
import pandas as pd
import pytest
from pyspark.sql import types as T

from quillmore3.tablefeed.tablefeeds import Clusterfeed
from quillmore3.utils import docs

COLUMNS = ["x_nans", "age", "gender", "income", "DOB"]


def test_pandas_example_table():
    df = docs.get_example_pandas_df()
    assert isinstance(df, pd.DataFrame) and list(df.columns) == COLUMNS
    assert df["x_nans"].isna().any() and len(df) > 100


@pytest.mark.parametrize("argument", ["session", None, 42])
def test_spark_example_table_ignores_its_argument(spark, argument):
    df = docs.get_example_spark_df(spark if argument == "session" else argument)
    assert df.sparkSession is spark  # the active session
    assert [(f.name, type(f.dataType)) for f in df.schema.fields] == [
        ("x_nans", T.DoubleType), ("age", T.DoubleType), ("gender", T.StringType),
        ("income", T.DoubleType), ("DOB", T.StringType)]
    assert df.count() == len(docs.get_example_pandas_df())


def test_the_example_session_is_the_active_one(spark):
    assert docs.get_example_spark_session() is spark


@pytest.mark.parametrize("df", [None, "pandas", "spark"])
def test_example_clusterfeed_wraps_the_example_table(spark, df):
    given = {"pandas": docs.get_example_pandas_df(), "spark": spark.range(1), None: None}[df]
    feed = docs.get_example_clusterfeed(spark, given)
    assert type(feed) is Clusterfeed and feed.columns == COLUMNS
    assert feed._quantile_error == 0.1


def test_example_clusterfeed_profiles(spark):
    feed = docs.get_example_clusterfeed(spark, None)
    assert feed.get_missing_value_count("x_nans") > 0
    assert sorted(feed.get_categories("gender")) == sorted(docs.get_example_pandas_df()["gender"].unique())
    assert feed.get_quantiles("age", 2) == [feed.get_quantiles("age", 1)[0],
                                            docs.get_example_pandas_df()["age"].max()]


def test_documentation_strings():
    assert docs.__doc__ == "Module with util methods to make running doctests examples cleaner"
    assert docs.get_example_clusterfeed.__doc__ == "Returns a Tablefeed for running doctests"
