# Tarnhold: make run | make test | make test-all | make bench | make fuzz | make tsan
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
TSAN_CTEST ?=
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
PORT ?= 8867

# ccache keys on paths relative to the checkout, so a clone in another folder (CI's) reuses the
# objects of a build done here; debug information carries "." instead of the folder.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# Every compile hashes the files it includes, the 130 MB precompiled header among them: the
# inode cache keeps those hashes between compiles (a build of cache hits takes a third as long).
export CCACHE_INODECACHE := 1

.PHONY: all deps build run test test-all bench fuzz fuzz-build tsan tsan-build clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tarnhold serve

# The fuzz targets are built by clang with libFuzzer and the sanitizers in a build of their own.
$(FUZZ_BUILD)/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DTH_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target th_fuzzers

fuzz: fuzz-build
	bash scripts/fuzz-run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# deps, the build, the fuzz targets' seed corpora and every test but those labelled "slow";
# it ends with the time of each phase and the ten slowest tests.
test:
	@bash scripts/test-run $(BUILD) $(JOBS)

# The same with the soak and load tests (label "slow").
test-all:
	@bash scripts/test-run $(BUILD) $(JOBS) all

# The concurrency suites (peer-to-peer, QUIC, HLS and fMP4, upload slots) built with
# ThreadSanitizer; a race found in a test or in the server it starts fails the run, and the
# reports are kept in $(TSAN_BUILD)/tsan/. TSAN_CTEST passes arguments to ctest (TSAN_CTEST="-R HLS").
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DTH_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

tsan-build: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)

tsan: tsan-build
	@bash scripts/tsan-run $(TSAN_BUILD) $(JOBS) $(TSAN_CTEST)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@bash scripts/bench-run $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
