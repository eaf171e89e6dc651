# make          builds qinstall and qar into build/ (a Release build, nothing else)
# make test     installs what is missing, builds the tests, benchmarks and
#               fuzzers, and runs every test (also under AddressSanitizer and
#               UndefinedBehaviorSanitizer, the threaded paths under
#               ThreadSanitizer, and the file layer's tests with the POSIX
#               forms of its Linux-only calls, as macOS and the BSDs build it)
# make demo     runs the installer on the bundled demo distribution
# make package  builds the Debian package into build/
# make bench    runs the benchmarks;  make fuzz  runs the fuzzers without limit

BUILD      := build
CHECK      := build/check
SANITIZE   := build/sanitize
POSIX      := build/posix
TSAN       := build/tsan
FUZZBUILD  := build/fuzz
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps configure package test test-release test-posix test-sanitize test-tsan test-fuzz \
        check-configure fuzz-configure demo bench fuzz clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@bash scripts/ensure-deps.sh

# Configured every time: a tree that a developer set up with tests becomes
# the programs-only Release build again.
configure:
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQI_TESTS=OFF -DQI_BENCH=OFF >/dev/null

package: deps all
	cd $(BUILD) && cpack

test: deps
	$(MAKE) test-release
	$(MAKE) test-posix
	$(MAKE) test-sanitize
	$(MAKE) test-tsan
	$(MAKE) test-fuzz
	@bash scripts/test-summary.sh $(CHECK)/ctest.log $(POSIX)/ctest.log $(SANITIZE)/ctest.log $(TSAN)/ctest.log \
	  $(FUZZBUILD)/ctest.log

# The tests and benchmarks, with optimisation and debug information.
check-configure:
	@test -f $(CHECK)/build.ninja || cmake -S . -B $(CHECK) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

test-release: check-configure
	cmake --build $(CHECK) -j $(JOBS)
	ctest --test-dir $(CHECK) --output-on-failure -j $(JOBS) -O $(CHECK)/ctest.log

# The POSIX forms of the file layer's Linux-only calls (files/host_compat.h),
# built here as macOS and the BSDs build them, under the tests labelled
# "portable": the file layer and what writes through it, and the end-to-end
# installs. Only those test programs are built.
test-posix:
	@test -f $(POSIX)/build.ninja || cmake -S . -B $(POSIX) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQI_POSIX_FALLBACKS=ON -DQI_BENCH=OFF
	cmake --build $(POSIX) -j $(JOBS) --target portable_tests
	ctest --test-dir $(POSIX) -L portable --output-on-failure -j $(JOBS) -O $(POSIX)/ctest.log

test-sanitize:
	@test -f $(SANITIZE)/build.ninja || cmake -S . -B $(SANITIZE) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=Debug -DQI_SANITIZE=ON -DQI_BENCH=OFF
	cmake --build $(SANITIZE) -j $(JOBS)
	ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS) -O $(SANITIZE)/ctest.log

# The threaded paths alone, under ThreadSanitizer.
test-tsan:
	@test -f $(TSAN)/build.ninja || cmake -S . -B $(TSAN) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQI_TSAN=ON
	cmake --build $(TSAN) -j $(JOBS)
	ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) -O $(TSAN)/ctest.log

# Every fuzzer for a short fixed number of runs (QI_FUZZ_RUNS in fuzz/).
test-fuzz: fuzz-configure
	cmake --build $(FUZZBUILD) -j $(JOBS)
	ctest --test-dir $(FUZZBUILD) --output-on-failure -j $(JOBS) -O $(FUZZBUILD)/ctest.log

fuzz-configure:
	@test -f $(FUZZBUILD)/build.ninja || CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQI_FUZZ=ON -DQI_TESTS=OFF -DQI_BENCH=OFF

demo: deps all
	@bash demo/run-demo.sh $(BUILD)

bench: deps check-configure
	cmake --build $(CHECK) -j $(JOBS)
	@bash scripts/run-benchmarks.sh $(CHECK)

fuzz: deps fuzz-configure
	cmake --build $(FUZZBUILD) -j $(JOBS)
	@bash scripts/run-fuzzers.sh $(FUZZBUILD)

clean:
	rm -rf $(BUILD)
