# Front door: every task a developer or CI runs goes through here.
BUILD_DIR ?= build
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-fast demo bench install clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# deps + build + every test. Tests are mostly waiting on processes and sockets, so run more than one per core.
test: deps
	$(MAKE) build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 600 -j $$(( $(JOBS) * 2 ))

# Skip the tests labelled slow while iterating.
test-fast: build
	cd $(BUILD_DIR) && ctest --output-on-failure -LE slow -j $$(( $(JOBS) * 2 ))

demo: deps
	$(MAKE) build
	bash examples/demo.sh $(BUILD_DIR)

bench: deps
	$(MAKE) build
	bash bench/run.sh $(BUILD_DIR)

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
