# Front door: every task a developer or CI runs goes through here.
BUILD_DIR ?= build
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-fast test-asan demo bench install package clean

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

# AddressSanitizer + UndefinedBehaviorSanitizer build of both programs and every test, in its own
# folder, running the whole suite; any report fails the test that caused it. Tests labelled
# `no-asan` cannot run under the sanitizers (each says why where its label is set).
ASAN_BUILD_DIR ?= build-asan
SANITIZE := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
# Warnings stay warnings here: with the sanitizers' instrumentation GCC 12 reports uninitialised
# values inside std::function and std::regex that are not there; the normal build keeps -Werror.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELA_WARNINGS_AS_ERRORS=OFF \
	  -DCMAKE_C_FLAGS="$(SANITIZE)" -DCMAKE_CXX_FLAGS="$(SANITIZE)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && ASAN_OPTIONS=$(ASAN_OPTIONS) UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --timeout 1200 -LE no-asan -j $$(( $(JOBS) * 2 ))

# Leaks count as failures too; use-after-return and string checks catch what the defaults miss.
ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1

demo: deps
	$(MAKE) build
	bash examples/demo.sh $(BUILD_DIR)

bench: deps
	$(MAKE) build
	bash bench/run.sh $(BUILD_DIR)

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)

# The Debian package, built without root: $(BUILD_DIR)/vela-telemetry_<version>_amd64.deb.
package: build
	cmake --build $(BUILD_DIR) --target package

clean:
	rm -rf $(BUILD_DIR)
