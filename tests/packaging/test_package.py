"""The Debian package and `make install`, checked from the outside.

The package is built once with cpack into a temporary directory, unpacked with
dpkg-deb, and compared with what `make install` lays out; lintian judges it,
and the unpacked binary and manual page are run.

The build directory, the source directory, the version and cpack's path come
from the environment (SPEED_BUILD_DIR, SPEED_SOURCE_DIR, SPEED_VERSION,
SPEED_CPACK). A cross-build names its package's architecture in
SPEED_PACKAGE_ARCHITECTURE (else it is this machine's), and the program that
runs its binaries in SPEED_LAUNCHER.

InstalledPackageTest checks a package that is installed on this machine,
the way a user of another release has it (scripts/check-release.sh runs it in
the root of each release): SPEED_INSTALLED_PACKAGE names the .deb that was
installed, SPEED_VERSION its version. It needs no build tree.

UninstallTest installs into staging trees. InstallBesideThePackageTest needs
root: it installs the package with dpkg and runs `make install` and `make
uninstall` beside it on this machine's own system, in a throwaway overlay of /
(RootOverlay), so that the real /usr is never touched.
"""

import contextlib
import gzip
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))
import harness  # noqa: E402
from test_download import HELP_TEXT  # noqa: E402

BUILD_DIR = Path(os.environ.get("SPEED_BUILD_DIR", "build"))
SOURCE_DIR = Path(os.environ.get("SPEED_SOURCE_DIR", Path(__file__).resolve().parents[2]))
VERSION = os.environ["SPEED_VERSION"]
CPACK = os.environ.get("SPEED_CPACK", "cpack")
INSTALLED_PACKAGE = os.environ.get("SPEED_INSTALLED_PACKAGE")

ARCHITECTURE = os.environ.get("SPEED_PACKAGE_ARCHITECTURE") or subprocess.run(
    ["dpkg", "--print-architecture"], capture_output=True, check=True, text=True
).stdout.strip()
PACKAGE_NAME = f"speed_{VERSION}_{ARCHITECTURE}.deb"
MANUAL_PAGE = "usr/share/man/man1/speed.1.gz"

# Every file the tool installs, relative to the prefix; nothing else may appear.
INSTALLED_FILES = {
    "bin/speed",
    "share/man/man1/speed.1.gz",
    "share/doc/speed/README.md",
    "share/doc/speed/LICENSE",
    "share/doc/speed/copyright",
    "share/doc/speed/changelog.gz",
    "share/bash-completion/completions/speed",
    "lib/speed/speed-textfile",
    "lib/systemd/system/speed-textfile@.service",
    "lib/systemd/system/speed-textfile@.timer",
    "share/man/man8/speed-textfile.8.gz",
    "share/doc/speed/examples/speed-alerts.rules.yml",
}
# The README's pages, which it links to: every page and picture of docs/.
INSTALLED_FILES |= {
    f"share/doc/speed/docs/{page.name}"
    for pattern in ("*.md", "*.png") for page in (SOURCE_DIR / "docs").glob(pattern)
}
# The service and the collector's manual page name the script, the binary and
# the documents under the prefix they were installed with: the package's
# /usr, or the prefix of `make install`.
UNIT_WITH_PATHS = "lib/systemd/system/speed-textfile@.service"
MANUAL_WITH_PATHS = "share/man/man8/speed-textfile.8.gz"


def clean_environment() -> dict[str, str]:
    """The environment, less what would make a make or cpack started here join
    the jobserver of the `make test` that started the tests."""
    return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}


def run(command, timeout=120, **kwargs):
    env = clean_environment()
    env.update(kwargs.pop("env", {}))
    return subprocess.run(command, capture_output=True, timeout=timeout, env=env, **kwargs)


def run_checked(command, **kwargs):
    result = run(command, **kwargs)
    if result.returncode != 0:
        raise AssertionError(
            f"{' '.join(map(str, command))} exited with {result.returncode}\n"
            f"stdout:\n{result.stdout.decode(errors='replace')}\n"
            f"stderr:\n{result.stderr.decode(errors='replace')}"
        )
    return result


def tree_entries(root: Path) -> dict[str, str]:
    """Relative path -> kind and mode of everything under root."""
    entries = {}
    for path in sorted(root.rglob("*")):
        kind = "link" if path.is_symlink() else "dir" if path.is_dir() else "file"
        entries[str(path.relative_to(root))] = f"{kind} {path.lstat().st_mode & 0o7777:o}"
    return entries


def dpkg_installed_size(root: Path) -> int:
    """Installed-Size as dpkg-gencontrol counts it: each file's size rounded up
    to whole KiB, 1 KiB for every directory, the top one included."""
    kibibytes = 1
    for path in root.rglob("*"):
        if path.is_symlink() or path.is_file():
            kibibytes += -(-path.lstat().st_size // 1024)
        else:
            kibibytes += 1
    return kibibytes


# What `make install` keeps beside the files it installs, under the prefix:
# its record and the copies of the files it replaced.
INSTALL_STATE = "lib/speed/make-install"
# CMake's manifest, and where an older `make install` kept its record and
# copies: in the build tree.
INSTALL_RECORD = ("install_manifest.txt", "install_record.txt", "install_saved", "install_left")


@contextlib.contextmanager
def keeping_the_install_record():
    """A real install's record from an older `make install` is what `make
    uninstall` reads, with the files it saved to put back, and the manifest
    is CMake's: the tests' own installs start without them and leave them as
    they found them."""
    with tempfile.TemporaryDirectory(prefix="speed-record-", dir=BUILD_DIR) as aside:
        for name in INSTALL_RECORD:
            if os.path.lexists(BUILD_DIR / name):
                (BUILD_DIR / name).rename(Path(aside) / name)
        try:
            yield
        finally:
            for name in INSTALL_RECORD:
                path = BUILD_DIR / name
                if path.is_dir() and not path.is_symlink():
                    shutil.rmtree(path)
                elif os.path.lexists(path):
                    path.unlink()
                if os.path.lexists(Path(aside) / name):
                    (Path(aside) / name).rename(path)


def make_command(*arguments: str) -> list[str]:
    """make in the source tree against the build tree, without building again."""
    return ["make", "-C", str(SOURCE_DIR), "--no-print-directory", "-o", "build",
            f"BUILD_DIR={BUILD_DIR}", *arguments]


class PackageChecks:
    """What holds for the package wherever it is: `package` is the .deb,
    `unpacked` its files as dpkg-deb unpacks them, and `files` the tree whose
    usr/ the checks of the binary, manual page and copyright read (the
    unpacked tree, or / for an installed package)."""

    package: Path
    unpacked: Path
    files: Path

    @classmethod
    def unpack(cls, package: Path) -> None:
        """Unpacks the package into cls.workspace, which the caller made."""
        cls.package = package
        cls.unpacked = Path(cls.workspace.name) / "unpacked"
        run_checked(["dpkg-deb", "-x", str(cls.package), str(cls.unpacked)])

    @classmethod
    def tearDownClass(cls):
        cls.workspace.cleanup()

    def field(self, name: str) -> str:
        return run_checked(["dpkg-deb", "-f", str(self.package), name]).stdout.decode().strip()

    def test_package_name_and_control_fields(self):
        self.assertTrue(self.package.is_file(), f"cpack did not write {PACKAGE_NAME}")
        for name, expected in [
            ("Package", "speed"),
            ("Version", VERSION),
            ("Architecture", ARCHITECTURE),
            ("Section", "net"),
            ("Priority", "optional"),
            # The built-in test files are fetched over HTTPS.
            ("Recommends", "ca-certificates"),
            # The collector writes for the node exporter's textfile directory,
            # with Prometheus's Python client; the completion needs its
            # framework. All optional.
            ("Suggests", "prometheus-node-exporter, python3, python3-prometheus-client, bash-completion"),
            ("Installed-Size", str(dpkg_installed_size(self.unpacked))),
        ]:
            with self.subTest(field=name):
                self.assertEqual(self.field(name), expected)
        # dpkg-shlibdeps derives these from the binary; a hand-written or empty
        # list would miss the libraries the tool is built on. Built on Debian
        # 13 or later, the libraries carry the names of the 64-bit time_t
        # transition (libcurl4t64, libssl3t64).
        depends = self.field("Depends")
        for library in ("libc6", "libcurl4", "libssl3", "libisal2", "libstdc++6"):
            with self.subTest(dependency=library):
                self.assertRegex(depends, rf"(^|, ){re.escape(library)}(t64)? \(>= [^)]+\)")
        description = self.field("Description").splitlines()
        self.assertEqual(description[0], "measure how fast a network link downloads")
        self.assertGreater(len(description), 2, "the description has no long part")

    def test_lintian_reports_no_errors_or_warnings(self):
        result = run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", str(self.package)])
        self.assertEqual(result.returncode, 0, "lintian:\n" + result.stdout.decode(errors="replace"))

    def test_binary_prints_the_help_text(self):
        result = run([*harness.speed_launcher(), str(self.files / "usr/bin/speed"), "-help"], timeout=30)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, HELP_TEXT, b""))

    def test_binary_names_the_package_version_as_user_agent(self):
        with mock.patch.dict(os.environ, {"SPEED_BINARY": str(self.files / "usr/bin/speed")}):
            self.assertEqual(harness.user_agent(), f"speed/{VERSION}")

    def test_manual_page_renders_without_warnings(self):
        page = gzip.decompress((self.files / MANUAL_PAGE).read_bytes())
        lint = run(["groff", "-man", "-ww", "-z"], input=page, timeout=30)
        self.assertEqual((lint.returncode, lint.stderr.decode()), (0, ""))
        text = run_checked(["groff", "-man", "-Tutf8", "-P-cbou"], input=page, timeout=30).stdout.decode()
        # The version in the footer is the one CMake builds with.
        self.assertRegex(text, rf"\nspeed {VERSION.replace('.', '[.]')} +\S+ +SPEED\(1\)\n")
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "EXIT STATUS",
                        "ENVIRONMENT", "EXAMPLES", "SEE ALSO"):
            with self.subTest(heading=heading):
                self.assertRegex(text, rf"\n{heading}\n")

    def test_the_readme_links_lead_to_installed_pages(self):
        check = run([sys.executable, str(SOURCE_DIR / "scripts/check-doc-links.py"),
                     str(self.files / "usr/share/doc/speed")])
        self.assertEqual((check.returncode, check.stderr.decode()), (0, ""))

    def test_collector_manual_page_renders_and_names_the_installed_paths(self):
        page = gzip.decompress((self.files / "usr" / MANUAL_WITH_PATHS).read_bytes())
        lint = run(["groff", "-man", "-ww", "-z"], input=page, timeout=30)
        self.assertEqual((lint.returncode, lint.stderr.decode()), (0, ""))
        text = run_checked(["groff", "-man", "-Tutf8", "-P-cbou"], input=page, timeout=30).stdout.decode()
        self.assertRegex(text, rf"\nspeed {VERSION.replace('.', '[.]')} +\S+ +SPEED-TEXTFILE\(8\)\n")
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "METRICS", "EXIT STATUS", "SEE ALSO"):
            with self.subTest(heading=heading):
                self.assertRegex(text, rf"\n{heading}\n")
        # Lines long enough that no path is broken.
        unbroken = run_checked(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=1000n", "-rHY=0"], input=page,
                               timeout=30).stdout.decode()
        for path in ("/usr/lib/speed/speed-textfile", "/usr/bin/speed", "/usr/share/doc/speed/docs/fleet.md",
                     "/usr/share/doc/speed/examples/speed-alerts.rules.yml"):
            with self.subTest(path=path):
                self.assertIn(path, unbroken)

    def test_copyright_file_is_machine_readable(self):
        copyright_text = (self.files / "usr/share/doc/speed/copyright").read_text()
        header = copyright_text.split("\n\n")[0]
        self.assertIn("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", header)
        self.assertIn("\nFiles: *\nCopyright: ", copyright_text)
        self.assertIn("\nLicense: Expat\n Permission is hereby granted", copyright_text)
        # Continuation lines only: a paragraph break inside the licence is " .".
        licence = copyright_text.split("\nLicense: Expat\n", 1)[1]
        for line in licence.splitlines():
            with self.subTest(line=line):
                self.assertTrue(line.startswith(" ") and line.strip() != "", line)


class PackageTest(PackageChecks, unittest.TestCase):
    """The package cpack builds from this build tree, unpacked."""

    @classmethod
    def setUpClass(cls):
        cls.workspace = tempfile.TemporaryDirectory(prefix="speed-package-")
        out = Path(cls.workspace.name) / "out"
        run_checked([CPACK, "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)])
        cls.unpack(out / PACKAGE_NAME)
        cls.files = cls.unpacked

    def test_make_install_lays_out_the_files_of_the_package(self):
        package_files = tree_entries(self.unpacked / "usr")
        with keeping_the_install_record():
            for prefix_args, prefix in [(["PREFIX=/usr"], "usr"), ([], "usr/local")]:
                with self.subTest(prefix=prefix), tempfile.TemporaryDirectory(prefix="speed-install-") as stage:
                    make = make_command(f"DESTDIR={stage}", *prefix_args)
                    run_checked([*make, "install"])
                    installed = Path(stage) / prefix
                    # Beside the files, the install's record.
                    self.assertTrue((installed / INSTALL_STATE / "record.txt").is_file())
                    self.assertEqual({path: kind for path, kind in tree_entries(installed).items()
                                      if not path.startswith(INSTALL_STATE)}, package_files)
                    files = {p for p, kind in package_files.items() if not kind.startswith("dir")}
                    self.assertEqual(files, INSTALLED_FILES)
                    # The package's binary is stripped; everything else is the same
                    # bytes, but for the prefix the service names.
                    for relative in sorted(INSTALLED_FILES - {"bin/speed"}):
                        expected = (self.unpacked / "usr" / relative).read_bytes()
                        actual = (installed / relative).read_bytes()
                        if relative == UNIT_WITH_PATHS:
                            self.assertIn(b"=/usr/lib/speed/speed-textfile ", expected)
                            expected = expected.replace(b"/usr/", f"/{prefix}/".encode())
                        if relative == MANUAL_WITH_PATHS:
                            expected = gzip.decompress(expected)
                            self.assertIn(b"/usr/lib/speed/speed-textfile", expected)
                            expected = expected.replace(b"/usr/", f"/{prefix}/".encode())
                            actual = gzip.decompress(actual)
                        self.assertEqual(actual, expected, relative)
                    result = run([*harness.speed_launcher(), str(installed / "bin/speed"), "-help"], timeout=30)
                    self.assertEqual((result.returncode, result.stdout), (0, HELP_TEXT))

                    # Every directory below the stage was made by the install.
                    run_checked([*make, "uninstall"])
                    self.assertEqual(tree_entries(Path(stage)), {})


class InstalledPackageTest(PackageChecks, unittest.TestCase):
    """The package as dpkg installed it on this machine: the same checks as
    for the unpacked package, run on the installed files, and dpkg's own
    record of them."""

    @classmethod
    def setUpClass(cls):
        if not INSTALLED_PACKAGE:
            raise unittest.SkipTest("no installed package named (SPEED_INSTALLED_PACKAGE)")
        cls.workspace = tempfile.TemporaryDirectory(prefix="speed-package-")
        cls.unpack(Path(INSTALLED_PACKAGE))
        cls.files = Path("/")

    def test_dpkg_holds_the_package_with_its_files_intact(self):
        status = run_checked(["dpkg-query", "-W", "-f", "${Status} ${Version}", "speed"]).stdout.decode()
        self.assertEqual(status, f"install ok installed {VERSION}")
        # dpkg --verify compares every installed file with the package's checksums.
        verify = run(["dpkg", "--verify", "speed"])
        self.assertEqual((verify.returncode, verify.stdout.decode()), (0, ""))
        listed = run_checked(["dpkg-query", "-L", "speed"]).stdout.decode().splitlines()
        files = {path for path in listed if not Path(path).is_dir() or Path(path).is_symlink()}
        self.assertEqual(files, {f"/usr/{path}" for path in INSTALLED_FILES})

    def test_installed_binary_finds_every_library(self):
        libraries = run_checked(["ldd", "/usr/bin/speed"]).stdout.decode()
        self.assertNotIn("not found", libraries)
        self.assertRegex(libraries, r"libcurl\.so\.4 => /")


LIFECYCLE = r"""
set -e
state() {
    echo "== $1"
    dpkg-query -W -f '${Status}\n' speed 2>/dev/null || echo "unknown"
    for place in /var/lib/prometheus/node-exporter /etc/speed /etc/systemd/system/timers.target.wants; do
        ls -A "$place" 2>/dev/null | sed "s|^|$place/|"
    done
}
dpkg -i /tmp/speed.deb >/dev/null
state installed
mkdir -p /var/lib/prometheus/node-exporter /etc/speed /etc/systemd/system/timers.target.wants
echo "URL='http://127.0.0.1:9/x'" > /etc/speed/mirror.conf
ln -s /usr/lib/systemd/system/speed-textfile@.timer /etc/systemd/system/timers.target.wants/speed-textfile@mirror.timer
# The installed collector, by hand as the unit runs it and without a name;
# another collector's file, and a temporary file a stopped run left.
URL='http://127.0.0.1:9/x' /usr/lib/speed/speed-textfile --name mirror >/dev/null
/usr/lib/speed/speed-textfile http://127.0.0.1:9/y >/dev/null
touch /var/lib/prometheus/node-exporter/other.prom /var/lib/prometheus/node-exporter/.speed-textfile.abc
state measured
dpkg -r speed >/dev/null
state removed
dpkg -i /tmp/speed.deb >/dev/null
URL='http://127.0.0.1:9/x' /usr/lib/speed/speed-textfile --name mirror >/dev/null
dpkg -P speed >/dev/null
state purged
"""


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root (mount namespaces, chroot)")
@unittest.skipUnless(ARCHITECTURE == subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                    text=True).stdout.strip(),
                     "a package for another architecture does not install on this machine")
class PackageLifecycleTest(unittest.TestCase):
    """dpkg installs, removes and purges the package in a root that is this
    machine's own / under an overlay in a private mount namespace: dpkg finds
    the libraries the package depends on, and nothing it does reaches the
    machine. The maintainer scripts run as dpkg runs them, chrooted."""

    def test_remove_and_purge_take_the_collectors_files_and_keep_the_administrators(self):
        with tempfile.TemporaryDirectory(prefix="speed-lifecycle-") as work:
            work = Path(work)
            run_checked([CPACK, "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(work / "out")])
            root = work / "root"
            setup = (f'mount -t tmpfs tmpfs "{work}/layers" && mkdir "{work}/layers/upper" "{work}/layers/work" && '
                     f'mount -t overlay overlay -o lowerdir=/,upperdir="{work}/layers/upper",'
                     f'workdir="{work}/layers/work" "{root}" && '
                     # No service manager of the machine's is reached from inside.
                     f'mount -t tmpfs tmpfs "{root}/run" && mount -t tmpfs tmpfs "{root}/tmp" && '
                     f'mount -t proc proc "{root}/proc" && '
                     f'cp "{work}/out/{PACKAGE_NAME}" "{root}/tmp/speed.deb" && '
                     f'exec chroot "{root}" /bin/sh -c "$0"')
            (work / "layers").mkdir()
            root.mkdir()
            if run(["dpkg-query", "-W", "speed"]).returncode == 0:
                self.skipTest("a speed package is installed on this machine")
            refusal = run(["unshare", "--mount", "--fork", "sh", "-c",
                           f'mount -t tmpfs tmpfs "{work}/layers" && mkdir "{work}/layers/u" "{work}/layers/w" && '
                           f'mount -t overlay overlay -o lowerdir=/,upperdir="{work}/layers/u",'
                           f'workdir="{work}/layers/w" "{root}"'], timeout=30)
            if refusal.returncode != 0:
                self.skipTest(f"no overlay of / in a mount namespace: {refusal.stderr.decode(errors='replace')}")
            result = run(["unshare", "--mount", "--fork", "sh", "-c", setup, LIFECYCLE], timeout=120,
                         env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
            self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())
        states = {}
        for section in result.stdout.decode().split("== ")[1:]:
            name, status, *paths = section.strip().split("\n")
            # The machine's own timers are no concern here.
            states[name] = [status, *(p for p in paths if "timers.target.wants" not in p or "speed" in p)]
        textfiles = "/var/lib/prometheus/node-exporter"
        wants = "/etc/systemd/system/timers.target.wants/speed-textfile@mirror.timer"
        self.assertEqual(states["installed"][0], "install ok installed")
        measured = set(states["measured"][1:])
        self.assertIn(f"{textfiles}/speed@mirror.prom", measured)
        self.assertTrue(any(re.fullmatch(rf"{textfiles}/speed-127\.0\.0\.1_9-[0-9a-f]{{12}}\.prom", path)
                            for path in measured), measured)
        # Removed: the collector's files are gone, the administrator's
        # configuration, the timer's link and another collector's file stay.
        self.assertEqual(set(states["removed"][1:]),
                         {f"{textfiles}/other.prom", "/etc/speed/mirror.conf", wants})
        # Purged: the link to the unit that is gone goes too.
        self.assertEqual(states["purged"][0], "unknown")
        self.assertEqual(set(states["purged"][1:]), {f"{textfiles}/other.prom", "/etc/speed/mirror.conf"})


class UninstallTest(unittest.TestCase):
    """`make uninstall` undoes what `make install` did and nothing else: only
    for the same PREFIX and DESTDIR, only files that still hold what was
    installed, putting back what stood there before, never removing a file a
    Debian package owns, and of the directories only those the installs
    created."""

    def setUp(self):
        self.enterContext(keeping_the_install_record())
        self.stage = Path(self.enterContext(tempfile.TemporaryDirectory(prefix="speed-uninstall-")))

    def install(self, destdir: Path, prefix: str = "/usr") -> None:
        run_checked(make_command(f"DESTDIR={destdir}", f"PREFIX={prefix}", "install"))

    def uninstall(self, destdir: Path, prefix: str = "/usr", env: dict | None = None):
        return run(make_command(f"DESTDIR={destdir}", f"PREFIX={prefix}", "uninstall"), env=env or {})

    def test_removes_the_files_and_only_the_directories_it_created(self):
        # Directories that were there before, empty or not, stay. A second
        # install finds the first one's directories there, and they are still
        # the install's.
        for installs in (1, 2):
            with self.subTest(installs=installs):
                stage = self.stage / f"installed-{installs}"
                (stage / "usr/share/man").mkdir(parents=True)
                (stage / "usr/share/doc/other").mkdir(parents=True)
                for _ in range(installs):
                    self.install(stage)
                result = self.uninstall(stage)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(tree_entries(stage), {
                    "usr": "dir 755", "usr/share": "dir 755", "usr/share/man": "dir 755",
                    "usr/share/doc": "dir 755", "usr/share/doc/other": "dir 755",
                })
                # The record went with the files: a second uninstall has nothing to do.
                again = self.uninstall(stage)
                self.assertNotEqual(again.returncode, 0)
                self.assertIn(b"nothing to uninstall", again.stderr)

    def test_puts_back_what_stood_there_and_keeps_what_changed_since(self):
        # Another program's binary, manual page and a link where the
        # completion goes stand there before the install; the README and the
        # manual page are edited after it. A second install finds its own
        # files there and must still put back the first one's finds.
        for installs in (1, 2):
            with self.subTest(installs=installs):
                stage = self.stage / f"installed-{installs}"
                binary = stage / "usr/bin/speed"
                completion = stage / "usr/share/bash-completion/completions/speed"
                manual = stage / "usr/share/man/man1/speed.1.gz"
                readme = stage / "usr/share/doc/speed/README.md"
                binary.parent.mkdir(parents=True)
                binary.write_bytes(b"another program's speed\n")
                binary.chmod(0o750)
                completion.parent.mkdir(parents=True)
                completion.symlink_to("../../other/completion")
                manual.parent.mkdir(parents=True)
                manual.write_bytes(b"another program's manual\n")
                before = tree_entries(stage)
                for _ in range(installs):
                    self.install(stage)
                self.assertNotIn(b"another program's", binary.read_bytes())
                self.assertFalse(completion.is_symlink())
                readme.write_text("edited after make install\n")
                manual.write_bytes(b"edited after make install\n")

                result = self.uninstall(stage)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(binary.read_bytes(), b"another program's speed\n")
                self.assertEqual(os.readlink(completion), "../../other/completion")
                self.assertEqual(readme.read_text(), "edited after make install\n")
                self.assertEqual(manual.read_bytes(), b"edited after make install\n")
                self.assertIn(f"restored {binary}: the file that was there before make install\n",
                              result.stdout.decode())
                for changed in (readme, manual):
                    self.assertIn(f"kept {changed}: it changed since make install put it there\n",
                                  result.stderr.decode())
                # The manual page it had replaced is nobody's to put back now,
                # and the only copy: it stays beside the record, and says where.
                left = re.search(rf"^left (\S+): the file make install replaced at {re.escape(str(manual))}$",
                                 result.stderr.decode(), re.MULTILINE)
                self.assertIsNotNone(left, result.stderr.decode())
                self.assertEqual(Path(left[1]).read_bytes(), b"another program's manual\n")
                state = stage / "usr" / INSTALL_STATE
                self.assertTrue(Path(left[1]).is_relative_to(state / "left"))
                self.assertEqual([p for p, kind in tree_entries(stage / "usr/lib").items() if kind.startswith("file")],
                                 [str(Path(left[1]).relative_to(stage / "usr/lib"))])
                shutil.rmtree(stage / "usr/lib")
                self.assertEqual(tree_entries(stage), before | {
                    "usr/share/doc": "dir 755", "usr/share/doc/speed": "dir 755",
                    "usr/share/doc/speed/README.md": "file 644",
                })

    def test_an_install_stopped_half_way_is_undone_after_the_next(self):
        # A file where the README's directory goes stops cmake --install
        # after the binary and before the completion, as a lack of permission
        # or space would; another program's files stand at both their paths.
        binary = self.stage / "usr/bin/speed"
        completion = self.stage / "usr/share/bash-completion/completions/speed"
        binary.parent.mkdir(parents=True)
        binary.write_text("another program's speed\n")
        completion.parent.mkdir(parents=True)
        completion.write_text("another program's completion\n")
        before = tree_entries(self.stage)
        (self.stage / "usr/share/doc").write_text("in the way\n")
        stopped = run(make_command(f"DESTDIR={self.stage}", "PREFIX=/usr", "install"))
        self.assertNotEqual(stopped.returncode, 0)
        self.assertNotIn("another program's", binary.read_text(errors="replace"))
        self.assertEqual(completion.read_text(), "another program's completion\n")

        (self.stage / "usr/share/doc").unlink()
        self.install(self.stage)
        result = self.uninstall(self.stage)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(tree_entries(self.stage), before)
        self.assertEqual(binary.read_text(), "another program's speed\n")
        self.assertEqual(completion.read_text(), "another program's completion\n")

    def test_installs_to_two_places_are_undone_each_on_its_own(self):
        # Each place keeps its own record: an install elsewhere loses nothing
        # of the first one's way back.
        first, second = self.stage / "first", self.stage / "second"
        binary = first / "usr/bin/speed"
        binary.parent.mkdir(parents=True)
        binary.write_text("another program's\n")
        before = tree_entries(first)
        self.install(first)
        self.install(second)
        for place in (first, second):
            result = self.uninstall(place)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(binary.read_text(), "another program's\n")
        self.assertEqual(tree_entries(first), before)
        self.assertEqual(tree_entries(second), {})

    def test_make_clean_leaves_the_way_back(self):
        # A throwaway build tree of its own, with the binary under test, for
        # make clean to remove; every other directory make clean names lies
        # in the workspace too.
        workspace = self.stage / "workspace"
        build = workspace / "build"

        def configure():
            run_checked(["cmake", "-S", str(SOURCE_DIR), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                         "-DSPEED_BUILD_TESTS=OFF"])
            run_checked(["cmake", "--build", str(build), "--target", "speed_documents"])
            shutil.copy2(os.environ["SPEED_BINARY"], build / "speed")

        def make(*arguments: str):
            return run(["make", "-C", str(SOURCE_DIR), "--no-print-directory", "-o", "build", f"BUILD_DIR={build}",
                        "PREFIX=/usr/local", f"DESTDIR={stage}", *arguments])

        def clean():
            return run(["make", "-f", str(SOURCE_DIR / "Makefile"), "-C", str(workspace), "--no-print-directory",
                        "BUILD_DIR=build", "clean"])

        stage = self.stage / "installed"
        readme = stage / "usr/local/share/doc/speed/README.md"
        readme.parent.mkdir(parents=True)
        readme.write_text("the user's own\n")
        before = tree_entries(stage)
        state = stage / "usr/local" / INSTALL_STATE

        def as_an_older_install_kept_it():
            (state / "record.txt").rename(build / "install_record.txt")
            (state / "saved").rename(build / "install_saved")
            state.rmdir()

        for older, mend in [(False, None), (True, "uninstall"), (True, "install")]:
            with self.subTest(older_record=older, mend=mend):
                configure()
                run_checked(make("install").args)
                self.assertNotEqual(readme.read_text(), "the user's own\n")
                if older:
                    # The record and the copy an older make install kept in
                    # the build tree: make clean leaves them to make uninstall.
                    as_an_older_install_kept_it()
                    refused = clean()
                    self.assertNotEqual(refused.returncode, 0)
                    self.assertIn("nothing removed", refused.stderr.decode())
                    self.assertIn(f"make uninstall BUILD_DIR=build PREFIX=/usr/local DESTDIR={stage}\n",
                                  refused.stderr.decode())
                    self.assertTrue((build / "install_saved").is_dir())
                    # The next install to the same place moves them beside the files.
                    mended = make(mend)
                    self.assertEqual(mended.returncode, 0, mended.stderr.decode())
                    self.assertFalse(os.path.lexists(build / "install_record.txt"))
                    self.assertFalse(os.path.lexists(build / "install_saved"))
                    if mend == "uninstall":
                        self.assertEqual(tree_entries(stage), before)
                        configure()
                        run_checked(make("install").args)
                    else:
                        self.assertIn(f"moved the record of the earlier make install from {build} to {state}\n",
                                      mended.stdout.decode())
                result = clean()
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertFalse(build.exists())
                result = make("uninstall")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertIn(f"restored {readme}: the file that was there before make install\n",
                              result.stdout.decode())
                self.assertEqual(readme.read_text(), "the user's own\n")
                self.assertEqual(tree_entries(stage), before)

    def test_the_root_as_prefix_is_refused_and_installs_nothing(self):
        # In the root, bin and lib are links into /usr on a merged /usr, and
        # share is no system directory. /top is the stage's root by another name.
        (self.stage / "top").symlink_to(".")
        before = tree_entries(self.stage)
        for prefix in ["/", "//", "/usr/..", "/top"]:
            with self.subTest(prefix=prefix):
                result = run(make_command(f"DESTDIR={self.stage}", f"PREFIX={prefix}", "install"))
                self.assertNotEqual(result.returncode, 0)
                message = result.stderr.decode()
                self.assertIn("nothing installed", message)
                self.assertIn(f"make install BUILD_DIR={BUILD_DIR} PREFIX=/usr DESTDIR={self.stage}\n", message)
                self.assertEqual(tree_entries(self.stage), before)
        # cmake --install, the packagers' command, refuses it too.
        result = run(["cmake", "--install", str(BUILD_DIR), "--prefix", "/"], env={"DESTDIR": str(self.stage)})
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("--prefix /usr", result.stderr.decode())
        self.assertEqual(tree_entries(self.stage), before)

    def test_other_prefix_or_destdir_is_refused_and_removes_nothing(self):
        # A copy of the installed tree, its record included, stands where a
        # wrong DESTDIR points.
        installed = self.stage / "installed"
        self.install(installed)
        decoy = self.stage / "decoy"
        shutil.copytree(installed, decoy, symlinks=True)
        before = tree_entries(self.stage)
        went_to = f"went to PREFIX=/usr DESTDIR={installed},"
        for destdir, prefix, message in [
            (decoy, "/usr", went_to),
            (installed, "/usr/local", f"nothing to uninstall at PREFIX=/usr/local DESTDIR={installed}: "),
            (installed / "usr", "/", went_to),
        ]:
            with self.subTest(destdir=str(destdir.relative_to(self.stage)), prefix=prefix):
                result = self.uninstall(destdir, prefix)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr.decode())
                self.assertIn("nothing removed", result.stderr.decode())
                self.assertEqual(tree_entries(self.stage), before)
        # The same places, spelt otherwise, are the same install.
        result = self.uninstall(Path(f"{installed}/./"), "/usr/")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertFalse((installed / "usr").exists())

    def test_a_package_built_after_the_install_changes_nothing_it_removes(self):
        # CPack installs into a tree of its own under the prefix /usr and, on
        # the way, rewrites the build tree's install_manifest.txt: make package
        # does, and so does PackageTest.setUpClass. Another install's files
        # stand under /usr, where that manifest then points.
        for relative in INSTALLED_FILES:
            other = self.stage / "usr" / relative
            other.parent.mkdir(parents=True, exist_ok=True)
            other.write_text("another install's\n")
        before = tree_entries(self.stage)
        self.install(self.stage, "/usr/local")
        with tempfile.TemporaryDirectory(prefix="speed-package-") as out:
            run_checked([CPACK, "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", out])
        self.assertIn("/usr/bin/speed", (BUILD_DIR / "install_manifest.txt").read_text().splitlines())

        result = self.uninstall(self.stage, "/usr/local")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        removed = {line.removeprefix("removed ") for line in result.stdout.decode().splitlines()
                   if not line.endswith("/")}
        self.assertEqual(removed, {f"{self.stage}/usr/local/{relative}" for relative in INSTALLED_FILES})
        self.assertEqual(tree_entries(self.stage), before)

    def test_a_record_it_cannot_trust_removes_nothing(self):
        self.install(self.stage, "/usr/local")
        record = self.stage / "usr/local" / INSTALL_STATE / "record.txt"
        recorded = record.read_text()
        (self.stage / "usr/bin").mkdir()
        (self.stage / "usr/bin/speed").write_text("another install's\n")
        before = tree_entries(self.stage)
        # Even with the checksum of what stands there, a path outside PREFIX is refused.
        checksum = "sha256:" + hashlib.sha256(b"another install's\n").hexdigest()
        outside = "which is not under PREFIX=/usr/local; nothing removed"
        # A record of an older make install names each file without a checksum.
        older = re.sub(r"^file \S+ ", "file ", recorded, flags=re.MULTILINE)
        self.assertNotEqual(older, recorded)
        for name, text, message in [
            *[(entry, f"{recorded}file {checksum} {entry}\n", f"names {entry}, {outside}")
              for entry in ["/usr/bin/speed", "/usr/local/../bin/speed", "/usr/localbin/speed", "usr/local/bin/x"]],
            ("saved outside", f"{recorded}saved /usr/bin/speed\n", f"names /usr/bin/speed, {outside}"),
            ("older record", older, "was written by an older make install, which kept no checksums"),
        ]:
            with self.subTest(name):
                record.write_text(text)
                result = self.uninstall(self.stage, "/usr/local")
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr.decode())
                self.assertIn("nothing removed", result.stderr.decode())
                self.assertEqual(tree_entries(self.stage), before)

    def test_keeps_files_that_a_debian_package_owns(self):
        # dpkg answers "package: path" for a file it knows; a stand-in on PATH
        # gives that answer for the installed binary, the way dpkg itself does.
        real = run_checked(["dpkg-query", "-S", "/usr/bin/dpkg-query"]).stdout.decode()
        self.assertEqual(real, "dpkg: /usr/bin/dpkg-query\n")
        binary = self.stage / "usr/bin/speed"
        fakes = self.stage / "fakes"
        fakes.mkdir()
        dpkg_query = fakes / "dpkg-query"
        dpkg_query.write_text(f"#!/bin/sh\necho 'speed: {binary}'\nexit 1\n")
        dpkg_query.chmod(0o755)
        self.install(self.stage)
        result = self.uninstall(self.stage, env={"PATH": f"{fakes}:{os.environ['PATH']}"})
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn(f"kept {binary}: it belongs to the Debian package speed", result.stderr.decode())
        left = {p for p, kind in tree_entries(self.stage).items() if not kind.startswith("dir")}
        self.assertEqual(left, {"usr/bin/speed", "fakes/dpkg-query"})
        self.assertFalse((self.stage / "usr/share").exists())


class ReadmeInstallLinesTest(unittest.TestCase):
    """The README's install lines work as root, where there may be no sudo,
    and as another user: each line that changes the system starts with
    $sudo, which the README's own line sets."""

    def test_sudo_is_empty_for_root_and_sudo_for_anyone_else(self):
        readme = (SOURCE_DIR / "README.md").read_text()
        setting = re.search(r"^(sudo=.*?)\s+# ", readme, re.MULTILINE)
        self.assertIsNotNone(setting, "README.md sets no $sudo")
        commands = re.findall(r"^(\S+) .*$", "\n".join(re.findall(r"```sh\n(.*?)```", readme, re.DOTALL)),
                              re.MULTILINE)
        self.assertNotIn("sudo", commands, "a line of the README starts with sudo itself")
        self.assertIn("$sudo", commands)
        script = [setting[1] + '; printf "[%s]" "$sudo"']
        users = [([], "[]" if os.geteuid() == 0 else "[sudo]")]
        if os.geteuid() == 0:
            users.append((["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], "[sudo]"))
        for user, expected in users:
            with self.subTest(user=user):
                result = run_checked([*user, "/bin/sh", "-c", *script], env={"PATH": "/usr/bin:/bin"})
                self.assertEqual(result.stdout.decode(), expected)


class RootOverlay:
    """This machine's / under a throwaway overlay, in a mount namespace of its
    own: what runs in it sees the installed system and writes only to the
    overlay's upper layer, a tmpfs that goes with the namespace. The
    directories in `binds` (the source and build trees) are the real ones
    inside. The namespace lives as long as a holder process reading a pipe
    from the test, so it ends when the test closes the pipe or dies."""

    SETUP = r"""
set -e
layers=$1
shift
mount -t tmpfs -o mode=0700 speed-layers "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay speed-root -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root"
mount --rbind /dev "$layers/root/dev"
mount -t proc proc "$layers/root/proc"
for dir in "$@"; do
  mkdir -p "$layers/root$dir"
  mount --rbind "$dir" "$layers/root$dir"
done
exec chroot "$layers/root" /bin/sh -c 'echo ready; exec cat >/dev/null'
"""

    def __init__(self, *binds: Path):
        # Resolved, so that no link on the way leads out of the overlay while
        # the mounts are made.
        self.binds = [str(path.resolve()) for path in binds]

    def __enter__(self):
        self.layers = tempfile.TemporaryDirectory(prefix="speed-overlay-")
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", self.SETUP, "sh",
             self.layers.name, *self.binds],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        if self.holder.stdout.readline() != b"ready\n":
            self.holder.stdin.close()
            error = self.holder.stderr.read().decode(errors="replace")
            self.__exit__()
            raise AssertionError(f"no overlay of /: {error}")
        return self

    def __exit__(self, *exc_info):
        self.holder.stdin.close()
        try:
            self.holder.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.holder.pid, signal.SIGKILL)
            self.holder.wait()
        self.holder.stdout.close()
        self.holder.stderr.close()
        self.layers.cleanup()

    def run(self, command: list[str], timeout: int = 300) -> subprocess.CompletedProcess:
        """Runs a command inside; on a time-out or an error of the test's own,
        every process it started ends too, so none keeps the namespace alive."""
        process = subprocess.Popen(
            ["nsenter", f"--target={self.holder.pid}", "--mount", "--root", "--wd", *command],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_environment(), start_new_session=True)
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except BaseException:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise
        return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)

    def run_checked(self, command: list[str]) -> subprocess.CompletedProcess:
        result = self.run(command)
        if result.returncode != 0:
            raise AssertionError(
                f"{' '.join(command)} exited with {result.returncode} in the overlay\n"
                f"stdout:\n{result.stdout.decode(errors='replace')}\n"
                f"stderr:\n{result.stderr.decode(errors='replace')}")
        return result


HOST_ARCHITECTURE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()


@unittest.skipUnless(os.geteuid() == 0, "needs root: it mounts an overlay of / and installs the package there")
@unittest.skipUnless(ARCHITECTURE == HOST_ARCHITECTURE, f"the package is for {ARCHITECTURE}, dpkg's for {HOST_ARCHITECTURE}")
class InstallBesideThePackageTest(unittest.TestCase):
    """`make install` and `make uninstall` on this machine's own system with
    the package installed by dpkg, each case in a throwaway overlay of /
    (RootOverlay): the package's files come out of an uninstall as dpkg
    installed them."""

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("unshare", "nsenter", "mount", "chroot") if not shutil.which(tool)]
        if missing:
            raise unittest.SkipTest(f"no {', '.join(missing)}")
        cls.workspace = tempfile.TemporaryDirectory(prefix="speed-overlay-package-")
        out = Path(cls.workspace.name)
        run_checked([CPACK, "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)])
        cls.package = out / PACKAGE_NAME
        # The same package laid out as Debian 12's own packages are, its
        # /usr/bin and /usr/lib as /bin and /lib: on a merged /usr dpkg then
        # knows the files /usr/bin/speed and /usr/lib/speed/... by those names.
        tree = out / "aliased"
        run_checked(["dpkg-deb", "-R", str(cls.package), str(tree)])
        for directory in ("bin", "lib"):
            (tree / "usr" / directory).rename(tree / directory)
        (tree / "DEBIAN/md5sums").write_text("".join(
            f"{hashlib.md5(path.read_bytes()).hexdigest()}  {path.relative_to(tree)}\n"
            for path in sorted(tree.rglob("*"))
            if path.is_file() and not path.is_symlink() and path.parts[len(tree.parts)] != "DEBIAN"))
        cls.aliased_package = out / "aliased.deb"
        run_checked(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(cls.aliased_package)])

    @classmethod
    def tearDownClass(cls):
        cls.workspace.cleanup()

    def setUp(self):
        self.enterContext(keeping_the_install_record())

    def overlay(self) -> RootOverlay:
        return RootOverlay(SOURCE_DIR, BUILD_DIR, Path(self.workspace.name))

    def assertPackageIntact(self, root: RootOverlay):
        # dpkg --verify names each of the package's files that is missing or
        # whose bytes differ from the package's.
        verify = root.run(["dpkg", "--verify", "speed"])
        self.assertEqual((verify.returncode, verify.stdout.decode()), (0, ""))

    def test_the_root_as_prefix_is_refused_beside_the_package(self):
        root = self.enterContext(self.overlay())
        root.run_checked(["dpkg", "-i", str(self.package)])
        install = root.run(make_command("PREFIX=/", "install"))
        # Whatever that install left, its uninstall must leave the package's files.
        root.run(make_command("PREFIX=/", "uninstall"))
        self.assertPackageIntact(root)
        self.assertEqual(root.run(["test", "-e", "/share"]).returncode, 1, "/share was made")
        self.assertNotEqual(install.returncode, 0)
        self.assertIn(f"make install BUILD_DIR={BUILD_DIR} PREFIX=/usr\n", install.stderr.decode())

    @unittest.skipUnless(Path("/bin").is_symlink() and Path("/lib").is_symlink(), "no merged /usr here")
    def test_files_dpkg_knows_by_other_names_are_kept(self):
        # The package comes after the install, over its files, which dpkg
        # then knows by names other than those the install recorded: the
        # package's own under the links /bin and /lib, or the install's
        # through a DESTDIR that is a link to /.
        root_link = "/tmp/speed-root-link"
        for package, destdir in [(self.aliased_package, ""), (self.package, root_link)]:
            with self.subTest(package=package.name, destdir=destdir), self.overlay() as root:
                root.run_checked(["ln", "-s", "/", root_link])
                root.run_checked(make_command(f"DESTDIR={destdir}", "PREFIX=/usr", "install"))
                root.run_checked(["dpkg", "-i", str(package)])
                result = root.run(make_command(f"DESTDIR={destdir}", "PREFIX=/usr", "uninstall"))
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertPackageIntact(root)
                for relative in ("lib/speed/speed-textfile", "lib/systemd/system/speed-textfile@.timer"):
                    self.assertIn(f"kept {destdir}/usr/{relative}: it belongs to the Debian package speed\n",
                                  result.stderr.decode())

    def test_install_over_the_package_then_uninstall_puts_its_files_back(self):
        root = self.enterContext(self.overlay())
        root.run_checked(["dpkg", "-i", str(self.package)])
        root.run_checked(make_command("PREFIX=/usr", "install"))
        # The unstripped binary replaced the package's.
        self.assertIn("/usr/bin/speed", root.run(["dpkg", "--verify", "speed"]).stdout.decode())
        result = root.run(make_command("PREFIX=/usr", "uninstall"))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertPackageIntact(root)
        # Each file of the package, the binary and those with the same bytes
        # as the install's alike, comes back with its own owner and mode.
        restored = re.findall(r"^restored (\S+): the file that was there before make install$",
                              result.stdout.decode(), re.MULTILINE)
        self.assertEqual(sorted(restored), sorted(f"/usr/{relative}" for relative in INSTALLED_FILES))


if __name__ == "__main__":
    unittest.main()
