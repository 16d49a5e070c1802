# Two entry points for newcomers:
#   make demo   install what is missing, build, and compute a bundled example
#   make test   install what is missing, build and run the whole test suite,
#               also under AddressSanitizer + UndefinedBehaviorSanitizer and
#               (for the parallel code) ThreadSanitizer
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build demo test test-release test-asan test-tsan bench install clean

all: build

deps:
	@tools/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

demo: build
	./build/cli/gbasis examples/cyclic6.txt

test: test-release test-asan test-tsan

test-release: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DGBASIS_CHECKS=ON \
	  -DGBASIS_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGBASIS_SANITIZE=thread \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS) --target gbasis_tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -L parallel

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DGBASIS_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench -j $(JOBS)

install: build
	cmake --install build

clean:
	rm -rf build build-asan build-tsan build-bench
