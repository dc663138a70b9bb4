# Orvane build entry points.
# `make run` and `make bench` use the optimised build in build/; `make test`
# builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs every test there.
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)

# Let ccache share objects between clones of the repository in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# Sanitizer settings for everything the test build runs, test discovery included.
export ASAN_OPTIONS := detect_leaks=1:check_initialization_order=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/scripts/ubsan.supp
export LSAN_OPTIONS := suppressions=$(CURDIR)/scripts/lsan.supp

.PHONY: deps configure build test run bench fuzz tray clean

# `make run` installs, configures and builds only what orvaned needs.
deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANE_TESTS=OFF -DORVANE_BENCHMARKS=OFF

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvaned

# The test build holds the tests, the fuzz corpus replays and orvaned; the
# benchmarks are declared there (one of their helpers has tests) but not built.
test:
	./scripts/install-deps test
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON \
	  -DORVANE_TESTS=ON -DORVANE_BENCHMARKS=ON -DORVANE_TEST_JOBS=$(JOBS)
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS) --target orvane_tests
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	$(BUILD_DIR)/src/cmd/orvaned/orvaned

bench:
	./scripts/install-deps bench
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANE_TESTS=OFF -DORVANE_BENCHMARKS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/http_bench.sh"; ./bench/http_bench.sh $(BUILD_DIR)/src/cmd/orvaned/orvaned
	@echo "== bench/stream_bench.sh"; ./bench/stream_bench.sh $(BUILD_DIR)/src/cmd/orvaned/orvaned
	@echo "== bench/audio_analysis_bench.sh"; ./bench/audio_analysis_bench.sh $(BUILD_DIR)/src/cmd/orvaned/orvaned

# Builds the fuzz targets with clang and libFuzzer in build-fuzz/ and runs
# each for FUZZ_SECONDS on a copy of its seed corpus (scripts/fuzz).
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
fuzz:
	./scripts/install-deps fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_BUILD_DIR=$(CURDIR)/build-fuzz ./scripts/fuzz

# Cross-builds the Windows tray, build-win/src/cmd/orvane-tray/orvane-tray.exe,
# with mingw-w64 (TRAY_REQUIRE_AUTHENTICODE=ON makes the build that starts
# only signed executables).
WIN_BUILD_DIR ?= build-win
TRAY_REQUIRE_AUTHENTICODE ?= OFF
tray:
	./scripts/install-deps tray
	cmake -S . -B $(WIN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DORVANE_TRAY_REQUIRE_AUTHENTICODE=$(TRAY_REQUIRE_AUTHENTICODE)
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS) --target orvane-tray

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(WIN_BUILD_DIR)
