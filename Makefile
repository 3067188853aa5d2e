# The two entry points of the README: `make run` and `make test`.
# Everything else here serves them.
CONFIG   ?= config/default.yaml
JOBS     ?= $(shell nproc)
GEN      := -G Ninja
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)
# Every tree treats warnings as errors, the release tree of `make run` too, so that `make run` and
# `make test` share one configured tree and nothing is compiled twice. A tree configured without
# it (before the option existed) is given it before it is built.
werror = grep -qx 'QUORVANE_WERROR:BOOL=ON' $(1)/CMakeCache.txt || cmake -S . -B $(1) -DQUORVANE_WERROR=ON

.PHONY: deps ui-deps release run package test test-release test-asan test-tsan tsan clang lint format-check fuzz fuzz-smoke bench \
  agents-check ui-check docs-check clean

deps:
	@bash scripts/install-deps.sh

# What `make ui-check` needs beyond `make deps`: headless Chromium, a few hundred MB.
ui-deps:
	@bash scripts/install-deps.sh ui

build/release/build.ninja: | deps
	cmake -S . -B build/release $(GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DQUORVANE_WERROR=ON

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_BENCH=OFF \
	  -DQUORVANE_WERROR=ON

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

# The binary alone: the tests and benchmarks of the release tree are left to `make test` and `make bench`.
run: deps build/release/build.ninja
	$(call werror,build/release)
	cmake --build build/release -j $(JOBS) --target quorvane
	./build/release/quorvane --config $(CONFIG)

# A .deb of the release binary, its example configuration and its systemd user unit, in build/release.
package: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target quorvane
	cd build/release && cpack -G DEB

test-release: deps build/release/build.ninja
	$(call werror,build/release)
	cmake --build build/release -j $(JOBS)
	cd build/release && ctest --output-on-failure --timeout 300 -j $(JOBS)

test-asan: deps build/asan/build.ninja
	$(call werror,build/asan)
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure --timeout 600 -j $(JOBS)

test: test-release clang test-asan test-tsan

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TSAN=ON -DQUORVANE_BENCH=OFF \
	  -DQUORVANE_WERROR=ON

# The suite under ThreadSanitizer; the end-to-end tests start the instrumented binary, whose reports
# fail them too.
test-tsan: deps build/tsan/build.ninja
	$(call werror,build/tsan)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure --timeout 600 -j $(JOBS)

tsan: test-tsan

build/clang/build.ninja: | deps
	cmake -S . -B build/clang $(GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DQUORVANE_WERROR=ON \
	  -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF -DQUORVANE_FUZZ=ON

# The binary and the fuzz targets built with clang, whose warnings differ from g++'s; the g++
# trees build and run the tests. (A tree configured before this had tests and no fuzz targets.)
clang: deps build/clang/build.ninja
	grep -qx 'QUORVANE_FUZZ:BOOL=ON' build/clang/CMakeCache.txt || \
	  cmake -S . -B build/clang -DQUORVANE_WERROR=ON -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF -DQUORVANE_FUZZ=ON
	cmake --build build/clang -j $(JOBS)

# Every tracked C++ source as .clang-format has it (clang-format 14); part of CI.
format-check:
	bash scripts/format-check.sh

# clang-tidy (.clang-tidy) over the sources under src/, with the release tree's compile commands;
# any finding fails. It needs the tree configured, not built: about 3 minutes on 2 cores.
lint: deps build/release/build.ninja
	run-clang-tidy-14 -p build/release -quiet -j $(JOBS) 'src/.*\.cpp$$'

build/fuzz/build.ninja: | deps
	cmake -S . -B build/fuzz $(GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DQUORVANE_FUZZ=ON \
	  -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF

fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all

fuzz-smoke: fuzz
	bash scripts/fuzz-smoke.sh build/fuzz 30

bench: release
	bash bench/run.sh

# Outside `make test`: needs the npm registry once, to install the pinned agents (pi, the Codex CLI) under tests/agents.
agents-check: release
	bash tests/agents/run.sh build/release/quorvane

# Outside `make test`: the dashboard in headless Chromium against the release binary after some
# traffic, its numbers checked against /stats and /metrics; the screenshot is left in build/release/ui-check.
ui-check: ui-deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target quorvane
	node tests/ui/dashboard_check.mjs build/release/quorvane build/release/ui-check

# Outside `make test`: the README's commands marked `docs-check` (its quick start among them), run in a
# temporary home against a mock upstream on loopback; needs python3 and curl. A few seconds.
docs-check: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target quorvane
	timeout 600 bash scripts/docs-check.sh

clean:
	rm -rf build
