"""The tarball's install.sh, and the recipe of docs/fleet.md, in a throwaway
root that holds BusyBox and Python alone: no packaging tool (BusyBox's own
dpkg and rpm applets left out), no coreutils, no systemd but where a test
makes one appear (/run/systemd/system). Every test starts from a fresh copy
of that root and compares the whole tree before and after: install.sh
--uninstall leaves it as it was, and the doc's removal script too.

The runs that start the tarball's binary inside the root (the collector,
the recipe) need it to run natively; install.sh itself runs for every
architecture.

Skipped unless $SPEED_PORTABLE_TARBALL names the tarball (as for
test_portable), and run as root (chroot).
"""

import hashlib
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

from harness import (
    ScriptedServer,
    certificates,
    http_response,
    replying,
    run_timeout,
    tls_server_context,
    under_emulation,
)

TARBALL = os.environ.get("SPEED_PORTABLE_TARBALL")
SOURCE_DIR = Path(__file__).resolve().parents[2]
PROMTOOL = shutil.which("promtool")
BODY = b"x" * 4096
TEXTFILE = "/var/lib/prometheus/node-exporter"
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# BusyBox's applets that would put packaging tools in the root.
LEFT_OUT_APPLETS = {"busybox", "dpkg", "dpkg-deb", "rpm", "rpm2cpio"}
PYTHON = "/usr/bin/python3"
DIST_PACKAGES = Path("/usr/lib/python3/dist-packages")

_base: tempfile.TemporaryDirectory | None = None


def setUpModule():
    global _base
    if not TARBALL:
        raise unittest.SkipTest("needs a static build for any Linux: scripts/test-portable.sh runs this")
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root, for chroot")
    _base = tempfile.TemporaryDirectory(prefix="speed-tests-root-")
    make_root(Path(_base.name))


def tearDownModule():
    if _base is not None:
        _base.cleanup()


def copy_into(root: Path, path: str) -> None:
    """The host's file at path, and the links that lead to it, in root."""
    real = os.path.realpath(path)
    target = root / real.lstrip("/")
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(real, target)
    if os.path.realpath(os.path.dirname(path)) + "/" + os.path.basename(path) != real:
        link = root / os.path.realpath(os.path.dirname(path)).lstrip("/") / os.path.basename(path)
        if not link.is_symlink() and not link.exists():
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to(os.path.relpath(real, os.path.realpath(os.path.dirname(path))))


def make_root(root: Path) -> None:
    """A merged-/usr root with BusyBox as every command, Python with its
    standard library and Prometheus's client, and the directories a host
    with a node exporter and cron has. No /usr/local: install.sh makes it."""
    for directory in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "etc", "root", "run", "dev",
                      "var/spool/cron/crontabs", TEXTFILE.lstrip("/")):
        (root / directory).mkdir(parents=True, exist_ok=True)
    (root / "tmp").mkdir(mode=0o1777)
    (root / "tmp").chmod(0o1777)
    (root / "root").chmod(0o700)
    for top in ("bin", "sbin", "lib", "lib64"):
        (root / top).symlink_to(f"usr/{top}")
    shutil.copy2("/bin/busybox", root / "usr/bin/busybox")
    applets = subprocess.run(["/bin/busybox", "--list"], capture_output=True, text=True, check=True,
                             timeout=30).stdout.split()
    for applet in set(applets) - LEFT_OUT_APPLETS:
        (root / "usr/bin" / applet).symlink_to("busybox")
    (root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
    (root / "etc/group").write_text("root:x:0:\n")
    os.mknod(root / "dev/null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    (root / "dev/null").chmod(0o666)
    # Python, its standard library, the client, and every library they load.
    python = os.path.realpath(PYTHON)
    version = Path(python).name  # python3.11
    copy_into(root, python)
    (root / "usr/bin/python3").symlink_to(version)
    shutil.copytree(f"/usr/lib/{version}", root / "usr/lib" / version, symlinks=True)
    # The client and the packages it imports (Debian's needs decorator).
    imported = subprocess.run([PYTHON, "-c", "import prometheus_client, sys\n"
                               "print('\\n'.join(m.__file__ for m in list(sys.modules.values())"
                               " if getattr(m, '__file__', None)))"],
                              capture_output=True, text=True, check=True, timeout=30).stdout.split()
    for top in {Path(path).relative_to(DIST_PACKAGES).parts[0] for path in imported
                if Path(path).is_relative_to(DIST_PACKAGES)}:
        source = DIST_PACKAGES / top
        if source.is_dir():
            shutil.copytree(source, root / str(source).lstrip("/"), symlinks=True)
        else:
            copy_into(root, str(source))
    objects = [python, *map(str, Path(f"/usr/lib/{version}/lib-dynload").glob("*.so"))]
    libraries = set()
    for shared in objects:
        listed = subprocess.run(["ldd", shared], capture_output=True, text=True, timeout=30).stdout
        libraries |= set(re.findall(r"(/\S+) \(0x", listed))
    for library in libraries:
        copy_into(root, library)
    # The byte code of what the collector imports, as a host that has run it
    # once has it.
    subprocess.run(["chroot", str(root), "/usr/bin/python3", "-c", "import prometheus_client"], check=True,
                   env={"PATH": ROOT_PATH}, timeout=60)


class Root:
    """A fresh copy of the throwaway root, removed at the end."""

    def __init__(self, test: unittest.TestCase):
        self._directory = tempfile.TemporaryDirectory(prefix="speed-tests-host-")
        test.addCleanup(self._directory.cleanup)
        self.path = Path(self._directory.name) / "root"
        subprocess.run(["cp", "-a", _base.name, str(self.path)], check=True, timeout=120)
        self.test = test

    def run(self, script: str, *args: str, stdin: bytes = b"", status: int | None = 0,
            timeout: float = 60) -> subprocess.CompletedProcess:
        """script run by BusyBox's sh inside the root, as root."""
        completed = subprocess.run(["chroot", str(self.path), "/bin/sh", "-c", script, "sh", *args], input=stdin,
                                   env={"PATH": ROOT_PATH, "HOME": "/root"}, capture_output=True,
                                   timeout=run_timeout(timeout))
        if status is not None:
            self.test.assertEqual(completed.returncode, status,
                                  f"{script}\n{completed.stdout.decode()}\n{completed.stderr.decode()}")
        return completed

    def unpack(self) -> str:
        """The tarball unpacked in /tmp of the root: the path of install.sh."""
        shutil.copy(TARBALL, self.path / "tmp")
        self.run('cd /tmp && tar -xzf "$1"', Path(TARBALL).name)
        return f"/tmp/{top_directory()}/install.sh"

    def file(self, path: str) -> Path:
        return self.path / path.lstrip("/")

    def tree(self, leave_out: str = "/tmp") -> dict:
        """Every entry of the root but those under leave_out: type, mode,
        owner, and its bytes or link target. Directory times are left out."""
        entries = {}
        for directory, names, files in os.walk(self.path):
            for name in names + files:
                path = Path(directory) / name
                inside = "/" + str(path.relative_to(self.path))
                if inside == leave_out or inside.startswith(leave_out + "/"):
                    continue
                info = path.lstat()
                if stat.S_ISLNK(info.st_mode):
                    content = os.readlink(path)
                elif stat.S_ISREG(info.st_mode):
                    content = hashlib.sha256(path.read_bytes()).hexdigest()
                else:
                    content = info.st_rdev
                entries[inside] = (info.st_mode, info.st_uid, info.st_gid, content)
        return entries

    def added_since(self, before: dict) -> dict:
        after = self.tree()
        return {path: oct(entry[0]) for path, entry in after.items() if before.get(path) != entry}


def top_directory() -> str:
    return Path(TARBALL).name.removesuffix(".tar.gz")


def version() -> str:
    return re.fullmatch(r"speed-([0-9.]+)-linux-\w+\.tar\.gz", Path(TARBALL).name).group(1)


def tarball_member(name: str) -> bytes:
    with tarfile.open(TARBALL) as tarball:
        return tarball.extractfile(f"{top_directory()}/{name}").read()


def promtool_problems(content: bytes) -> str:
    result = subprocess.run([PROMTOOL, "check", "metrics"], input=content, capture_output=True, timeout=30)
    return "" if result.returncode == 0 and not result.stdout + result.stderr else \
        f"exit {result.returncode}: {(result.stdout + result.stderr).decode(errors='replace')}"


def doc_block(starting: str) -> str:
    """The sh block of the tarball's docs/fleet.md that starts with that text."""
    page = tarball_member("collector/fleet.md").decode()
    blocks = [block for block in re.findall(r"^```sh\n(.*?)^```$", page, re.M | re.S) if block.startswith(starting)]
    assert len(blocks) == 1, f"docs/fleet.md has {len(blocks)} sh blocks starting with {starting!r}"
    return blocks[0]


# What install.sh writes under /usr/local where it finds no systemd, with
# each file's mode; the directories it makes are 0755.
INSTALLED = {
    "/usr/local/bin/speed": 0o755,
    "/usr/local/share/man/man1/speed.1": 0o644,
    "/usr/local/lib/speed/speed-textfile": 0o755,
    "/usr/local/lib/speed/install.sh": 0o755,
    "/usr/local/lib/speed/install-record": 0o644,
    "/usr/local/share/man/man8/speed-textfile.8": 0o644,
    "/usr/local/share/doc/speed/docs/fleet.md": 0o644,
    "/usr/local/share/doc/speed/examples/speed-alerts.rules.yml": 0o644,
}
UNITS = ("speed-textfile@.service", "speed-textfile@.timer")


def written(entries: dict) -> dict:
    """The files among the entries, as path: mode."""
    return {path: int(mode, 8) & 0o7777 for path, mode in entries.items() if stat.S_ISREG(int(mode, 8))}


def directories(entries: dict) -> dict:
    return {path: int(mode, 8) & 0o7777 for path, mode in entries.items() if stat.S_ISDIR(int(mode, 8))}


class InstallTest(unittest.TestCase):
    def test_install_writes_the_program_and_the_collector_and_uninstall_leaves_the_root_as_it_was(self):
        root = Root(self)
        before = root.tree()
        install = root.unpack()
        completed = root.run(f"{install}")
        self.assertIn("no systemd here, so no units: run the collector from cron",
                      completed.stdout.decode())
        added = root.added_since(before)
        self.assertEqual(written(added), INSTALLED)
        self.assertEqual(set(directories(added).values()), {0o755})
        self.assertIn("/usr/local", directories(added))
        self.assertEqual(root.file("/usr/local/bin/speed").read_bytes(), tarball_member("speed"))
        self.assertEqual(root.file("/usr/local/lib/speed/speed-textfile").read_bytes(),
                         (SOURCE_DIR / "packaging/prometheus/speed-textfile").read_bytes())
        # The collector's manual page names the places of this install.
        manual = root.file("/usr/local/share/man/man8/speed-textfile.8").read_text()
        self.assertNotRegex(manual, r"@[A-Z_]+@")
        for named in (f'"speed {version()}"', '.SY "/usr/local/lib/speed/speed-textfile"',
                      '.BR "/usr/local/bin/speed" .', '.B "/usr/local/share/doc/speed/docs/fleet.md"',
                      '.B "/usr/local/share/doc/speed/examples/speed\\-alerts.rules.yml"'):
            self.assertIn(named, manual)

        # The collector installed so measures with the program installed so.
        with self.subTest("the collector's run"):
            if under_emulation():
                self.skipTest("the binary runs in the root only on its own architecture")
            with ScriptedServer(replying(http_response(200, BODY))) as server:
                root.run(f"/usr/local/lib/speed/speed-textfile --name check --speed /usr/local/bin/speed "
                         f"--directory {TEXTFILE} {server.url('/file')}")
            prom = root.file(f"{TEXTFILE}/speed@check.prom")
            metrics = prom.read_bytes()
            prom.unlink()
            self.assertIn(b'speed_download_success{name="check",url="' + server.url("/file").encode() + b'"} 1.0',
                          metrics)
            self.assertIn(b"speed_downloaded_bytes{", metrics)
            if PROMTOOL:
                self.assertEqual(promtool_problems(metrics), "")

        # Removed by the copy of itself it installed, with no tarball.
        shutil.rmtree(root.file(f"/tmp/{top_directory()}"))
        completed = root.run("/usr/local/lib/speed/install.sh --uninstall")
        self.assertIn("install.sh: removed /usr/local/bin/speed\n", completed.stdout.decode())
        self.assertEqual(root.added_since(before), {})
        self.assertEqual(root.tree(), before)

    def test_with_systemd_the_units_name_the_prefix_and_the_textfile_directory(self):
        # The prefixes systemd reads units from keep them there; any other
        # puts them in /etc/systemd/system.
        cases = [("/usr/local", "/usr/local/lib/systemd/system", None),
                 ("/opt/speed", "/etc/systemd/system", "/var/lib/node_exporter/textfile_collector")]
        for prefix, unit_directory, textfile in cases:
            with self.subTest(prefix=prefix):
                root = Root(self)
                root.file("/run/systemd/system").mkdir(parents=True)
                before = root.tree()
                install = root.unpack()
                options = f"--prefix {prefix}" + (f" --textfile-directory {textfile}" if textfile else "")
                completed = root.run(f"{install} {options}")
                self.assertIn(f"the units speed-textfile@.service and .timer are in {unit_directory}, not enabled",
                              completed.stdout.decode())
                expected = {path.replace("/usr/local", prefix): mode for path, mode in INSTALLED.items()}
                expected |= {f"{unit_directory}/{unit}": 0o644 for unit in UNITS}
                self.assertEqual(written(root.added_since(before)), expected)
                service = root.file(f"{unit_directory}/speed-textfile@.service").read_text()
                settings = dict(re.findall(r"^(ExecStart|ReadWritePaths|Documentation)=(.*)$", service, re.M))
                directory = textfile or TEXTFILE
                self.assertEqual(settings, {
                    "ExecStart": f"{prefix}/lib/speed/speed-textfile --name %i --speed {prefix}/bin/speed "
                                 f"--directory {directory} --config ${{CREDENTIALS_DIRECTORY}}/speed.conf",
                    "ReadWritePaths": directory,
                    "Documentation": f"man:speed-textfile(8) man:speed(1) file:{prefix}/share/doc/speed/docs/fleet.md",
                })
                self.assertEqual(root.file(f"{unit_directory}/speed-textfile@.timer").read_bytes(),
                                 (SOURCE_DIR / "packaging/prometheus/speed-textfile@.timer").read_bytes())
                # The manual page keeps the script's own default.
                manual = root.file(f"{prefix}/share/man/man8/speed-textfile.8").read_text()
                self.assertIn(TEXTFILE.replace("-", "\\-"), manual)
                self.assertNotIn("node_exporter", manual)

                # An enabled timer would be left pointing at nothing: refused,
                # with nothing removed.
                wants = root.file("/etc/systemd/system/timers.target.wants")
                made = [path for path in (wants.parent.parent, wants.parent, wants) if not path.exists()]
                wants.mkdir(parents=True)
                (wants / "speed-textfile@office.timer").symlink_to(f"{unit_directory}/speed-textfile@.timer")
                installed = root.tree()
                uninstall = f"{prefix}/lib/speed/install.sh --uninstall --prefix {prefix}"
                refused = root.run(uninstall, status=1)
                self.assertEqual(refused.stderr.decode(),
                                 "install.sh: speed-textfile@office.timer is still enabled: systemctl disable --now "
                                 "speed-textfile@office.timer first (and any other speed-textfile timer)\n")
                self.assertEqual(root.tree(), installed)
                (wants / "speed-textfile@office.timer").unlink()
                for path in reversed(made):
                    path.rmdir()
                root.run(uninstall)
                self.assertEqual(root.tree(), before)

    def test_files_it_did_not_write_or_that_changed_since_are_never_overwritten_nor_removed(self):
        root = Root(self)
        install = root.unpack()
        # A copy made by hand, as the README once said: nothing is written.
        root.run("mkdir -p /usr/local/bin && cp /bin/busybox /usr/local/bin/speed")
        before = root.tree()
        refused = root.run(install, status=1)
        self.assertEqual(refused.stderr.decode(), "install.sh: nothing installed: these would be overwritten (move "
                         "them away first):\n  /usr/local/bin/speed, which this script did not install\n")
        self.assertEqual(root.tree(), before)
        root.run("rm /usr/local/bin/speed")

        # Installing again replaces its own files; one edited since stops it.
        root.run(install)
        root.run(install)
        record = root.file("/usr/local/lib/speed/install-record").read_text()
        self.assertEqual(len(re.findall(r"^file ", record, re.M)), len(INSTALLED) - 1, record)
        rules = "/usr/local/share/doc/speed/examples/speed-alerts.rules.yml"
        with root.file(rules).open("a") as edited:
            edited.write("# thresholds of our own\n")
        refused = root.run(install, status=1)
        self.assertIn(f"  {rules}, which changed since this script installed it\n", refused.stderr.decode())

        # The uninstall keeps it, and the directories that hold it.
        completed = root.run(f"{install} --uninstall")
        self.assertIn(f"install.sh: kept {rules}: it changed since it was installed\n", completed.stdout.decode())
        self.assertEqual(written(root.added_since(before)), {rules: 0o644})
        self.assertEqual(set(directories(root.added_since(before))),
                         {"/usr/local/share", "/usr/local/share/doc", "/usr/local/share/doc/speed",
                          "/usr/local/share/doc/speed/examples"})

    def test_wrong_places_are_refused_before_anything_is_written(self):
        root = Root(self)
        install = root.unpack()
        before = root.tree()
        for options, message in [
            ("--prefix usr/local", "--prefix must be an absolute path, not 'usr/local'"),
            ("--prefix '/opt/my speed'", "--prefix may hold only letters, digits and . _ + - /, not '/opt/my speed'"),
            ("--prefix /usr/local/../..", "--prefix may not hold . or .. as a part: '/usr/local/../..'"),
            ("--prefix //", "the prefix / puts speed in /bin, /lib and /share; the system's own directories are "
                            "the prefix /usr"),
            ("--textfile-directory '/var/lib/a%b'",
             "--textfile-directory may hold only letters, digits and . _ + - /, not '/var/lib/a%b'"),
            ("--uninstall", "nothing to uninstall under /usr/local: there is no /usr/local/lib/speed/install-record"),
        ]:
            with self.subTest(options=options):
                refused = root.run(f"{install} {options}", status=1)
                self.assertEqual(refused.stderr.decode(), f"install.sh: {message}\n")
        self.assertEqual(root.run(f"{install} --size 10", status=2).stderr.decode(),
                         "usage: ./install.sh [--prefix DIR] [--textfile-directory DIR] | "
                         "./install.sh --uninstall [--prefix DIR]\n")
        self.assertEqual(root.tree(), before)


# The stand-ins for scp and ssh on the workstation: they copy into the root
# and run there.
FAKE_SCP = """#!/bin/sh
while [ $# -gt 1 ]; do
  case "$1" in -*) ;; *) cp "$1" "$SPEED_TEST_ROOT/tmp/" ;; esac
  shift
done
case "$1" in root@*:/tmp/) ;; *) echo "scp to $1" >&2; exit 1 ;; esac
"""
FAKE_SSH = """#!/bin/sh
case "$1" in root@*) ;; *) echo "ssh to $1" >&2; exit 1 ;; esac
exec /usr/sbin/chroot "$SPEED_TEST_ROOT" /bin/sh -c "$2"
"""


# A stand-in for systemctl on a host where systemd runs: it notes each call.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >>/tmp/systemctl.log
"""


class FleetRecipeTest(unittest.TestCase):
    """The blocks of the tarball's fleet.md, run as the page gives them: the
    workstation's loop over hosts.txt (with stand-ins for scp and ssh that
    copy into the root and run there), speed-host.sh on the host, and
    speed-host-remove.sh."""

    def setUp(self):
        if under_emulation():
            self.skipTest("the binary runs in the root only on its own architecture")
        self.root = Root(self)
        # Behind a certificate of the test's own CA, which the root trusts
        # only once fleet.md's private CA is in place.
        self.server = self.enterContext(ScriptedServer(replying(http_response(200, BODY)),
                                                       tls=tls_server_context(certificates().good)))
        self.workstation = Path(self.enterContext(tempfile.TemporaryDirectory(prefix="speed-tests-workstation-")))
        bin_directory = self.workstation / "bin"
        bin_directory.mkdir()
        for name, text in (("scp", FAKE_SCP), ("ssh", FAKE_SSH)):
            (bin_directory / name).write_text(text)
            (bin_directory / name).chmod(0o755)
        shutil.copy(TARBALL, self.workstation)
        (self.workstation / "speed-host.sh").write_text(doc_block("#!/bin/sh\n# speed-host.sh "))
        (self.workstation / "hosts.txt").write_text(f"office-berlin.example.org {Path(TARBALL).name}\n")
        self.configuration = f"URL='{self.server.url('/files/100MB.bin')}'\n"
        (self.workstation / "mirror.conf").write_text(self.configuration)

    def set_up_hosts(self) -> None:
        loop = subprocess.run(["/bin/sh", "-c", doc_block("while read -r host package textfile; do")],
                              cwd=self.workstation, capture_output=True, timeout=run_timeout(120),
                              env={"PATH": f"{self.workstation / 'bin'}:/usr/bin:/bin",
                                   "SPEED_TEST_ROOT": str(self.root.path)})
        self.assertEqual(loop.returncode, 0, loop.stdout.decode() + loop.stderr.decode())
        conf = self.root.file("/etc/speed/mirror.conf")
        self.assertEqual((stat.S_IMODE(conf.stat().st_mode), conf.read_text()), (0o600, self.configuration))
        self.assertEqual(stat.S_IMODE(self.root.file("/etc/speed").stat().st_mode), 0o755)

    def remove(self) -> None:
        self.root.file("/tmp/speed-host-remove.sh").write_text(doc_block("#!/bin/sh\n# speed-host-remove.sh "))
        self.root.run("sh /tmp/speed-host-remove.sh mirror")

    def test_a_host_without_systemd_measures_from_roots_crontab(self):
        before = self.root.tree()
        # Twice, as for a new release: the line is replaced, not added.
        self.set_up_hosts()
        self.set_up_hosts()
        crontab = self.root.run("crontab -l").stdout.decode()
        line = re.fullmatch(r"([0-9]|[1-5][0-9]) \* \* \* \* (.*)\n", crontab)
        self.assertIsNotNone(line, crontab)
        self.assertEqual(line[2], "/usr/local/lib/speed/speed-textfile --name mirror --config /etc/speed/mirror.conf "
                         f"--speed /usr/local/bin/speed --directory {TEXTFILE}")
        # What cron would run, at its minute: the root trusts no CA yet, then
        # fleet.md's private CA.
        prom = self.root.file(f"{TEXTFILE}/speed@mirror.prom")
        for trusted in (False, True):
            with self.subTest(private_ca=trusted):
                if trusted:
                    shutil.copy(certificates().ca_file, self.root.file("/tmp/company-ca.pem"))
                    self.root.run("cd /tmp && " + doc_block("mkdir -p /etc/ssl/speed\n"))
                self.root.run(line[2])
                metrics = prom.read_bytes()
                self.assertRegex(metrics.decode(),
                                 r'speed_download_success\{name="mirror",[^}]*\} ' + ("1" if trusted else "0"))
                self.assertEqual(b"no trusted CA certificates found" in metrics, not trusted, metrics)
                if PROMTOOL:
                    self.assertEqual(promtool_problems(metrics), "")
        self.assertEqual([request.target for request in self.server.requests], ["/files/100MB.bin"])
        self.assertEqual(stat.S_IMODE(self.root.file("/etc/ssl/speed/company-ca.pem").stat().st_mode), 0o644)

        # From the last name, nothing is left but the note by which
        # BusyBox's crontab asks crond to read the tables again, which crond
        # takes away (no crond runs here).
        self.remove()
        self.root.file("/var/spool/cron/crontabs/cron.update").unlink()
        # The private CA is the user's, and stays.
        shutil.rmtree(self.root.file("/etc/ssl"))
        self.assertEqual(self.root.added_since(before), {})
        self.assertEqual(self.root.tree(), before)

    def test_a_host_with_systemd_enables_the_timer_and_disables_it_before_the_uninstall(self):
        self.root.file("/run/systemd/system").mkdir(parents=True)
        systemctl = self.root.file("/usr/bin/systemctl")
        systemctl.write_text(FAKE_SYSTEMCTL)
        systemctl.chmod(0o755)
        before = self.root.tree()
        self.set_up_hosts()
        for unit in UNITS:
            self.assertTrue(self.root.file(f"/usr/local/lib/systemd/system/{unit}").is_file(), unit)
        log = self.root.file("/tmp/systemctl.log")
        self.assertEqual(log.read_text().splitlines(), ["daemon-reload", "enable --now speed-textfile@mirror.timer"])
        self.assertEqual(self.root.run("crontab -l", status=None).stdout, b"")
        log.unlink()
        self.remove()
        self.assertEqual(log.read_text().splitlines(), ["disable --now speed-textfile@mirror.timer", "daemon-reload"])
        self.assertEqual(self.root.tree(), before)


if __name__ == "__main__":
    unittest.main()
