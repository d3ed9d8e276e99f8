"""The base of every model of a table: the deep model and the simple per-column models."""


class Model:
    """A model over some columns of a profiled table.

    Args:
        profileset: the `Profileset` of the columns the model covers.
        name: the model's name; the class name when omitted.
    """

    def __init__(self, profileset, name=None):
        self._profileset = profileset
        self._name = type(self).__name__ if name is None else name

    @property
    def profileset(self):
        return self._profileset

    @property
    def name(self):
        return self._name

    @property
    def cols(self):
        """The names of the columns the model covers, in profile order."""
        return [meta.name for meta in self.profileset.metas]

    def get_callbacks(self, distributed):
        """The model's own training callbacks; a model that does not train needs none."""
        return []

    def get_config(self):
        return {"name": self.name}

    def fit(self, data, epochs=None, steps_per_epoch=None, callbacks=None, verbose=0):
        raise NotImplementedError

    def fit_spark(self, tablefeed=None, warpset=None, profileset=None, batch_size=None, epochs=None,
                  steps_per_epoch=None, num_workers=None, callbacks=None, verbose=0):
        raise NotImplementedError

    def sample(self, num_rows, seed=None):
        raise NotImplementedError

    @classmethod
    def from_config(cls, config, custom_objects=None):
        raise NotImplementedError


__all__ = ["Model"]
