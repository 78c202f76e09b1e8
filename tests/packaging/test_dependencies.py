"""The package groups of scripts/install-deps.sh, checked against what the
make targets ask for and what CMake really finds.

A packager builds and installs with the build group alone; every other group
serves one purpose (demo, test, windows, bench). The machine running these
tests has every group installed, so a missing package is played by stand-ins
for dpkg-query, apt-get and id on PATH, and a build without the test tree is
configured with GoogleTest and zlib made unfindable.

The build directory and the source directory come from the environment
(SPEED_BUILD_DIR, SPEED_SOURCE_DIR).
"""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

BUILD_DIR = Path(os.environ["SPEED_BUILD_DIR"])
SOURCE_DIR = Path(os.environ["SPEED_SOURCE_DIR"])
INSTALL_DEPS = SOURCE_DIR / "scripts/install-deps.sh"


def run(command, env=None, timeout=120, **kwargs):
    """A make started here must not join the jobserver of the make that runs the tests."""
    environment = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    environment.update(env or {})
    return subprocess.run(command, capture_output=True, timeout=timeout, env=environment, **kwargs)


def group(name: str) -> list[str]:
    result = run([str(INSTALL_DEPS), f"--{name}", "--list"])
    assert result.returncode == 0, result.stderr
    return result.stdout.decode().split()


def packages_behind(cache: Path) -> set[str]:
    """The packages that hold the libraries and package configurations a
    configured tree found: its *_LIBRARY*, pkg-config library and *_DIR
    entries (compilers and tools are left out: alternatives and transitional
    packages stand between their paths and the package named in a group)."""
    found = set()
    for line in cache.read_text().splitlines():
        match = re.match(r"([A-Za-z0-9_]+):(FILEPATH|PATH)=(/.+)$", line)
        if not match or match[1].startswith("CMAKE_"):
            continue
        name, path = match[1], match[3]
        if "_LIBRARY" in name or name.startswith("pkgcfg_lib_"):
            found.add(path)
        elif name.endswith("_DIR"):
            # The package configuration file itself: its directory may be shared.
            package = name[: -len("_DIR")]
            for config in (f"{package}Config.cmake", f"{package.lower()}-config.cmake"):
                if (Path(path) / config).is_file():
                    found.add(str(Path(path) / config))
    answer = run(["dpkg-query", "-S", *sorted(found)])
    owners = set()
    for line in answer.stdout.decode().splitlines():
        packages, _, path = line.rpartition(": ")
        if path in found:
            owners.update(p.strip().split(":")[0] for p in packages.split(","))
    return owners


class MakeTargetsTest(unittest.TestCase):
    def test_each_target_checks_the_groups_it_uses_and_no_other(self):
        cases = [
            ("all", {"build"}),
            ("install", {"build"}),
            ("package", {"build"}),
            ("demo", {"build", "demo"}),
            ("check", {"build", "test"}),
            ("check-trixie", {"build", "releases"}),
            ("check-sid", {"build", "releases"}),
            ("test-sanitize", {"build", "test"}),
            ("fuzz", {"build", "test"}),
            ("windows", {"windows"}),
            ("test-windows", {"windows", "test"}),
            ("portable", {"portable"}),
            ("test-portable", {"portable", "test"}),
            ("bench", {"build", "bench"}),
            ("bench-startup", {"build", "bench", "portable"}),
            ("uninstall", set()),
        ]
        for target, groups in cases:
            with self.subTest(target=target):
                with tempfile.TemporaryDirectory(prefix="speed-deps-") as build:
                    result = run(["make", "-n", "-C", str(SOURCE_DIR), f"BUILD_DIR={build}", target])
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                checked = re.findall(r"scripts/install-deps\.sh --(\w+)", result.stdout.decode())
                self.assertEqual(set(checked), groups)


class MissingPackagesTest(unittest.TestCase):
    """A machine with only the build group installed, seen through stand-ins
    for dpkg-query, dpkg, apt-get and id."""

    def setUp(self):
        self.work = Path(self.enterContext(tempfile.TemporaryDirectory(prefix="speed-deps-")))
        fakes = self.work / "bin"
        fakes.mkdir()
        self.installed = group("build")
        (self.work / "installed").write_text("\n".join(self.installed) + "\n")
        self.apt_log = self.work / "apt-get.log"
        stand_ins = {
            # dpkg-query -W -f='${Status}' NAME
            "dpkg-query": 'for name; do :; done\n'
                          'grep -qxF "$name" "$FAKE_INSTALLED" && printf "install ok installed"\n',
            "apt-get": 'echo "$*" >> "$APT_LOG"\n',
            # An amd64 machine with the foreign architectures listed; an added
            # one goes to the same log as apt's calls, to show their order.
            "dpkg": 'case "$1" in\n'
                    '  --print-architecture) echo amd64 ;;\n'
                    '  --print-foreign-architectures) cat "$FAKE_FOREIGN" ;;\n'
                    '  --add-architecture) echo "dpkg $*" >> "$APT_LOG" ;;\n'
                    '  *) exit 2 ;;\n'
                    'esac\n',
            "id": 'echo "$FAKE_UID"\n',
        }
        for name, body in stand_ins.items():
            (fakes / name).write_text("#!/bin/sh\n" + body)
            (fakes / name).chmod(0o755)
        self.env = {
            "PATH": f"{fakes}:{os.environ['PATH']}",
            "FAKE_INSTALLED": str(self.work / "installed"),
            "APT_LOG": str(self.apt_log),
            "FAKE_FOREIGN": str(self.work / "foreign"),
        }
        (self.work / "foreign").write_text("")

    def make(self, target: str, uid: int):
        return run(["make", "-s", "-C", str(SOURCE_DIR), target], env={**self.env, "FAKE_UID": str(uid)})

    def apt_calls(self) -> list[str]:
        return self.apt_log.read_text().splitlines() if self.apt_log.exists() else []

    def test_the_build_check_passes_without_touching_apt(self):
        for uid in (0, 1000):
            with self.subTest(uid=uid):
                result = self.make("deps-build", uid)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(self.apt_calls(), [])

    def test_a_user_is_told_which_packages_are_missing(self):
        missing = sorted(set(group("test")) - set(self.installed))
        result = self.make("deps-test", 1000)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(
            result.stderr.decode().splitlines()[:2],
            [f"Missing packages: {' '.join(missing)}", "Install them with: sudo scripts/install-deps.sh --test"],
        )
        self.assertEqual(self.apt_calls(), [])

    def test_root_installs_exactly_what_is_missing(self):
        missing = sorted(set(group("demo")) - set(self.installed))
        result = self.make("deps-demo", 0)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(self.apt_calls(), ["update -q", f"install -y -q --no-install-recommends {' '.join(missing)}"])

    def test_root_adds_the_architectures_the_missing_packages_need_before_reading_the_indexes(self):
        cases = [
            # group, foreign architectures dpkg has already, the ones added
            ("portable", [], ["arm64", "armhf"]),
            ("portable", ["arm64"], ["armhf"]),
            ("arm64", ["armhf"], ["arm64"]),
            ("arm64", ["arm64", "armhf"], []),
            ("demo", [], []),
        ]
        for name, foreign, added in cases:
            with self.subTest(group=name, foreign=foreign):
                self.apt_log.unlink(missing_ok=True)
                (self.work / "foreign").write_text("".join(f"{arch}\n" for arch in foreign))
                missing = sorted(set(group(name)) - set(self.installed))
                result = self.make(f"deps-{name}", 0)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(self.apt_calls(), [*(f"dpkg --add-architecture {arch}" for arch in added),
                                                    "update -q",
                                                    f"install -y -q --no-install-recommends {' '.join(missing)}"])


class BuildWithoutTestsTest(unittest.TestCase):
    def test_build_group_covers_a_build_without_the_test_tree(self):
        with tempfile.TemporaryDirectory(prefix="speed-no-tests-") as build:
            # A find_package of either outside the test tree would now fail.
            configure = run(
                ["cmake", "-S", str(SOURCE_DIR), "-B", build, "-DSPEED_BUILD_TESTS=OFF",
                 "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON"],
                timeout=180,
            )
            self.assertEqual(configure.returncode, 0, configure.stdout.decode() + configure.stderr.decode())
            without_tests = packages_behind(Path(build) / "CMakeCache.txt")
        self.assertTrue({"libcurl4-openssl-dev", "libisal-dev", "libssl-dev"} <= without_tests, without_tests)
        self.assertLessEqual(without_tests, set(group("build")))
        # What the test tree adds (GoogleTest, zlib) comes from the test group.
        with_tests = packages_behind(BUILD_DIR / "CMakeCache.txt")
        self.assertTrue({"libgtest-dev", "zlib1g-dev"} <= with_tests, with_tests)
        self.assertLessEqual(with_tests - without_tests, set(group("test")))


if __name__ == "__main__":
    unittest.main()
