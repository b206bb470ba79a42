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
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# Sanitizers: the whole suite built with AddressSanitizer and UBSan (float
# casts out of range included), in its own build folder. Leaks of the
# third-party libraries at exit are suppressed by .ci/lsan.supp; ours are not.
# The QGIS smoke test is left out: it loads the plugin into the installed,
# uninstrumented QGIS, which cannot host an instrumented library. Building
# runs the test programs to list their tests, hence the environment there too.
ASAN_BUILD ?= build-asan
SANITIZE := -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# g++ 12 reports std::function inside <regex> as maybe uninitialised when
# instrumented (a false positive of the sanitizer build only).
SANITIZE_GCC_WARNINGS := -Wno-maybe-uninitialized
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/.ci/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
.PHONY: test-asan fuzz

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFALLOWMERE_BUILD_BENCH=OFF \
	  "-DCMAKE_CXX_FLAGS=$(SANITIZE) $(SANITIZE_GCC_WARNINGS)" "-DCMAKE_C_FLAGS=$(SANITIZE)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE)" "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE)"
	$(SANITIZER_ENV) cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E '^QgisPluginSmoke$$'

# Fuzzing: libFuzzer harnesses (fuzz/*_fuzz.cpp, clang) over the inputs users
# and files hand the system. `make fuzz` builds them and runs each on its seed
# corpus (fuzz/corpus/<name>/) for FUZZ_SECONDS; new inputs found go to the
# build folder, never into the repository's corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SANITIZE := -fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=undefined -fno-omit-frame-pointer

fuzz:
	scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFALLOWMERE_BUILD_TESTS=OFF -DFALLOWMERE_BUILD_BENCH=OFF -DFALLOWMERE_BUILD_QGIS=OFF -DFALLOWMERE_BUILD_FUZZ=ON \
	  -DFALLOWMERE_WARNINGS_AS_ERRORS=OFF \
	  "-DCMAKE_CXX_FLAGS=$(FUZZ_SANITIZE)" "-DCMAKE_C_FLAGS=$(FUZZ_SANITIZE)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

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
