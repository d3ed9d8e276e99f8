"""One bad count gets one kind of error from every model, the engine and the synthesizer alike,
before TensorFlow or training sees it."""
import re

import numpy as np
import pandas as pd
import pytest

from quillmore3.meta import Profileset
from quillmore3.model.genset import Genset
from quillmore3.model.models import Drawgen, Latentgen, Tallygen
from quillmore3.synthesizer import Rowforge
from quillmore3.tablefeed.tablefeeds.framefeed import Framefeed


@pytest.fixture(scope="module")
def frame():
    return pd.DataFrame({"n": np.arange(8, dtype=np.int64), "x": np.linspace(0, 1, 8), "city": ["Oslo", "Lima"] * 4})


@pytest.fixture(scope="module")
def samplers(frame):
    whole = Profileset.from_tablefeed(Framefeed(frame))
    only = lambda name: Profileset(metas=[whole[name]], num_rows=whole.num_rows)  # noqa: E731
    latentgen = Latentgen(profileset=whole)
    return {
        "Latentgen": latentgen,
        "Latentcore": latentgen.engine,
        "Drawgen": Drawgen(only("city")).fit(None, epochs=1, steps_per_epoch=1),
        "Tallygen": Tallygen(only("n")),
        "Genset": Genset(models=[Tallygen(only("n"))]),
        "Rowforge": Rowforge.from_df(frame),
    }


SAMPLERS = ["Latentgen", "Latentcore", "Drawgen", "Tallygen", "Genset", "Rowforge"]


@pytest.mark.parametrize("name", SAMPLERS)
@pytest.mark.parametrize("count", [-1, -(2**70), 2**31, 2**40])
def test_every_sampler_refuses_a_count_out_of_range_alike(samplers, name, count):
    message = f"num_rows must be a number of rows to sample, not {count} (a count from 0 to 2147483647)"
    with pytest.raises(ValueError, match=re.escape(message)):
        samplers[name].sample(count)


@pytest.mark.parametrize("name", SAMPLERS)
@pytest.mark.parametrize("count, seed, argument", [(2.0, None, "num_rows"), (True, None, "num_rows"), (2, 1.0, "seed")])
def test_every_sampler_refuses_a_count_or_seed_of_another_type_alike(samplers, name, count, seed, argument):
    with pytest.raises(TypeError, match=f'"{argument}"'):
        samplers[name].sample(count, seed)


@pytest.mark.parametrize("name", ["Drawgen", "Tallygen", "Genset"])
@pytest.mark.parametrize(
    "fit, message",
    [
        (lambda m: m.fit(None, epochs=0, steps_per_epoch=1), "`epochs` must be a positive integer; got 0"),
        (lambda m: m.fit(None, epochs=1, steps_per_epoch=-2), "`steps_per_epoch` must be a positive integer; got -2"),
        (lambda m: m.fit_spark(None, None, None, 0, 1, 1, 1), "`batch_size` must be a positive integer; got 0"),
        (lambda m: m.fit_spark(None, None, None, 8, -1, 1, 1), "`epochs` must be a positive integer; got -1"),
        (lambda m: m.fit_spark(None, None, None, 8, 1, 1, 0), "`num_workers` must be a positive integer; got 0"),
    ],
)
def test_every_model_refuses_a_training_count_below_one_alike(samplers, name, fit, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        fit(samplers[name])


def test_the_deep_model_refuses_spark_training_counts_before_any_job(samplers):
    with pytest.raises(ValueError, match=re.escape("`steps_per_epoch` must be a positive integer; got 0")):
        samplers["Latentgen"].fit_spark(None, None, None, 8, 1, 0, 1)
