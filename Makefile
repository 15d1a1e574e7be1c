# Thin wrapper: `make run` and `make test` do everything on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
DATA ?= ./data

.PHONY: setup build run test bench clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/src/server/nolt-server --data-dir $(DATA)

test: setup
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOLT_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@echo "benchmarks are in build/release/bench/"

clean:
	rm -rf build
