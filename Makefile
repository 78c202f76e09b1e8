BUILD_DIR ?= build
# CI builds with warnings as errors.
CMAKE_FLAGS ?= $(if $(CI),-DSPEED_WERROR=ON)

.PHONY: all deps deps-bench build test demo bench bench-links bench-report clean

all: build

# Installs what is missing when run as root; otherwise names the one command that would.
deps:
	@if ! scripts/install-deps.sh --check >/dev/null 2>&1; then \
	  if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps.sh; \
	  else echo "Some packages are missing. Install them with: sudo scripts/install-deps.sh" >&2; exit 1; fi; \
	fi

deps-bench:
	@if ! scripts/install-deps.sh --check --bench >/dev/null 2>&1; then \
	  if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps.sh --bench; \
	  else echo "Some packages are missing. Install them with: sudo scripts/install-deps.sh --bench" >&2; exit 1; fi; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$$(nproc)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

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
	rm -rf $(BUILD_DIR)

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
