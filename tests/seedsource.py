"""A counting stand-in for the package's seed source, for tests that count and order seed draws."""
import pytest


@pytest.fixture
def seeds(monkeypatch):
    """Replaces `quillmore3.utils.get_random_seed` by a counter; the list holds every seed drawn."""
    import quillmore3.utils

    drawn = []

    def counting_seed():
        drawn.append(1000 + len(drawn))
        return drawn[-1]

    monkeypatch.setattr(quillmore3.utils, "get_random_seed", counting_seed)
    return drawn
