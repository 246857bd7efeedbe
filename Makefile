# Build the extension modules in place (warnings are errors here; a wheel build
# through pip does not make them so), test, benchmark, run the example.
PYTHON ?= python3
BUILD_DIR ?= build/inplace
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# pytest-xdist workers: one per core, at most as many as the memory available
# now holds at the measured need of a worker (tools/worker_count.py); TEST_JOBS=n
# sets the number. Tests that bind a fixed port share a group (xdist_group) and
# run one at a time; so do the Spark tests, on one engine that their worker ends
# after them (two engines beside each other in a run of six workers or more, three
# from nine, the tests dealt between them by the times they took in the last run, kept in
# pytest's cache, or in a fresh clone by those kept in tests/spark_seconds.json,
# so that the engines end together).
TEST_JOBS ?= $(shell $(PYTHON) tools/worker_count.py --explain)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
PYBIND11_DIR := $(shell $(PYTHON) -c "import pybind11; print(pybind11.get_cmake_dir())" 2>/dev/null)
# ccache keys on paths relative to the checkout, so clones in other folders
# (a second work tree, CI's fresh clone) reuse what one has compiled.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all build deps deps-build deps-runtime test bench example clean sanitize sanitize-thread meaning-matrix
comma := ,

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

deps-build:
	$(PYTHON) tools/ensure_deps.py --build

deps-runtime:
	$(PYTHON) tools/ensure_deps.py --runtime

# The build needs only its own tools and libraries (deps-build): what else a target needs ($(1): the installer's
# mode) is installed beside the build ($(2): its targets), on the core the compiles leave it. Either failing
# fails the target, once both have ended.
define build_beside_installs
	$(PYTHON) tools/ensure_deps.py $(1) & installer=$$!; \
	  $(MAKE) build $(if $(2),TARGETS="$(2)"); built=$$?; \
	  wait $$installer; installed=$$?; \
	  [ $$built -eq 0 ] && [ $$installed -eq 0 ]
endef

# The test modules' rewritten code (pytest's assertion rewriting takes most of the collection every test
# worker makes) is kept in their __pycache__ folders, also where the environment says to write no bytecode: a
# run after the first collects in two fifths of the time.
test: deps-build
	$(call build_beside_installs,--tests)
	PYTHONDONTWRITEBYTECODE= $(PYTHON) -m pytest -q -n $(TEST_JOBS)

# The formulas' one-meaning matrix at its full size (the suite runs a slice of it):
# every catalogue function and operator over every storage, on pandas and Dask.
meaning-matrix: build
	TRV_MEANING_MATRIX=full $(PYTHON) -m pytest -q -n 0 tests/dataprep/tablecraft/test_tablecraft_one_meaning.py \
	  -k "gives_the_reference or give_pandas_values or give_pandas_rows"

bench: build
	@for f in bench/bench_*.py; do echo "== $$f"; $(PYTHON) $$f || exit 1; done

# The modules the example's journey imports (a test keeps the list complete): a
# newcomer's first command builds only these; `make` and `make test` build the rest.
EXAMPLE_TARGETS := basekinds basesettings basestate computekit diskview gatewarden helmline hostcargo hostforge \
  journaldesk passdesk podsmith seatsettings sheetdesk sheetkit skyatlas skysettings socketline socketwire steps \
  tablecraft tablecraft2

example: deps-build
	$(call build_beside_installs,--runtime,$(EXAMPLE_TARGETS))
	$(PYTHON) examples/main_job.py

# Sanitizer runs. Each kind works in a copy of the checkout in SAN_DIR/<kind>/tree
# (fresh file times, so every source is compiled again; ccache keeps that
# quick) whose targets are rebuilt with the sanitizer (the other modules are the
# plain in-place builds), then runs its tests there under the preloaded runtime.
# The interpreter is not instrumented and links no C++ runtime of its own: the
# sanitizer's runtime is preloaded first, then the C++ runtime. Reports go to
# files (pytest holds the standard error of its workers) and are shown at the
# end; any report fails the run. ps hangs under the sanitizer runtime (Spark's
# launcher calls it): it runs without.
#
# sanitize: AddressSanitizer and UndefinedBehaviorSanitizer over SAN_TESTS once,
# then the tests marked `threaded` (helper threads over large columns: a fault
# there shows only sometimes) SAN_ROUNDS more times (pytest-repeat, in one run).
# sanitize-thread: ThreadSanitizer over the tests marked `threaded` in TSAN_TESTS,
# TSAN_ROUNDS times. Thread leaks are not reported: a daemon thread the
# interpreter's end finds inside a native call is held there until the process
# ends, and the helper threads it started are then never joined. The two use trees of their own: `make -j2 sanitize
# sanitize-thread` runs them side by side. Accesses from the interpreter, numpy and other code built
# without the sanitizer are not checked (ignore_noninstrumented_modules): the
# races it reports are those of our own modules.
SAN_DIR ?= build/sanitize
# The exit table (tests/common/test_common_exit.py: daemon threads inside native
# calls while the interpreter finalizes) runs under both, over the modules its
# calls go through.
EXIT_TARGETS ?= socketline moverkit sheetdesk burrowkit basesettings
EXIT_TESTS ?= tests/common/test_common_exit.py
# The worksheet archive's compressing and inflating helper threads (diskview).
ARCHIVE_TESTS ?= tests/dataprep/diskview/test_sheetkit_deflate.py tests/dataprep/diskview/test_sheetkit_file.py \
  tests/common/test_common_archive_road.py
# Texts of the old wide-character API handed back from the helper threads (tablecraft2).
TEXT_TESTS ?= tests/common/test_common_text_road.py
SAN_TARGETS ?= tablecraft2 tablecraft diskview $(EXIT_TARGETS)
SAN_TESTS ?= tests/dataprep/tablecraft2 tests/dataprep/tablecraft $(ARCHIVE_TESTS) $(EXIT_TESTS) $(TEXT_TESTS)
SAN_PYTEST ?= -q -n $(SAN_JOBS)
SAN_JOBS ?= $(shell $(PYTHON) tools/worker_count.py --sanitized --explain)
SAN_ROUNDS ?= 4
TSAN_TARGETS ?= tablecraft2 diskview $(EXIT_TARGETS)
TSAN_TESTS ?= tests/dataprep/tablecraft2 $(ARCHIVE_TESTS) $(EXIT_TESTS) $(TEXT_TESTS)
TSAN_ROUNDS ?= 5
# Sources per unity unit of the sanitizer builds: the large modules compile on
# several cores at once.
SAN_UNITY_BATCH ?= 4

# $(1): kind, $(2): the build's TC_SANITIZE, $(3): targets
define san_tree
	rm -rf $(SAN_DIR)/$(1)/tree $(SAN_DIR)/$(1)/reports && mkdir -p $(SAN_DIR)/$(1)/tree $(SAN_DIR)/$(1)/reports $(SAN_DIR)/$(1)/bin
	tar -c --exclude=./build --exclude=./.git $(foreach t,$(3),--exclude='./tarvenacore/$(t).cpython-*') . \
	  | tar -x -m -C $(SAN_DIR)/$(1)/tree
	$(MAKE) -C $(SAN_DIR)/$(1)/tree build BUILD_DIR=$(abspath $(SAN_DIR))/$(1)/cmake \
	  CMAKE_ARGS="-DTC_SANITIZE=$(2) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTC_UNITY_BATCH=$(SAN_UNITY_BATCH)" TARGETS="$(3)"
	printf '#!/bin/sh\nexec env -u LD_PRELOAD %s "$$@"\n' "$$(command -v ps)" > $(SAN_DIR)/$(1)/bin/ps
	chmod +x $(SAN_DIR)/$(1)/bin/ps
endef
# $(1): kind, $(2): runtime library, $(3): sanitizer options (env), $(4): pytest runs (shell)
define san_run
	cd $(SAN_DIR)/$(1)/tree && export TC_SANITIZED=$(1) PATH=$(abspath $(SAN_DIR))/$(1)/bin:$$PATH \
	  LD_PRELOAD="$(shell $(CXX) -print-file-name=$(2)) $(shell $(CXX) -print-file-name=libstdc++.so)" $(3); \
	  status=0; $(4); \
	  for f in $(abspath $(SAN_DIR))/$(1)/reports/*; do [ -e "$$f" ] && { echo "== $$f"; cat "$$f"; status=1; }; done; exit $$status
endef
SAN_PY = $(PYTHON) -m pytest -p no:cacheprovider

sanitize: build
	$(call san_tree,asan,address$(comma)undefined,$(SAN_TARGETS))
	$(call san_run,asan,libasan.so,\
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:handle_segv=0:detect_odr_violation=0:suppressions=$(abspath tools/asan.supp):log_path=$(abspath $(SAN_DIR))/asan/reports/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(abspath $(SAN_DIR))/asan/reports/ubsan,\
	  $(SAN_PY) $(SAN_PYTEST) $(SAN_TESTS) || status=1; \
	  $(SAN_PY) $(SAN_PYTEST) -m threaded --count $(SAN_ROUNDS) $(SAN_TESTS) || status=1)

sanitize-thread: build
	$(call san_tree,tsan,thread,$(TSAN_TARGETS))
	$(call san_run,tsan,libtsan.so,\
	  TSAN_OPTIONS=ignore_noninstrumented_modules=1:report_signal_unsafe=0:report_thread_leaks=0:halt_on_error=0:log_path=$(abspath $(SAN_DIR))/tsan/reports/tsan,\
	  $(SAN_PY) $(SAN_PYTEST) -m threaded --count $(TSAN_ROUNDS) $(TSAN_TESTS) || status=1)

clean:
	rm -rf build tarvenacore/*.so
