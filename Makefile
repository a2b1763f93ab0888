# The project's commands; each installs what it needs first.
#   make demo    build pxhost and the module and render the example scenarios
#   make test    build and run every test (and check the sources' layout)
#   make format  lay the C and C++ sources out as .clang-format says
#   make bench   run the benchmarks, native and (under Wine) 32-bit Windows
#   make engine-soak  the engine's equivalence tests, much longer
#   make dist    the Windows module and its readme in dist/
#   make fuzz    run the fuzzers for as long as you like (FUZZ_SECONDS)
#   make test-asan  the suite and the validator under ASan and UBSan (clang)
#   make install PREFIX=DIR  pxhost, the module, the examples, the docs and the
#                px_sdk2 package for writing modules (docs/writing-a-module.md) under DIR
#   make install-kit PREFIX=DIR  only the kit: pxhost, the modules, px_sdk2 and
#                the module template, building no test; install-kit-windows the
#                same from the 32-bit Windows build (pxhost.exe, the DLLs)
#   make designer   the envelope designer page, out/designer/8stage-designer.html

PRESET ?= $(if $(CI),ci,default)
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The make that cmake --build runs would otherwise name every folder it
# enters and leaves.
MAKEFLAGS += --no-print-directory

# cmake --preset NAME [ARGS]: its report is kept in build/configure-NAME.log
# and shown only when the configure fails; its warnings go to the terminal.
configure = mkdir -p build && if ! cmake --preset $(1) $(2) >build/configure-$(1).log; then \
	cat build/configure-$(1).log; echo "make: cmake --preset $(1) failed (the lines above; kept in build/configure-$(1).log)" >&2; exit 1; fi

.PHONY: build-asan test-asan build-fuzz test-fuzz install install-kit install-kit-windows
.PHONY: format format-check
.PHONY: all deps deps-native build test test-native demo bench engine-soak dist fuzz clean deps-windows build-windows test-windows deps-dist

all: build

# What the demo needs; the tests need the LV2 hosts too (a few hundred MB
# with Ardour), which a demo never runs.
deps-native:
	@sh scripts/install-deps.sh native

deps: deps-native
	@sh scripts/install-deps.sh lv2

build: deps
	@$(call configure,$(PRESET))
	@cmake --build $(BUILD) -j $(JOBS)

test-native: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The sources as .clang-format lays them out: make test checks it first,
# make format rewrites what differs.
format-check: deps
	@sh scripts/check-format.sh

format: deps
	@sh scripts/check-format.sh --fix

# The native suite first, then the Windows one (which compares the two builds'
# renders, so it needs the native pxhost and module).
test: format-check test-native test-asan test-fuzz
	@$(MAKE) --no-print-directory test-windows

# The 32-bit Windows build (mingw-w64), its tests run under Wine.
WIN_BUILD := build/win32

deps-windows:
	@sh scripts/install-deps.sh windows

build-windows: deps-windows build
	@$(call configure,win32,-DPX_NATIVE_BUILD_DIR=$(CURDIR)/$(BUILD))
	@cmake --build $(WIN_BUILD) -j $(JOBS)

test-windows: build-windows
	@ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS)

# The shipped module needs the cross compilers only, not Wine.
deps-dist:
	@sh scripts/install-deps.sh dist

dist: deps-dist
	@JOBS=$(JOBS) sh scripts/make-dist.sh build/dist dist

# Builds just pxhost and the module, then renders the examples to out/demo/.
demo: deps-native
	@JOBS=$(JOBS) sh scripts/demo.sh $(PRESET) out/demo

# The benchmarks (release build): the table, then the goals as ratios within
# the run; the results as JSON in $(BUILD)/bench.json. BENCH_ARGS passes
# further Google Benchmark flags, e.g. BENCH_ARGS=--benchmark_filter=Env.
bench: build
	@test -x $(BUILD)/bench/px_bench || { echo "make bench: $(BUILD) has no benchmarks (use PRESET=default)" >&2; exit 1; }
	@$(BUILD)/bench/px_bench --benchmark_out=$(BUILD)/bench.json --benchmark_out_format=json $(BENCH_ARGS)
	@echo "JSON results: $(BUILD)/bench.json"
	@$(BUILD)/bench/px_summary_bench $(BENCH_ARGS)
	@$(BUILD)/bench/px_vca_bench --benchmark_out=$(BUILD)/bench-vca.json --benchmark_out_format=json $(BENCH_ARGS)
	@echo "JSON results: $(BUILD)/bench-vca.json"
	@$(BUILD)/bench/px_env2_bench --benchmark_out=$(BUILD)/bench-env2.json --benchmark_out_format=json $(BENCH_ARGS)
	@echo "JSON results: $(BUILD)/bench-env2.json"
	@$(BUILD)/bench/px_patch_bench $(BENCH_ARGS)
	@$(BUILD)/bench/px_signal_bench $(BENCH_ARGS)
	@sh bench/input_memory.sh $(BUILD)
	@if [ -x $(BUILD)/bench/px_lv2_bench ]; then \
	  LV2_PATH=$(CURDIR)/$(BUILD)/lv2:$${LV2_PATH:-/usr/lib/lv2} $(BUILD)/bench/px_lv2_bench $(BENCH_ARGS); fi
	@if [ -x $(BUILD)/bench/px_output_bench ]; then \
	  $(BUILD)/bench/px_output_bench --benchmark_out=$(BUILD)/bench-output.json --benchmark_out_format=json && \
	  echo "JSON results: $(BUILD)/bench-output.json"; fi
	@if [ "$(BENCH_WINDOWS)" != 0 ]; then $(MAKE) --no-print-directory bench-windows; fi

# The envelope's and the VCA's benchmarks as the 32-bit Windows build makes
# them (the DLLs' flags: SSE2 arithmetic), their baselines too, run under
# Wine, with their goals as ratios within each run (make bench runs them
# last; BENCH_WINDOWS=0 leaves them out). Their timing harness
# (bench/benchmark_lite) takes --benchmark_filter, --benchmark_min_time and
# --benchmark_repetitions from BENCH_ARGS.
BENCH_WINDOWS ?= 1
WINE_RUN = sh cmake/wine-run.sh $(CURDIR)/$(WIN_BUILD)/wineprefix
.PHONY: bench-windows
bench-windows: deps-windows build
	@$(call configure,win32,-DPX_NATIVE_BUILD_DIR=$(CURDIR)/$(BUILD))
	@cmake --build $(WIN_BUILD) -j $(JOBS) --target px_bench px_vca_bench
	@echo "32-bit Windows build under Wine: the envelope"
	@$(WINE_RUN) $(WIN_BUILD)/bench/px_bench.exe $(BENCH_ARGS)
	@echo "32-bit Windows build under Wine: the VCA"
	@$(WINE_RUN) $(WIN_BUILD)/bench/px_vca_bench.exe $(BENCH_ARGS)

# The engine against its per-frame reference on many more random envelopes
# than make test runs (ENGINE_FUZZ_FRAMES in all, ENGINE_FUZZ_SEED to vary).
ENGINE_FUZZ_FRAMES ?= 500000000
engine-soak: build
	@ENGINE_FUZZ_FRAMES=$(ENGINE_FUZZ_FRAMES) ctest --test-dir $(BUILD) -R RandomEnvelopes --output-on-failure --timeout 7200 -j $(JOBS)

# The whole suite once more with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, every report fatal), then pxhost validate on the module built so.
ASAN_BUILD := build/asan
VALIDATE_SEED ?= 1
VALIDATE_ITERATIONS ?= 20

build-asan: deps
	@$(call configure,asan)
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: build-asan
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	@$(ASAN_BUILD)/pxhost validate $(ASAN_BUILD)/8stage_env1.pxp --seed $(VALIDATE_SEED) --iterations $(VALIDATE_ITERATIONS)

# The libFuzzer target on the envelope: FUZZ_TEST_SECONDS within make test,
# FUZZ_SECONDS (a day unless given) with make fuzz. New inputs collect in
# build/fuzz/corpus; fuzz/corpus holds the seeds; a failing input is written
# to build/fuzz/ and named on the console.
FUZZ_BUILD := build/fuzz
FUZZ_TEST_SECONDS ?= 45
FUZZ_SECONDS ?= 86400
FUZZ_FLAGS = -timeout=30 -max_len=4096 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/

build-fuzz: deps
	@$(call configure,fuzz)
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target envelope_fuzzer scenario_fuzzer

# The second target reads scenario files and the render command's flags:
# within make test it takes a third of FUZZ_TEST_SECONDS after the envelope's
# two thirds; make fuzz runs both side by side. Its seeds are in
# fuzz/scenario_corpus, its new inputs collect in build/fuzz/scenario_corpus.
SCENARIO_FUZZ = $(FUZZ_BUILD)/fuzz/scenario_fuzzer $(FUZZ_FLAGS) -dict=fuzz/scenario.dict
SCENARIO_CORPUS = $(FUZZ_BUILD)/scenario_corpus fuzz/scenario_corpus

test-fuzz: build-fuzz
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/scenario_corpus
	@$(FUZZ_BUILD)/fuzz/envelope_fuzzer $(FUZZ_FLAGS) -max_total_time=$$(( $(FUZZ_TEST_SECONDS) * 2 / 3 )) $(FUZZ_BUILD)/corpus fuzz/corpus
	@$(SCENARIO_FUZZ) -max_total_time=$$(( $(FUZZ_TEST_SECONDS) / 3 )) $(SCENARIO_CORPUS)

fuzz: build-fuzz
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/scenario_corpus
	@$(SCENARIO_FUZZ) -max_total_time=$(FUZZ_SECONDS) $(SCENARIO_CORPUS) & scenario=$$!; \
	$(FUZZ_BUILD)/fuzz/envelope_fuzzer $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) $(FUZZ_BUILD)/corpus fuzz/corpus; \
	status=$$?; wait $$scenario || status=1; exit $$status

clean:
	rm -rf build out dist

# pxhost in PREFIX/bin, the module in PREFIX/lib/pyxwerk, the examples and
# the module template in PREFIX/share/pyxwerk, the docs in
# PREFIX/share/doc/pyxwerk, the px_sdk2 package in PREFIX/lib/cmake/px_sdk2
# (cmake --install does the same; DESTDIR is honoured for packaging).
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The module author's kit alone: pxhost, the module libraries, the px_sdk2
# package and the module template, built by the target px_kit (no test,
# fixture or benchmark) and installed as the components the build's
# px_install_kit.cmake names (cmake --build BUILD --target install-kit does
# the same to the configured prefix). The Windows one brings pxhost.exe
# and the DLLs; install both into one PREFIX for native and Windows modules.
install-kit: deps
	@$(call configure,$(PRESET))
	@cmake --build $(BUILD) -j $(JOBS) --target px_kit
	@cmake -DPREFIX=$(PREFIX) -P $(BUILD)/px_install_kit.cmake

install-kit-windows: deps-windows
	@$(call configure,win32)
	@cmake --build $(WIN_BUILD) -j $(JOBS) --target px_kit
	@cmake -DPREFIX=$(PREFIX) -P $(WIN_BUILD)/px_install_kit.cmake
# The envelope designer: the module, the host core and the scenario reader
# in WebAssembly (emscripten), embedded in one page that works from disk;
# its tests drive it in Debian's headless Chromium (Playwright, from npm)
# and hold it to the native pxhost. The plots are saved in WASM_BUILD.
WASM_BUILD := build/wasm
DESIGNER_PAGE := out/designer/8stage-designer.html
DESIGNER_NODE := tests/designer/node_modules/.package-lock.json
EMSCRIPTEN_ENV := NODE_PATH=/usr/share/nodejs
# The node that builds the page and runs its tests: Debian's nodejs will do.
NODE ?= node

.PHONY: deps-designer deps-designer-test designer test-designer bench-designer

deps-designer:
	@sh scripts/install-deps.sh designer

# Only the browser tests need Chromium and npm; a dist build does not.
deps-designer-test:
	@sh scripts/install-deps.sh designer-test

designer: deps-designer
	@export $(EMSCRIPTEN_ENV) && $(call configure,wasm)
	@$(EMSCRIPTEN_ENV) cmake --build $(WASM_BUILD) -j $(JOBS) --target designer_engine
	@$(NODE) designer/build-page.mjs $(WASM_BUILD)/designer.wasm examples $(DESIGNER_PAGE)

$(DESIGNER_NODE): tests/designer/package.json tests/designer/package-lock.json | deps-designer-test
	@cd tests/designer && npm ci --no-audit --no-fund --engine-strict

DESIGNER_TEST_ENV = PXHOST=$(CURDIR)/$(BUILD)/pxhost PX_MODULE=$(CURDIR)/$(BUILD)/8stage_env1.pxp \
	PX_MODULE2=$(CURDIR)/$(BUILD)/8stage_env2.pxp \
	DESIGNER_PAGE=$(CURDIR)/$(DESIGNER_PAGE) DESIGNER_SHOTS=$(CURDIR)/$(WASM_BUILD)/designer-screenshots

test-designer: designer build deps-designer-test $(DESIGNER_NODE)
	@cd tests/designer && $(DESIGNER_TEST_ENV) $(NODE) --test designer.test.mjs
	@# The native suite is configured before emscripten is installed, so the
	@# VCA's WebAssembly sessions are held to the native ones here as well.
	@sh vca1/tests/wasm_signature.sh $(WASM_BUILD)/vca-signature $(BUILD)/vca1/tests/vca_signature em++ $(NODE) $(CURDIR)

test: test-designer
dist: designer

# The page's speed: a control change re-renders 10 s at 48 kHz and redraws;
# how long its thread is held; its render against the native pxhost, in
# frames per second; and a key's latency to the output buffer.
bench-designer: designer build deps-designer-test $(DESIGNER_NODE)
	@cd tests/designer && $(DESIGNER_TEST_ENV) $(NODE) speed.mjs
	@cd tests/designer && $(DESIGNER_TEST_ENV) $(NODE) latency.mjs
