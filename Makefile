# Set-up and everyday commands; see README.md.
JOBS ?= $(shell nproc)
CONFIG ?= examples/chanweave.json

.PHONY: deps run build test tsan bench clean

deps:
	@./scripts/install-deps.sh

build/release/chanweave: deps FORCE
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCHANWEAVE_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS) --target chanweave

run: build/release/chanweave
	./build/release/chanweave -config $(CONFIG)

build: build/release/chanweave

# The whole suite under AddressSanitizer + UBSan.
test: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure

# The same suite under ThreadSanitizer.
tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest -j $(JOBS) --output-on-failure

# Relay benchmarks against socat and plain loopback (a few minutes; not part of test or CI).
bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DCHANWEAVE_TESTS=OFF -DCHANWEAVE_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS) --target chanweave relay_bench micro_bench
	./build/bench/bench/relay_bench $(BENCH_ARGS)

clean:
	rm -rf build

FORCE:
