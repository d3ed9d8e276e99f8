"""Feedmint picks the data interface that fits a dataframe."""
import numpy as np
import pandas as pd
import pytest
from pyspark.sql import types as T

from quillmore3.tablefeed import Feedmint, Tablefeed
from quillmore3.tablefeed.tablefeeds import Clusterfeed, Framefeed


class TaggedFrame(pd.DataFrame):
    pass


@pytest.mark.parametrize("make", [pd.DataFrame, TaggedFrame])
def test_pandas_frames_get_a_framefeed_over_that_very_frame(make):
    df = make({"a": [1, 2]})
    feed = Feedmint.get_tablefeed_from_df(df)
    assert type(feed) is Framefeed and feed.raw_dataframe is df


def test_spark_frames_get_a_clusterfeed_with_the_default_settings(spark):
    df = spark.createDataFrame([(1.0,), (2.0,)], "x double").repartition(3)
    feed = Feedmint().get_tablefeed_from_df(df=df)
    assert type(feed) is Clusterfeed and isinstance(feed, Tablefeed)
    assert feed._quantile_error == 0.1
    assert feed.raw_dataframe.rdd.getNumPartitions() == 3  # buffer size 0 keeps the partitions
    assert feed.columns == ["x"]


@pytest.mark.parametrize(
    "value, type_text",
    [([1], "<class 'list'>"), (np.zeros(2), "<class 'numpy.ndarray'>"),
     (pd.Series([1]), "<class 'pandas.core.series.Series'>"), (None, "<class 'NoneType'>")],
)
def test_other_values_are_not_supported(value, type_text):
    with pytest.raises(NotImplementedError) as raised:
        Feedmint.get_tablefeed_from_df(value)
    assert str(raised.value) == f"Tablefeed for dataframe type {type_text} is not supported."


def test_an_empty_spark_frame_fails_in_the_clusterfeed(spark):
    df = spark.createDataFrame([], T.StructType([T.StructField("x", T.DoubleType())]))
    with pytest.raises(ValueError, match="The PySpark DataFrame is empty. Cannot create Clusterfeed."):
        Feedmint.get_tablefeed_from_df(df)


def test_the_call_must_match_the_signature():
    with pytest.raises(TypeError):
        Feedmint.get_tablefeed_from_df()
    with pytest.raises(TypeError):
        Feedmint.get_tablefeed_from_df(frame=pd.DataFrame())
    assert Feedmint.__doc__ == "Factory class for creating Tablefeed objects"
