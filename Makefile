# The two entry points of the README: `make run` and `make test`.
# Both install what is missing first (Debian packages, the npm client tests).
JOBS ?= $(shell nproc)
BUILD_RELEASE = build/release
BUILD_ASAN = build/asan
BUILD_FUZZ = build/fuzz
# A user's build never stops on a warning (a newer compiler may add one);
# CI passes WERROR=ON so warnings are caught where they can be fixed.
WERROR ?= OFF
CMAKE_GEN = cmake -G Ninja -DKELMAR_WERROR=$(WERROR)

.PHONY: run build test test-release test-asan fuzz bench deps-run deps-test deps-bench clean

deps-run:
	scripts/install-deps.sh run
deps-test:
	scripts/install-deps.sh test
deps-bench:
	scripts/install-deps.sh bench

build: deps-run
	$(CMAKE_GEN) -S . -B $(BUILD_RELEASE) -DCMAKE_BUILD_TYPE=Release -DKELMAR_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target kelmardb

run: build
	$(BUILD_RELEASE)/kelmardb

# Sequential on purpose, also under make -j: each step needs the one before.
test: deps-test
	$(MAKE) test-release
	$(MAKE) test-asan
	$(MAKE) fuzz

test-release:
	$(CMAKE_GEN) -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMAR_TESTS=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

test-asan:
	$(CMAKE_GEN) -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DKELMAR_TESTS=ON -DKELMAR_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)

fuzz:
	@if [ -f fuzz/CMakeLists.txt ]; then \
	  CXX=clang++ $(CMAKE_GEN) -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMAR_TESTS=OFF -DKELMAR_FUZZ=ON -DKELMAR_SANITIZE=ON && \
	  cmake --build $(BUILD_FUZZ) -j $(JOBS) && fuzz/run.sh $(BUILD_FUZZ); \
	fi

bench: deps-bench
	bench/run.sh

clean:
	rm -rf build
