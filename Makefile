# Set-up, build and checks. `make demo` and `make test` each do all set-up on a fresh machine.
PYTHON_FOR_VENV ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/dev
JOBS ?= $(shell nproc)
# `make build ONLY="quillmore3.meta.meta quillmore3.meta.profileset"` builds just those modules.
ONLY ?=

.PHONY: all venv build demo test test-quick wheel-smoke bench clean

all: build

# The virtual environment with the pinned runtime; redone when the pins change.
$(VENV)/.installed: requirements.txt
	@$(PYTHON_FOR_VENV) -c 'import sys; assert sys.version_info[:2] >= (3, 10), sys.version' \
	  || { echo "Python 3.10 or newer is needed as $(PYTHON_FOR_VENV)"; exit 1; }
	test -x $(PY) || $(PYTHON_FOR_VENV) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements.txt
	touch $@

venv: $(VENV)/.installed

# Incremental developer build: ninja recompiles only the modules whose sources changed, and the
# built modules land beside the package's Python files. The package (and the example-data
# package) are put on the environment's path, so Spark's Python workers find them too; the
# console scripts (`synthesize`) are written into the environment's bin folder.
build: venv
	@mkdir -p $(BUILD_DIR)
	flock $(BUILD_DIR)/.lock sh -c '\
	  test -f $(BUILD_DIR)/build.ninja || $(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -Dpybind11_DIR=$$($(PY) -c "import pybind11; print(pybind11.get_cmake_dir())") \
	    -DQUILLMORE_INPLACE=ON -DQUILLMORE_TEST_MODULES=ON >/dev/null && \
	  $(VENV)/bin/cmake --build $(BUILD_DIR) --parallel $(JOBS) $(if $(ONLY),--target $(ONLY))'
	@$(PY) -c 'import site, pathlib; pathlib.Path(site.getsitepackages()[0], "quillmore3-dev.pth").write_text(str(pathlib.Path.cwd()) + "\n")'
	@$(PY) scripts/dev-console-scripts

demo: build
	$(PY) examples/demo.py

# The whole suite, in parallel workers (TEST_WORKERS=N to choose; tests marked `serial` run
# alone afterwards). PYTEST_ARGS picks files or options: make test PYTEST_ARGS="tests/test_x.py -x"
test: build
	@scripts/check-java
	scripts/run-tests $(PYTEST_ARGS)

# The everyday loop: the suite without the slow groups (Spark, training, fresh processes).
test-quick: build
	TEST_MARKS="not (spark or training or subprocess)" scripts/run-tests $(PYTEST_ARGS)

# The wheel, installed into a fresh environment outside the checkout, passes a smoke check.
wheel-smoke: venv
	scripts/wheel-smoke

bench: build
	@for script in benchmarks/*.py; do echo "== $$script"; $(PY) $$script || exit 1; done

clean:
	rm -rf build
	find quillmore3 tests -name '*.so' -delete
