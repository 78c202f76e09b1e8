BUILD_DIR ?= build
# CI builds with warnings as errors.
CMAKE_FLAGS ?= $(if $(CI),-DSPEED_WERROR=ON)

SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
# Seconds each fuzz target runs for: make fuzz, and the short run inside make test.
FUZZ_SECONDS ?= 60
TEST_FUZZ_SECONDS ?= 12
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))

.PHONY: all deps deps-windows deps-bench build test check test-sanitize test-windows fuzz windows demo bench bench-links bench-report clean

all: build

# Installs what is missing when run as root; otherwise names the one command that would.
deps:
	@if ! scripts/install-deps.sh --check >/dev/null 2>&1; then \
	  if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps.sh; \
	  else echo "Some packages are missing. Install them with: sudo scripts/install-deps.sh" >&2; exit 1; fi; \
	fi

deps-windows:
	@if ! scripts/install-deps.sh --windows --check >/dev/null 2>&1; then \
	  if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps.sh --windows; \
	  else echo "Some packages are missing. Install them with: sudo scripts/install-deps.sh --windows" >&2; exit 1; fi; \
	fi

deps-bench:
	@if ! scripts/install-deps.sh --check --bench >/dev/null 2>&1; then \
	  if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps.sh --bench; \
	  else echo "Some packages are missing. Install them with: sudo scripts/install-deps.sh --bench" >&2; exit 1; fi; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$$(nproc)

# Every suite: unit and integration tests, the same under the sanitizers, a
# short run of each fuzz target, and the integration tests of speed.exe under Wine.
test: check test-sanitize
	$(MAKE) fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)
	$(MAKE) test-windows

# The unit and integration suites alone, against the release build.
check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

# Packages built from their upstream tarball alone, without Debian's patches
# (see scripts/build-windows.sh). The archive answers "not found" for the .dsc
# and patch set of this OpenSSL security update, although its signed index
# lists them and the upstream tarball is served; this exact version is
# therefore built from its upstream tarball, by this choice. A later version
# is built with Debian's patches again, or stops the build if the archive
# fails to deliver them too.
SPEED_WINDOWS_UPSTREAM ?= openssl=3.0.22-1~deb12u2
export SPEED_WINDOWS_UPSTREAM

# speed.exe for 64-bit Windows, cross-built with its libraries from Debian's sources.
windows: deps-windows
	SPEED_WERROR=$(CI) scripts/build-windows.sh

# A second build of speed.exe and its zip must give the same bytes; then the
# integration tests with speed.exe under Wine.
test-windows: windows
	SPEED_WERROR=$(CI) scripts/check-windows-reproducible.sh
	scripts/test-windows.sh

# The unit and integration suites once more, against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (the packaging checks and
# the Windows compile checks run no code of ours). Reports go to files, so a
# finding in a run whose output a test does not look at still fails the pass.
# The small quarantine keeps the memory checks of the hostile-server table
# meaningful under ASan.
SANITIZE_REPORTS = $(abspath $(SANITIZE_DIR))/reports
test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPEED_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j$$(nproc)
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	@status=0; \
	ASAN_OPTIONS=log_path=$(SANITIZE_REPORTS)/asan:quarantine_size_mb=16:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=log_path=$(SANITIZE_REPORTS)/ubsan:print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j2 -LE 'packaging|lint' -E '^windows_compile' || status=1; \
	if [ -n "$$(ls -A $(SANITIZE_REPORTS))" ]; then \
	  echo "sanitizer reports:" >&2; cat $(SANITIZE_REPORTS)/* >&2; status=1; \
	fi; \
	exit $$status

# Each libFuzzer target in fuzz/ for FUZZ_SECONDS, starting from its seeds in
# fuzz/corpus/<name>; what it learns goes to $(FUZZ_DIR)/corpus, crashes to
# $(FUZZ_DIR)/artifacts.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSPEED_FUZZ=ON -DSPEED_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j$$(nproc) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	@mkdir -p $(FUZZ_DIR)/artifacts
	@for name in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(FUZZ_DIR)/fuzz/$${name}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$name- \
	    $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name > $(FUZZ_DIR)/$$name.log 2>&1 \
	  || { tail -n 60 $(FUZZ_DIR)/$$name.log; echo "fuzz: $$name found a fault" >&2; exit 1; }; \
	  grep -E '^stat::(number_of_executed_units|new_units_added)' $(FUZZ_DIR)/$$name.log | tr '\n' ' '; echo; \
	done

demo: build
	scripts/demo.sh $(BUILD_DIR)/speed

# Benchmarks report figures and never fail on them. Each run adds its rounds
# to bench/results/*.csv; bench-report turns those into tables and a chart.
bench: build deps-bench
	bench/run.sh $(BUILD_DIR)/speed

# Needs root: network namespaces and tc.
bench-links: build deps-bench
	bench/links.sh $(BUILD_DIR)/speed

bench-report: deps-bench
	bench/report.py bench/results docs/performance.png

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) build-windows

# Install, uninstall and the Debian package. PREFIX and DESTDIR work as usual:
#   make install PREFIX=/usr DESTDIR=/tmp/stage
# uninstall removes what the last install from $(BUILD_DIR) put in place; give it
# the same DESTDIR.
PREFIX ?= /usr/local

.PHONY: install uninstall package

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

uninstall:
	@manifest=$(BUILD_DIR)/install_manifest.txt; \
	if [ ! -f "$$manifest" ]; then echo "uninstall: $$manifest is missing: nothing was installed from $(BUILD_DIR)" >&2; exit 1; fi; \
	sed 's|^|$(DESTDIR)|' "$$manifest" | xargs -r -d '\n' rm -fv --; \
	sed -n 's|^\(.*/doc/speed\)/[^/]*$$|$(DESTDIR)\1|p' "$$manifest" | sort -u | \
	  while read -r dir; do [ ! -d "$$dir" ] || rmdir --ignore-fail-on-non-empty -- "$$dir"; done

package: build
	cmake --build $(BUILD_DIR) --target package
