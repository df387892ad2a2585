BUILD_DIR ?= build
TEST_DIR ?= build-test
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: all build run run-cluster test check deps clean bench package

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVRANE_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./examples/run-demo $(BUILD_DIR)/tolvrane

run-cluster: build
	./examples/run-cluster $(BUILD_DIR)/tolvrane

# The ASan+UBSan build (warnings as errors) and clang-tidy over its compile
# database, every test, then the integration tests again under ThreadSanitizer.
test: deps check
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVRANE_SANITIZE=ON -DTOLVRANE_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	./scripts/clang-tidy $(TEST_DIR)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	JOBS=$(JOBS) ./scripts/test-tsan $(TSAN_DIR)

# The includes follow the arrows of layout.txt, and the sources the pinned .clang-format.
check: deps
	./scripts/check-layout
	./scripts/check-format

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(TSAN_DIR)

bench:
	./scripts/install-deps --bench
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVRANE_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)
	TOLVRANE_BINARY=$(BUILD_DIR)/tolvrane ./bench/run

package: build
	cd $(BUILD_DIR) && cpack -G DEB
	@ls $(BUILD_DIR)/*.deb
