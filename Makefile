BUILD_DIR ?= build
# CI builds with warnings as errors.
CMAKE_FLAGS ?= $(if $(CI),-DSPEED_WERROR=ON)

.PHONY: all deps deps-windows build test windows test-windows demo bench clean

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

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$$(nproc)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

# speed.exe for 64-bit Windows, cross-built with its libraries from Debian's sources.
windows: deps-windows
	SPEED_WERROR=$(CI) scripts/build-windows.sh

# The integration tests with speed.exe under Wine.
test-windows: windows
	scripts/test-windows.sh

demo: build
	scripts/demo.sh $(BUILD_DIR)/speed

bench: build
	bench/run.sh $(BUILD_DIR)/speed

clean:
	rm -rf $(BUILD_DIR) build-windows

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
