"""Train a synthesizer on a dataframe and sample from it, driven by a `SynthesizerConfig`.

The command line `synthesize` calls these two functions; they work on pandas and Spark frames.
"""
import quillmore3.meta as metas
from quillmore3.schema import SynthesizerConfig
from quillmore3.synthesizer import Rowforge
from quillmore3.tablefeed import Feedmint

# With no epoch count configured, training runs up to this many epochs and the deep model's
# early stopping ends it once the loss stops falling.
SCHEDULE_MAX_EPOCHS = 400


def train(df, config: SynthesizerConfig) -> Rowforge:
    """A `Rowforge` profiled from `df` with the configured overrides, then fitted on `df`."""
    meta_overrides = {col: getattr(metas, name) for col, name in config.meta_overrides.items()}
    # Plain records with the model named as text; the synthesizer replaces names by classes.
    genrules = {col: rule.dict() for col, rule in config.genrules.items()}
    tablefeed = Feedmint().get_tablefeed_from_df(df=df)
    synth = Rowforge.from_tablefeed(
        tablefeed, meta_overrides=meta_overrides or None, genrules=genrules or None
    )
    settings = config.hyperparameters
    synth.fit(
        df,
        batch_size=settings.batch_size,
        epochs=SCHEDULE_MAX_EPOCHS if settings.epochs is None else settings.epochs,
        steps_per_epoch=settings.steps_per_epoch,
        num_workers=settings.num_workers,
    )
    return synth


def generate(synth: Rowforge, config: SynthesizerConfig, **kwargs):
    """The synthetic rows: a frame of the kind `synth` was fitted on (Spark needs `spark=`).

    `generate.num_rows` of None or 0 draws as many rows as the profiled table had.
    """
    return synth.sample(config.generate.num_rows, seed=config.generate.seed, **kwargs)


__all__ = ["SCHEDULE_MAX_EPOCHS", "generate", "train"]
