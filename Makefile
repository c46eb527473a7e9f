# The README's commands. `make test` works on a fresh machine: it installs
# what is missing, builds both interpreter variants and runs every suite.
JOBS ?= $(shell nproc)
# The sub-makes (ours and CMake's) print no "Entering directory" lines.
MAKEFLAGS += --no-print-directory
CMAKE_DIR := build/cmake

.PHONY: build deps configure test demo bench clean install

deps:
	scripts/install-deps

configure:
	cmake -S . -B $(CMAKE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(CMAKE_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(CMAKE_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

demo: deps
	$(MAKE) build
	scripts/demo

bench: build
	bench/run

install: build
	scripts/install-plugin

clean:
	rm -rf build
