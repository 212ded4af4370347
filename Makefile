# Tarnhold: make run | make test | make bench | make fuzz
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# make test gives all fuzz targets together this many seconds.
FUZZ_SMOKE ?= 45
JOBS ?= $(shell nproc)
PORT ?= 8867

# ccache keys on paths relative to the checkout, so a clone in another folder (CI's) reuses the
# objects of a build done here; debug information carries "." instead of the folder.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps build run test bench fuzz fuzz-build clean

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

test: build fuzz-build
	bash scripts/fuzz-run $(FUZZ_BUILD) $(FUZZ_SMOKE) --total
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE slow

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b" || true; done

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
