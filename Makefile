# make          builds qinstall and qar into build/ (a Release build, nothing else)
# make check    the everyday check: installs what is missing, builds the tests
#               optimised and runs them and the end-to-end scripts
# make test     the whole proof, which CI runs: installs what is missing, builds
#               the tests, benchmarks and fuzzers, and runs every test (also
#               under AddressSanitizer and UndefinedBehaviorSanitizer with the
#               fuzzers, the threaded paths under ThreadSanitizer, and the file
#               layer's tests with the POSIX forms of its Linux-only calls, as
#               macOS and the BSDs build it), clang-format's and clang-tidy's
#               checks and the check of the packages (docs/development.md)
# make demo     installs what building needs, runs the installer on the bundled
#               demo distribution
# make package  builds the Debian package into build/
# make bench    runs the benchmarks;  make fuzz  runs the fuzzers without limit

BUILD      := build
CHECK      := build/check
POSIX      := build/posix
SANITIZE   := build/sanitize
TSAN       := build/tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
# Every tree the tests build treats a warning as an error; a user's build
# (make, make demo, make package) does not, so that a newer compiler's new
# warning cannot break it.
TESTS_CMAKE := $(CMAKE_GEN) -DQI_WERROR=ON
# The optimised test trees: a Release build (NDEBUG, fortified, read-only
# relocations) at -O2, a quarter quicker to compile than the shipped -O3,
# and without debug information, which took a third of the compile.
OPTIMISED  := -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"

.PHONY: all deps deps-build deps-package configure package check test test-release test-posix \
        test-sanitize test-tsan check-configure posix-configure sanitize-configure \
        tsan-configure demo bench fuzz clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# What the tests need (and the build): make test, make check.
deps:
	@bash scripts/ensure-deps.sh test

# What building and running the programs need: make demo.
deps-build:
	@bash scripts/ensure-deps.sh build

deps-package:
	@bash scripts/ensure-deps.sh package

# Configured every time: a tree that a developer set up with tests becomes
# the programs-only Release build again.
configure:
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQI_TESTS=OFF -DQI_BENCH=OFF \
	  -DQI_WERROR=OFF >/dev/null

package: deps-package all
	cd $(BUILD) && cpack

# The test trees are configured every time too (a quick step once they
# exist), so that one made before a change of these settings takes them.

# The tests, end-to-end scripts and benchmarks, optimised; make check builds
# and runs only the tests and scripts.
check-configure:
	@cmake -S . -B $(CHECK) $(TESTS_CMAKE) $(OPTIMISED) -DQI_TESTS=ON -DQI_BENCH=ON >/dev/null

check: deps check-configure
	cmake --build $(CHECK) -j $(JOBS) --target test_programs
	ctest --test-dir $(CHECK) -LE lint --output-on-failure -j $(JOBS) -O $(CHECK)/ctest.log
	@bash scripts/test-summary.sh $(CHECK)/ctest.log

test: deps
	$(MAKE) test-release
	$(MAKE) test-posix
	$(MAKE) test-sanitize
	$(MAKE) test-tsan
	@bash scripts/test-summary.sh $(CHECK)/ctest.log $(POSIX)/ctest.log $(SANITIZE)/ctest.log \
	  $(TSAN)/ctest.log

# Everything in the optimised tree, with the checks of the sources (labelled
# lint: clang-format, clang-tidy over this tree's compile commands, the
# packages of the programs called).
test-release: check-configure
	cmake --build $(CHECK) -j $(JOBS)
	ctest --test-dir $(CHECK) --output-on-failure -j $(JOBS) -O $(CHECK)/ctest.log

# The POSIX forms of the file layer's Linux-only calls (files/host_compat.h),
# built here as macOS and the BSDs build them, under the tests labelled
# "portable": the file layer and what writes through it, and the end-to-end
# installs. Only those test programs are built.
posix-configure:
	@cmake -S . -B $(POSIX) $(TESTS_CMAKE) $(OPTIMISED) -DQI_POSIX_FALLBACKS=ON \
	  -DQI_BENCH=OFF >/dev/null

test-posix: posix-configure
	cmake --build $(POSIX) -j $(JOBS) --target portable_tests
	ctest --test-dir $(POSIX) -L portable --output-on-failure -j $(JOBS) -O $(POSIX)/ctest.log

# One clang tree for AddressSanitizer and UndefinedBehaviorSanitizer: the
# whole suite and the libFuzzer targets, built over the same instrumented
# libraries, each fuzzer run for a short fixed number of inputs (QI_FUZZ_RUNS
# in fuzz/). The libraries and fuzzers at -O1 with assertions, the level the
# sanitizers are made for: the fuzzers and the slowest tests take a fraction
# of their -O0 time. The test programs' own sources at -O0: they spend their
# time in the libraries, and compile in a third of the time. Line tables are
# all the reports' stacks need.
sanitize-configure:
	@cmake -S . -B $(SANITIZE) $(TESTS_CMAKE) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
	  -DQI_TEST_PROGRAM_OPTIONS=-O0 -DQI_SANITIZE=ON -DQI_FUZZ=ON -DQI_BENCH=OFF >/dev/null

test-sanitize: sanitize-configure
	cmake --build $(SANITIZE) -j $(JOBS)
	ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS) -O $(SANITIZE)/ctest.log

# The threaded paths alone, under ThreadSanitizer; line tables (-g1) are
# all its reports' stacks need.
tsan-configure:
	@cmake -S . -B $(TSAN) $(TESTS_CMAKE) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DQI_TSAN=ON >/dev/null

test-tsan: tsan-configure
	cmake --build $(TSAN) -j $(JOBS)
	ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) -O $(TSAN)/ctest.log

demo: deps-build all
	@bash demo/run-demo.sh $(BUILD)

bench: deps check-configure
	cmake --build $(CHECK) -j $(JOBS)
	@bash scripts/run-benchmarks.sh $(CHECK)

fuzz: deps sanitize-configure
	cmake --build $(SANITIZE) -j $(JOBS) --target fuzzers
	@bash scripts/run-fuzzers.sh $(SANITIZE)

clean:
	rm -rf $(BUILD)
