# Set-up and everyday commands; see README.md.
JOBS ?= $(shell nproc)
CONFIG ?= examples/chanweave.json

.PHONY: deps run build test tsan fuzz integrity soak bench clean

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

# libFuzzer targets (clang), each run for FUZZ_SECONDS; new inputs collect in build/fuzz/corpus,
# crashes in build/fuzz/crash-*.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = value_readers member_entry namespace_setup http_request
fuzz: deps
	cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  build/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -max_len=4096 -close_fd_mask=2 \
	    -artifact_prefix=build/fuzz/ build/fuzz/corpus/$$t fuzz/corpus/$$t \
	    >build/fuzz/$$t.log 2>&1; rc=$$?; \
	  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss|ERROR|SUMMARY|check failed' \
	    build/fuzz/$$t.log; \
	  if [ $$rc -ne 0 ]; then tail -n 40 build/fuzz/$$t.log; exit $$rc; fi; \
	done

# The integrity tests with 1 GiB per path on an optimised build.
INTEGRITY_BYTES ?= 1073741824
integrity: deps
	cmake -S . -B build/integrity -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/integrity -j $(JOBS) --target chanweave_tests
	cd build/integrity && CHANWEAVE_INTEGRITY_BYTES=$(INTEGRITY_BYTES) \
	  ctest --output-on-failure -R 'IntegrityE2E'

# The soak run against the ASan-built service, for SOAK_SECONDS.
SOAK_SECONDS ?= 600
soak: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address >/dev/null
	cmake --build build/asan -j $(JOBS) --target chanweave_soak
	SOAK_SECONDS=$(SOAK_SECONDS) \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=16:allocator_release_to_os_interval_ms=500 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 SOAK_LOG=build/soak-service.log \
	  build/asan/soak/chanweave_soak

# Relay benchmarks against socat and plain loopback (a few minutes; not part of test or CI).
bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DCHANWEAVE_TESTS=OFF -DCHANWEAVE_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS) --target chanweave relay_bench micro_bench
	./build/bench/bench/relay_bench $(BENCH_ARGS)

clean:
	rm -rf build

FORCE:
