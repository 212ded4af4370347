# Tarnhold: make run | make test | make bench
BUILD ?= build
JOBS ?= $(shell nproc)
PORT ?= 8867

.PHONY: all deps build run test bench clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tarnhold serve

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b" || true; done

clean:
	rm -rf $(BUILD)
