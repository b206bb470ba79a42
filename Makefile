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
.PHONY: install-plugin uninstall-plugin qgis-demo

# The list of installed files is kept with them, for uninstall-plugin.
install-plugin: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	cp $(BUILD)/install_manifest.txt $(PREFIX)/lib/fallowmere/installed-files.txt
	scripts/register-qgis-plugin $(PREFIX)

# Unregisters the plugin and removes the files install-plugin put under
# PREFIX; the settings file VUV.inf is the user's and stays.
uninstall-plugin:
	scripts/register-qgis-plugin --remove $(PREFIX)
	scripts/uninstall-files $(PREFIX)/lib/fallowmere/installed-files.txt $(PREFIX)

qgis-demo: build
	scripts/qgis-demo $(BUILD)
