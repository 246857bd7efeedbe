# Build the extension modules in place (warnings are errors here; a wheel build
# through pip does not make them so), test, benchmark, run the example.
PYTHON ?= python3
BUILD_DIR ?= build/inplace
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# pytest-xdist workers; tests that bind a fixed port share a group (xdist_group)
# and run one at a time, Spark and Dask sessions are made once per worker.
TEST_JOBS ?= auto
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
PYBIND11_DIR := $(shell $(PYTHON) -c "import pybind11; print(pybind11.get_cmake_dir())" 2>/dev/null)
# ccache keys on paths relative to the checkout, so clones in other folders
# (a second work tree, CI's fresh clone) reuse what one has compiled.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all build deps deps-runtime test bench example clean

all: build

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DTC_INPLACE=ON -DTC_WERROR=ON $(CMAKE_ARGS) \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -Dpybind11_DIR=$(PYBIND11_DIR)

# TARGETS="a b" builds only those modules.
build: $(BUILD_DIR)/CMakeCache.txt
	$(if $(CMAKE_ARGS),cmake $(CMAKE_ARGS) $(BUILD_DIR) > /dev/null)
	cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

deps:
	$(PYTHON) tools/ensure_deps.py

deps-runtime:
	$(PYTHON) tools/ensure_deps.py --runtime

test: deps
	$(MAKE) build
	$(PYTHON) -m pytest -q -n $(TEST_JOBS)

bench: build
	@for f in bench/bench_*.py; do echo "== $$f"; $(PYTHON) $$f || exit 1; done

example: deps-runtime
	$(MAKE) build
	$(PYTHON) examples/main_job.py

clean:
	rm -rf build tarvenacore/*.so
