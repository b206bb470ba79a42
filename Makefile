# The two set-up commands of the README: `make demo` and `make test`.
# Both install what is missing, then build.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench format clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	scripts/demo $(BUILD)

# Benchmarks are never part of the test run.
bench: build
	scripts/bench $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)

# Desktop host. install-plugin: the plugin, the core library and the tool
# under PREFIX (user-writable by default), registered in the user's QGIS
# profile. qgis-demo: QGIS with the build tree's plugin on the sample region.
PREFIX ?= $(HOME)/.local
.PHONY: install-plugin qgis-demo

install-plugin: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	scripts/register-qgis-plugin $(PREFIX)

qgis-demo: build
	scripts/qgis-demo $(BUILD)
