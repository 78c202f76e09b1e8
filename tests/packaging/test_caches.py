"""The caches of the cross-build scripts, checked with stand-ins for apt.

scripts/build-arm64.sh keeps ISA-L's arm64 packages, and what they unpack
to, in a cache of its own; scripts/build-windows.sh and
scripts/build-portable.sh each keep a private index of Debian's sources,
refreshed once a day. Stand-ins on PATH play apt: an index that lists
packages built here with dpkg-deb, and a download that copies them, so that
no archive is reached. The scripts run only as far as their caches:
build-arm64.sh with --deps-only, the builds from Debian's sources until
their first look-up in the index, which the stand-in answers with nothing.

The source directory comes from the environment (SPEED_SOURCE_DIR).
"""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ["SPEED_SOURCE_DIR"])
VERSION = "2.30.0-5"
LIBDIR = "usr/lib/aarch64-linux-gnu"
LIBRARY = f"{LIBDIR}/libisal.so.2.0.30"

STAND_INS = {
    # apt-get ... download PACKAGES --print-uris, apt-get ... download
    # PACKAGES, apt-get ... update.
    "apt-get": 'echo "$*" >> "$FAKE_APT_LOG"\n'
               'case " $* " in\n'
               '  *" --print-uris "*) cat "$FAKE_INDEX" ;;\n'
               '  *" download "*) cp "$FAKE_POOL"/*.deb . ;;\n'
               '  *" update "*) exit "$FAKE_UPDATE_STATUS" ;;\n'
               '  *) exit 1 ;;\n'
               'esac\n',
    # apt-cache policy libisal2:arm64; any other question (showsrc) finds nothing.
    "apt-cache": '[ "$1" = policy ] && printf "libisal2:arm64:\\n  Installed: (none)\\n  Candidate: %s\\n" '
                 f'"{VERSION}"\n'
                 'exit 0\n',
    "dpkg": '[ "$1" = --print-foreign-architectures ] && { echo arm64; exit 0; }\n'
            'exec /usr/bin/dpkg "$@"\n',
    "aarch64-linux-gnu-g++": "exit 0\n",
}


def run(command, env, timeout=120):
    return subprocess.run(command, capture_output=True, timeout=timeout, env={**os.environ, **env})


def build_deb(work: Path, package: str, files: dict[str, bytes | tuple[str, str]]) -> Path:
    """A package of the given files; ("link", target) makes a symbolic link."""
    tree = work / "trees" / package
    shutil.rmtree(tree, ignore_errors=True)
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN/control").write_text(
        f"Package: {package}\nVersion: {VERSION}\nArchitecture: arm64\n"
        "Maintainer: Nobody <nobody@example.org>\nDescription: stand-in\n")
    for relative, content in files.items():
        path = tree / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, tuple):
            path.symlink_to(content[1])
        else:
            path.write_bytes(content)
    deb = work / "pool" / f"{package}_{VERSION}_arm64.deb"
    deb.parent.mkdir(exist_ok=True)
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(deb)],
                   check=True, capture_output=True)
    return deb


def index_line(deb: Path) -> str:
    digest = hashlib.sha256(deb.read_bytes()).hexdigest()
    return f"'http://archive.invalid/pool/{deb.name}' {deb.name} {deb.stat().st_size} SHA256:{digest}\n"


class StandInTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(self.enterContext(tempfile.TemporaryDirectory(prefix="speed-caches-")))
        fakes = self.work / "bin"
        fakes.mkdir()
        for name, body in STAND_INS.items():
            (fakes / name).write_text("#!/bin/sh\n" + body)
            (fakes / name).chmod(0o755)
        self.apt_log = self.work / "apt-get.log"
        self.index = self.work / "index"
        self.env = {
            "PATH": f"{fakes}:{os.environ['PATH']}",
            "FAKE_APT_LOG": str(self.apt_log),
            "FAKE_INDEX": str(self.index),
            "FAKE_POOL": str(self.work / "pool"),
            "FAKE_UPDATE_STATUS": "0",
        }

    def apt_calls(self) -> list[str]:
        calls = self.apt_log.read_text().splitlines() if self.apt_log.exists() else []
        self.apt_log.unlink(missing_ok=True)
        return calls


class Arm64CacheTest(StandInTest):
    """ISA-L's arm64 packages are used from the cache only while the packages
    still match the index and what they unpacked to is as it was."""

    def setUp(self):
        super().setUp()
        self.cache = self.work / "cache"
        self.isal = self.cache / f"isal-{VERSION}"
        self.root = self.isal / "root"
        self.env["SPEED_ARM64_CACHE"] = str(self.cache)
        self.publish(b"\x7fELF the arm64 library\n")

    def publish(self, library: bytes, index_too: bool = True) -> None:
        """Puts both packages in the pool, and by default in the index too."""
        self.library = library
        debs = [
            build_deb(self.work, "libisal2", {LIBRARY: library, f"{LIBDIR}/libisal.so.2": ("link", "libisal.so.2.0.30"),
                                              "DEBIAN/shlibs": b"libisal 2 libisal2 (>= 2.30.0)\n"}),
            build_deb(self.work, "libisal-dev", {f"{LIBDIR}/pkgconfig/libisal.pc": b"prefix=/usr\nName: libisal\n",
                                                 "usr/include/isa-l.h": b"/* isa-l */\n",
                                                 f"{LIBDIR}/libisal.so": ("link", "libisal.so.2")}),
        ]
        if index_too:
            self.index.write_text("".join(index_line(deb) for deb in debs))

    def build(self):
        return run(["bash", str(SOURCE_DIR / "scripts/build-arm64.sh"), "--deps-only"], self.env)

    def assert_fetched(self, result, fetched: bool) -> None:
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        downloads = [call for call in self.apt_calls() if "download" in call and "--print-uris" not in call]
        self.assertEqual(len(downloads), 1 if fetched else 0, result.stderr.decode())
        # What the build then uses: the packages' files, the package
        # configuration pointing into the cache.
        self.assertEqual((self.root / LIBRARY).read_bytes(), self.library)
        self.assertEqual(os.readlink(self.root / f"{LIBDIR}/libisal.so"), "libisal.so.2")
        self.assertEqual((self.root / "DEBIAN/shlibs").read_text(), "libisal 2 libisal2 (>= 2.30.0)\n")
        self.assertEqual((self.root / f"{LIBDIR}/pkgconfig/libisal.pc").read_text(),
                         f"prefix={self.root}/usr\nName: libisal\n")

    def test_the_cache_serves_while_it_matches_and_is_fetched_again_when_not(self):
        self.assert_fetched(self.build(), fetched=True)
        self.assert_fetched(self.build(), fetched=False)

        def plant_an_older_marker():
            # A marker and a text file in place of the library: trusted once.
            shutil.rmtree(self.isal)
            (self.root / LIBDIR).mkdir(parents=True)
            (self.root / LIBRARY).write_text("not a library\n")
            (self.isal / ".complete").touch()

        def retarget_link():
            (self.root / f"{LIBDIR}/libisal.so").unlink()
            (self.root / f"{LIBDIR}/libisal.so").symlink_to("/usr/lib/x86_64-linux-gnu/libisal.so.2")

        def alter_a_kept_package():
            deb = self.isal / f"debs/libisal2_{VERSION}_arm64.deb"
            deb.write_bytes(deb.read_bytes() + b"x")

        changes = {
            "a file of the unpacked tree altered": lambda: (self.root / LIBRARY).write_bytes(b"other bytes\n"),
            "a file added to the unpacked tree": lambda: (self.root / f"{LIBDIR}/libextra.so").write_bytes(b"x"),
            "a link pointing elsewhere": retarget_link,
            "a kept package altered": alter_a_kept_package,
            "the record gone": lambda: (self.isal / "contents").unlink(),
            "a marker and a text file, as an older build left them": plant_an_older_marker,
            "another build of the same version in the index": lambda: self.publish(b"\x7fELF rebuilt\n"),
        }
        for name, change in changes.items():
            with self.subTest(name):
                change()
                result = self.build()
                self.assert_fetched(result, fetched=True)
                self.assertIn(b"in the cache is incomplete, altered or not what the index lists", result.stderr)
                self.assert_fetched(self.build(), fetched=False)

    def test_a_package_that_does_not_match_the_index_is_refused(self):
        self.publish(b"\x7fELF not the one the index lists\n", index_too=False)
        result = self.build()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"libisal2_{VERSION}_arm64.deb as fetched does not match the index", result.stderr.decode())
        self.assertFalse((self.isal / "contents").exists())


class SourceIndexTest(StandInTest):
    """The builds from Debian's sources (scripts/debian-sources.sh) keep a
    private source index, each in its own cache."""

    @unittest.skipUnless(Path("/usr/x86_64-w64-mingw32/lib/libz.a").is_file(),
                         "needs the windows group: scripts/install-deps.sh --windows")
    def test_windows(self):
        self.check_refreshes("build-windows.sh", "SPEED_WINDOWS_CACHE")

    @unittest.skipUnless(shutil.which("nasm") and shutil.which("dpkg-source"),
                         "needs the portable group: scripts/install-deps.sh --portable")
    def test_portable(self):
        self.check_refreshes("build-portable.sh", "SPEED_PORTABLE_CACHE")

    def check_refreshes(self, script: str, cache_variable: str):
        """A refresh that failed is tried again on the next build."""
        cache = self.work / "cache"
        stamp = cache / "apt/updated"
        for update_status, refreshes, stamped in [(100, True, False), (100, True, False), (0, True, True),
                                                  (100, False, True)]:
            with self.subTest(update_status=update_status, stamp_before=stamp.exists()):
                result = run(["bash", str(SOURCE_DIR / "scripts" / script), "--deps-only"],
                             {**self.env, cache_variable: str(cache), "FAKE_UPDATE_STATUS": str(update_status)})
                # It went on past the refresh, to the index the stand-in leaves empty.
                self.assertIn(b"no source package openssl in the archive", result.stderr)
                updates = [call for call in self.apt_calls() if call.endswith(" update")]
                self.assertEqual(len(updates), 1 if refreshes else 0)
                self.assertEqual(stamp.exists(), stamped)


if __name__ == "__main__":
    unittest.main()
