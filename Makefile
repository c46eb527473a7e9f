# The README's commands. `make test` works on a fresh machine: it installs
# what is missing, builds both interpreter variants and runs every suite.
# `make deps` installs only what building and installing need (the panel's
# server); test, demo, sanitize and fuzz install their tools as well.
JOBS ?= $(shell nproc)
# The sub-makes (ours and CMake's) print no "Entering directory" lines.
MAKEFLAGS += --no-print-directory
CMAKE_DIR := build/cmake

.PHONY: build deps test-deps configure test demo bench clean install sanitize fuzz

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps tests

configure:
	cmake -S . -B $(CMAKE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

# An interpreter configure did not find is said again last, where it is seen.
build: configure
	cmake --build $(CMAKE_DIR) -j $(JOBS)
	@cat $(CMAKE_DIR)/python-note.txt 2>/dev/null || true

test: test-deps
	$(MAKE) build
	cd $(CMAKE_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

demo: test-deps
	$(MAKE) build
	scripts/demo

# Every suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (build/sanitize); not part of `make test`.
sanitize: test-deps
	JOBS=$(JOBS) CMAKE_ARGS="$(CMAKE_ARGS)" scripts/sanitize

# Each fuzz target for FUZZ_SECONDS (build/fuzz, clang); not part of `make test`.
# scripts/fuzz installs the tests' tools itself, once it has checked the
# names: a mistyped one installs nothing.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2
fuzz:
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) CMAKE_ARGS="$(CMAKE_ARGS)" scripts/fuzz $(FUZZ_TARGETS)

bench: build
	bench/run

install: build
	scripts/install-plugin

clean:
	rm -rf build
