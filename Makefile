# Orvane build entry points.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run bench clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	$(BUILD_DIR)/src/cmd/orvaned/orvaned

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/http_bench.sh"; ./bench/http_bench.sh $(BUILD_DIR)/src/cmd/orvaned/orvaned
	@echo "== bench/stream_bench.sh"; ./bench/stream_bench.sh $(BUILD_DIR)/src/cmd/orvaned/orvaned

clean:
	rm -rf $(BUILD_DIR)
