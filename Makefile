# Two entry points for newcomers:
#   make demo   install what is missing, build, and compute a bundled example
#   make test   install what is missing, build and run the whole test suite,
#               also under AddressSanitizer + UndefinedBehaviorSanitizer and
#               (for the parallel code) ThreadSanitizer, and a short run of
#               each fuzz target
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 30
FUZZ_TARGETS = text tool import trace

.PHONY: all deps build demo test test-release test-asan test-tsan test-fuzz fuzz fuzz-build bench install clean

all: build

deps:
	@tools/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

demo: build
	./build/cli/gbasis examples/cyclic6.txt

test: test-release test-asan test-tsan test-fuzz

test-release: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DGBASIS_CHECKS=ON \
	  -DGBASIS_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGBASIS_SANITIZE=thread \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS) --target gbasis_tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -L parallel

# The fuzz targets under AddressSanitizer and UndefinedBehaviorSanitizer:
# make fuzz runs each for FUZZ_SECONDS from the committed corpus (new inputs
# go to build-fuzz/corpus, findings to build-fuzz/); make test-fuzz runs
# each for FUZZ_SMOKE_SECONDS, so that they keep working.
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGBASIS_FUZZ=ON \
	  -DGBASIS_TESTS=OFF -DGBASIS_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t && \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s" && \
	  build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	    -artifact_prefix=build-fuzz/$$t- -print_final_stats=1 build-fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

test-fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf build-fuzz/smoke/$$t && mkdir -p build-fuzz/smoke/$$t && \
	  echo "test-fuzz: $$t for $(FUZZ_SMOKE_SECONDS) s" && \
	  build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SMOKE_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	    -artifact_prefix=build-fuzz/$$t- -print_final_stats=1 build-fuzz/smoke/$$t fuzz/corpus/$$t 2>&1 | \
	    grep -E "^(stat::number_of_executed_units|#[0-9]+ *DONE|==[0-9]+==ERROR|SUMMARY)" ; \
	  test $${PIPESTATUS[0]} -eq 0 || exit 1; \
	done

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DGBASIS_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench -j $(JOBS)

install: build
	cmake --install build

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
