# Thin wrapper: `make run` and `make test` do everything on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
DATA ?= ./data

.PHONY: setup setup-run build run test bench clean

# What serving needs; `setup` adds what the tests need.
setup-run:
	bash scripts/setup run

setup:
	bash scripts/setup test

# The server alone (with the web client it embeds): no tests, no benchmarks.
run: setup-run
	cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOLT_TESTS=OFF
	cmake --build build/run -j $(JOBS) --target nolt-server
	./build/run/src/server/nolt-server --data-dir $(DATA)

# Everything in Release, the benchmarks included (build/release/bench/).
build: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)

test: setup
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOLT_SANITIZE=ON -DNOLT_WERROR=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@echo "benchmarks are in build/release/bench/"

clean:
	rm -rf build
