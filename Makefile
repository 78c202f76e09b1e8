BUILD_DIR ?= build
# CI builds with warnings as errors.
CMAKE_FLAGS ?= $(if $(CI),-DSPEED_WERROR=ON)

SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
# Seconds each fuzz target runs for: make fuzz, the campaign before a
# release, and the short run inside make test. A known fault one byte away
# from a seed of the differential head target (a form feed where a blank
# stands) took minutes to reach: two runs of 300 s from the seeds missed it.
# What a campaign learns is kept in $(FUZZ_DIR)/corpus for the next.
FUZZ_SECONDS ?= 900
TEST_FUZZ_SECONDS ?= 12
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))

ARM64_DIR ?= build-arm64
PORTABLE_DIR ?= build-portable

.PHONY: all deps build test check check-releases test-sanitize test-windows test-arm64 portable test-portable fuzz windows arm64 demo bench bench-pinned bench-links bench-startup bench-report clean

all: build

# Each target checks only the packages of the groups it uses
# (scripts/install-deps.sh): as root it installs what is missing, as another
# user it names what is missing and the command that installs it. When nothing
# is missing apt is not touched, so `fakeroot make install` works after a build.
DEPS_GROUPS = build demo test releases windows bench arm64 portable
.PHONY: $(addprefix deps-,$(DEPS_GROUPS))
$(addprefix deps-,$(DEPS_GROUPS)): deps-%:
	@scripts/install-deps.sh --$*

# Everything that building, testing and the demo need.
deps: deps-build deps-demo deps-test

# A build tree that make configures first leaves the tests out, so that make,
# make install and make package need the build group alone; make check turns
# them on, and the tree keeps them from then on.
CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
TESTS_OFF_IF_NEW = $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-DSPEED_BUILD_TESTS=OFF)

build: deps-build
	$(CONFIGURE) $(TESTS_OFF_IF_NEW)
	cmake --build $(BUILD_DIR) -j$$(nproc)

# Every suite: unit and integration tests, the same built and run in the
# roots of Debian 13 and unstable with the Debian 12 package installed there,
# the collector's suites in a root of Debian 11,
# the same under the sanitizers, a short run of each fuzz target, the
# integration tests of speed.exe under Wine, the unit and integration tests
# of the arm64 build under qemu-user, and those of the static builds for any
# Linux (x86_64 natively, aarch64, armhf and armel under qemu-user).
test: check check-releases test-sanitize
	$(MAKE) fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)
	$(MAKE) test-windows
	$(MAKE) test-arm64
	$(MAKE) test-portable

# The unit and integration suites alone, against the release build.
check: build-tests
	@status=0; ctest --test-dir $(BUILD_DIR) --output-on-failure -j2 || status=1; \
	scripts/ctest-skips.sh $(BUILD_DIR); exit $$status

# The build tree with its tests turned on.
.PHONY: build-tests
build-tests: deps-build deps-test
	$(CONFIGURE) -DSPEED_BUILD_TESTS=ON
	cmake --build $(BUILD_DIR) -j$$(nproc)

# The other Debian releases the package installs on, each in a root of its
# own made by mmdebstrap and cached (scripts/debian-root.sh): the tool built
# there natively with warnings as errors, the unit and integration suites,
# the Debian 12 package of this tree installed and checked, and on unstable
# the differential head target over its corpus (scripts/check-release.sh).
# Needs root. RELEASE_TESTS narrows the suites (a ctest -R pattern).
RELEASES = trixie sid
RELEASE_TESTS ?=
.PHONY: $(addprefix check-,$(RELEASES)) check-bullseye
check-releases: $(addprefix check-,$(RELEASES)) check-bullseye
$(addprefix check-,$(RELEASES)): check-%: package deps-releases
	@version=$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(BUILD_DIR)/CMakeCache.txt); \
	SPEED_RELEASE_TESTS='$(RELEASE_TESTS)' \
	  scripts/check-release.sh $* $(BUILD_DIR)/speed_$${version}_$$(dpkg --print-architecture).deb

# The collector alone under Debian 11's python3 (3.9) and Prometheus's Python
# client, with this tree's binary (scripts/check-release.sh bullseye).
check-bullseye: build-tests deps-releases
	scripts/check-release.sh bullseye $(BUILD_DIR)/speed

# Packages to build from their upstream tarball alone, without Debian's
# patches (see scripts/build-windows.sh), for speed.exe and the static
# builds: none. Every library, OpenSSL included, is Debian's source package
# with its patches; an archive that fails to deliver a patch set stops the
# build, which names this setting.
SPEED_WINDOWS_UPSTREAM ?=
export SPEED_WINDOWS_UPSTREAM

# speed.exe for 64-bit Windows, cross-built with its libraries from Debian's sources.
windows: deps-windows
	SPEED_WERROR=$(CI) scripts/build-windows.sh

# A second build of speed.exe and its zip must give the same bytes; then the
# integration tests with speed.exe under Wine.
test-windows: windows deps-test
	SPEED_WERROR=$(CI) scripts/check-windows-reproducible.sh
	scripts/test-windows.sh

# speed for 64-bit ARM Linux and its Debian package, cross-built with the
# target's libraries from Debian's multiarch.
arm64: deps-arm64
	SPEED_WERROR=$(if $(CI),ON,OFF) SPEED_ARM64_BUILD=$(ARM64_DIR) scripts/build-arm64.sh

# The unit tests and the integration suite of the arm64 build under qemu-user
# (ctest runs the target's programs through the emulator), and its package.
test-arm64: arm64 deps-test
	@status=0; ctest --test-dir $(ARM64_DIR) --output-on-failure -j2 -E '^windows_compile|^lint|^packaging\.dependencies' || status=1; \
	scripts/ctest-skips.sh $(ARM64_DIR); exit $$status

# Static builds for any Linux on x86_64, aarch64, armhf and armel: one binary each
# that loads no shared library, linked with libraries built from Debian's
# sources as for Windows (the same versions and choices), in
# $(PORTABLE_DIR)/speed-VERSION-linux-ARCH.tar.gz, with SHA256SUMS beside them.
PORTABLE_BUILD = SPEED_PORTABLE_BUILD=$(abspath $(PORTABLE_DIR))
portable: deps-portable
	SPEED_WERROR=$(if $(CI),ON,OFF) $(PORTABLE_BUILD) JOBS=$${JOBS:-$$(nproc)} scripts/build-portable.sh

# The same built with each architecture's unit tests, a second build
# compared byte for byte, then the unit and integration suites and the
# checks of the static builds (tests/portable) for each architecture, each
# binary run where no shared library can be loaded. Needs root.
test-portable: deps-portable deps-test
	SPEED_WERROR=$(if $(CI),ON,OFF) $(PORTABLE_BUILD) JOBS=$${JOBS:-$$(nproc)} scripts/build-portable.sh --tests
	$(PORTABLE_BUILD) JOBS=$${JOBS:-$$(nproc)} scripts/check-portable-reproducible.sh
	$(PORTABLE_BUILD) scripts/test-portable.sh

# The unit and integration suites once more, against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (the packaging checks and
# the Windows compile checks run no code of ours). Reports go to files, so a
# finding in a run whose output a test does not look at still fails the pass.
# The small quarantine keeps the memory checks of the hostile-server table
# meaningful under ASan.
SANITIZE_REPORTS = $(abspath $(SANITIZE_DIR))/reports
test-sanitize: deps-build deps-test
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPEED_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j$$(nproc)
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	@status=0; \
	ASAN_OPTIONS=log_path=$(SANITIZE_REPORTS)/asan:quarantine_size_mb=16:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=log_path=$(SANITIZE_REPORTS)/ubsan:print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j2 -LE 'packaging|lint' -E '^windows_compile' || status=1; \
	scripts/ctest-skips.sh $(SANITIZE_DIR); \
	if [ -n "$$(ls -A $(SANITIZE_REPORTS))" ]; then \
	  echo "sanitizer reports:" >&2; cat $(SANITIZE_REPORTS)/* >&2; status=1; \
	fi; \
	exit $$status

# Each libFuzzer target in fuzz/ for FUZZ_SECONDS, starting from its seeds in
# fuzz/corpus/<name>; what it learns goes to $(FUZZ_DIR)/corpus, crashes to
# $(FUZZ_DIR)/artifacts.
fuzz: deps-build deps-test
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

# Builds the tool alone, quietly: the build's output goes to a log that is
# shown only when the build fails.
DEMO_LOG = $(BUILD_DIR)/demo-build.log
demo: deps-build deps-demo
	@mkdir -p $(BUILD_DIR)
	@echo "Building $(BUILD_DIR)/speed..."
	@{ $(CONFIGURE) $(TESTS_OFF_IF_NEW) && cmake --build $(BUILD_DIR) -j$$(nproc) --target speed; } > $(DEMO_LOG) 2>&1 \
	  || { cat $(DEMO_LOG); echo "demo: the build failed; its output is above and in $(DEMO_LOG)" >&2; exit 1; }
	@scripts/demo.sh $(BUILD_DIR)/speed

# Benchmarks report figures and never fail on them. Each run adds its rounds
# to bench/results/*.csv; bench-report turns those into tables and a chart.
bench: build deps-bench
	bench/run.sh $(BUILD_DIR)/speed

# Plain HTTP and HTTPS with nginx and the client pinned to a core each: CPU
# per GiB of the package build and the static build against a bare recv()
# loop and curl, and their recvfrom and poll calls as the kernel counts
# them (root). BENCH_BASELINE=path/to/other/speed adds another build.
bench-pinned: build portable deps-bench
	BENCH_STATIC=$(PORTABLE_DIR)/x86_64/speed bench/pinned.sh $(BUILD_DIR)/speed

# Needs root: network namespaces and tc.
bench-links: build deps-bench
	bench/links.sh $(BUILD_DIR)/speed

# Start-up: whole runs of a 1-byte download, the package's binary beside the
# static one and curl.
bench-startup: build portable deps-bench
	bench/startup.sh $(BUILD_DIR)/speed $(PORTABLE_DIR)/x86_64/speed

bench-report: deps-bench
	bench/report.py bench/results docs/performance.png

# make install keeps its record and the copies of the files it replaced
# beside the installed files, out of reach of make clean. An older make
# install kept them in the build tree, the only copies among them: make clean
# leaves such a tree alone until make uninstall (or the next make install to
# the same place, which moves them beside the files) has taken them.
OLD_INSTALL_RECORD = $(BUILD_DIR)/install_record.txt
OLD_INSTALL_COPIES = $(wildcard $(BUILD_DIR)/install_saved $(BUILD_DIR)/install_left)
clean:
	@if [ -f "$(OLD_INSTALL_RECORD)" ]; then \
	  echo "make clean: $(OLD_INSTALL_RECORD) is the record of an earlier make install, which only make uninstall" >&2; \
	  echo "undoes, with the only copies of the files it replaced; nothing removed. Run first:" >&2; \
	  echo "  make uninstall BUILD_DIR=$(BUILD_DIR) PREFIX=$$(sed -n 's/^prefix //p' "$(OLD_INSTALL_RECORD)") DESTDIR=$$(sed -n 's/^destdir //p' "$(OLD_INSTALL_RECORD)")" >&2; \
	  exit 1; \
	elif [ -n "$(OLD_INSTALL_COPIES)" ]; then \
	  echo "make clean: $(OLD_INSTALL_COPIES) holds the only copies of files that an earlier make install replaced;" >&2; \
	  echo "nothing removed. Move them out of $(BUILD_DIR) first." >&2; \
	  exit 1; \
	fi
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) build-windows $(ARM64_DIR) $(PORTABLE_DIR) build-releases

# Install, uninstall and the Debian package. PREFIX and DESTDIR work as usual:
#   make install PREFIX=/usr DESTDIR=/tmp/stage
# but PREFIX=/ is refused. install records PREFIX, DESTDIR, the files it
# installed with their SHA-256 and the directories it created in
# DESTDIR/PREFIX/lib/speed/make-install/record.txt, and copies each file it
# replaces to make-install/saved there. uninstall, which needs no build
# tree, refuses a PREFIX or DESTDIR other than those, removes the recorded
# files that still hold what was installed or puts back the files they
# replaced, keeps any file a Debian package owns under any of its names, and
# removes the directories the installs created once they are empty
# (scripts/install.sh).
PREFIX ?= /usr/local

.PHONY: install uninstall package

install: build
	@scripts/install.sh install "$(BUILD_DIR)" "$(PREFIX)" "$(DESTDIR)"

uninstall:
	@scripts/install.sh uninstall "$(BUILD_DIR)" "$(PREFIX)" "$(DESTDIR)"

package: build
	cmake --build $(BUILD_DIR) --target package
