"""Shared helpers: the class registry, the configuration check and the seed source."""

import quillmore3

quillmore3._quiet_third_parties()  # before anything below loads TensorFlow

import random

from quillmore3.utils.lineagetools import assert_dict_is_config_for_class, get_registry


def get_random_seed() -> int:
    """A fresh seed for an initialiser or a random generator.

    Drawn from Python's global random generator, so `random.seed(...)` makes a run repeatable.
    """
    return random.randrange(2**31 - 1)


__all__ = ["assert_dict_is_config_for_class", "get_random_seed", "get_registry"]
