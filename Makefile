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

.PHONY: all build deps deps-runtime test bench example clean sanitize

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

# A copy of the checkout in SAN_DIR/tree (fresh file times, so every source
# is compiled again; ccache keeps that quick) whose SAN_TARGETS are rebuilt with
# AddressSanitizer and UndefinedBehaviorSanitizer (the other modules are the
# plain in-place builds), then SAN_TESTS run there under the preloaded runtime.
SAN_DIR ?= build/sanitize
SAN_TARGETS ?= tablecraft2 tablecraft
SAN_TESTS ?= tests/dataprep/tablecraft2 tests/dataprep/tablecraft
SAN_PYTEST ?= -q -n 4
# The interpreter links no C++ runtime of its own: both are preloaded, the
# sanitizer's first. Reports go to files (pytest holds the standard error of
# its workers) and are shown at the end; any report fails the run. ps hangs
# under the sanitizer runtime (Spark's launcher calls it): it runs without.
SAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)
SAN_REPORTS = $(abspath $(SAN_DIR))/reports

sanitize: build
	rm -rf $(SAN_DIR)/tree $(SAN_REPORTS) && mkdir -p $(SAN_DIR)/tree $(SAN_REPORTS)
	tar -c --exclude=./build --exclude=./.git $(foreach t,$(SAN_TARGETS),--exclude='./tarvenacore/$(t).cpython-*') . \
	  | tar -x -m -C $(SAN_DIR)/tree
	$(MAKE) -C $(SAN_DIR)/tree build BUILD_DIR=$(abspath $(SAN_DIR))/cmake CMAKE_ARGS="-DTC_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
	  TARGETS="$(SAN_TARGETS)"
	mkdir -p $(SAN_DIR)/bin && printf '#!/bin/sh\nexec env -u LD_PRELOAD %s "$$@"\n' "$$(command -v ps)" > $(SAN_DIR)/bin/ps
	chmod +x $(SAN_DIR)/bin/ps
	cd $(SAN_DIR)/tree && PATH=$(abspath $(SAN_DIR))/bin:$$PATH LD_PRELOAD="$(SAN_RUNTIME)" \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:handle_segv=0:detect_odr_violation=0:log_path=$(SAN_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_REPORTS)/ubsan \
	  $(PYTHON) -m pytest -p no:cacheprovider $(SAN_PYTEST) $(SAN_TESTS); status=$$?; \
	  for f in $(SAN_REPORTS)/*; do [ -e "$$f" ] && { echo "== $$f"; cat "$$f"; status=1; }; done; exit $$status

clean:
	rm -rf build tarvenacore/*.so
