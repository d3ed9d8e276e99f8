import numpy as np
import pandas as pd
import pytest

from quillmore3.api import generate, train
from quillmore3.meta import Labelprofile
from quillmore3.model.models import Drawgen, Latentgen
from quillmore3.schema import read_and_validate_config


@pytest.mark.training
def test_the_configuration_drives_profiling_training_and_sampling(tmp_path):
    rng = np.random.default_rng(6)
    df = pd.DataFrame({"zip": rng.choice([1010, 2020, 3030], 120), "gender": rng.choice(["f", "m"], 120),
                       "score": rng.normal(size=120)})
    path = tmp_path / "config.yaml"
    path.write_text("""
hyperparameters: {epochs: 2, batch_size: 32, steps_per_epoch: 2}
generate: {num_rows: 0, seed: 3}
meta_overrides: {zip: Labelprofile}
genrules: {gender: {model_type: Drawgen}}
""")
    config = read_and_validate_config(path)
    synth = train(df, config)
    assert synth.is_fit and isinstance(synth.profileset["zip"], Labelprofile)
    assert [type(model) for model in synth.genset.models] == [Drawgen, Latentgen]
    fake = generate(synth, config)
    assert len(fake) == len(df) and set(fake["zip"]) <= {1010, 2020, 3030}
    pd.testing.assert_frame_equal(fake, generate(synth, config))
    config.generate.num_rows = 7
    assert len(generate(synth, config)) == 7
