"""The package's version is written once; the wheel's metadata reads it from there."""
import pathlib
import tomllib

import quillmore3

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_wheel_metadata_reads_the_package_version(monkeypatch):
    from scikit_build_core.metadata import regex

    project = tomllib.loads((REPO_ROOT / "pyproject.toml").read_text())
    assert "version" in project["project"]["dynamic"] and "version" not in project["project"]
    settings = project["tool"]["scikit-build"]["metadata"]["version"]
    monkeypatch.chdir(REPO_ROOT)  # the build reads the file relative to the project
    assert regex.dynamic_metadata("version", settings) == quillmore3.__version__
    assert all(part.isdigit() for part in quillmore3.__version__.split("."))
