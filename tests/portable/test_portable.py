"""The static builds for any Linux, beyond the unit and integration suites
that scripts/test-portable.sh runs with each of them: the tarball (its
install.sh in test_install) and its checksum, that the binary is static and
opens no shared object, the trust store of each distribution, and non-ASCII
host names with no locale files.

Names resolve through c-ares in every run of those suites: a name that only
a private /etc/hosts lists (test_request) and a name server that never
answers (test_setup_time) are tested there.

Skipped unless $SPEED_PORTABLE_TARBALL names the tarball of the binary under
test, and $SPEED_PORTABLE_VERSIONS the list of its library versions.
"""

import hashlib
import os
import re
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

from harness import (
    ScriptedServer,
    certificates,
    check_failure,
    check_report,
    http_response,
    namespace_refusal,
    replying,
    run_speed_with_hosts,
    run_speed_with_mounts,
    run_timeout,
    speed_binary,
    speed_env,
    subject_hash,
    tls_server_context,
    under_emulation,
    without_libraries,
)

TARBALL = os.environ.get("SPEED_PORTABLE_TARBALL")
SOURCE_DIR = Path(__file__).resolve().parents[2]
# The collector's files in the tarball's collector/, from the tree.
COLLECTOR = {
    "speed-textfile@.service.in": "packaging/prometheus/speed-textfile@.service.in",
    "speed-textfile@.timer": "packaging/prometheus/speed-textfile@.timer",
    "speed-alerts.rules.yml": "packaging/prometheus/speed-alerts.rules.yml",
    "fleet.md": "docs/fleet.md",
}
VERSIONS = os.environ.get("SPEED_PORTABLE_VERSIONS")
BODY = b"static body"


def setUpModule():
    if not TARBALL or not VERSIONS:
        raise unittest.SkipTest("needs a static build for any Linux: scripts/test-portable.sh runs this")


def tarball_arch() -> str:
    return re.fullmatch(r"speed-[0-9.]+-linux-(\w+)\.tar\.gz", Path(TARBALL).name).group(1)


class TarballTest(unittest.TestCase):
    def test_one_directory_holds_the_program_its_documents_and_every_licence(self):
        top = Path(TARBALL).name.removesuffix(".tar.gz")
        licences = ["OpenSSL", "c-ares", "curl", "gcc-runtime", "glibc", "isa-l", "libidn2", "nghttp2"]
        expected = {
            top: 0o755,
            f"{top}/speed": 0o755,
            f"{top}/speed.1": 0o644,
            f"{top}/LICENSE": 0o644,
            f"{top}/README-Linux.txt": 0o644,
            f"{top}/licenses": 0o755,
            f"{top}/licenses/library-versions.txt": 0o644,
            **{f"{top}/licenses/{name}.txt": 0o644 for name in licences},
            f"{top}/install.sh": 0o755,
            f"{top}/collector": 0o755,
            **{f"{top}/collector/{name}": 0o644 for name in COLLECTOR},
            f"{top}/collector/speed-textfile": 0o755,
            f"{top}/collector/speed-textfile.8.in": 0o644,
        }
        with tarfile.open(TARBALL) as tarball:
            members = tarball.getmembers()
            self.assertEqual({member.name: member.mode for member in members}, expected)
            # One fixed time and root's ownership throughout, as the same
            # sources give the same bytes.
            self.assertEqual({(member.uid, member.gid, member.uname, member.gname) for member in members},
                             {(0, 0, "", "")})
            self.assertEqual(len({member.mtime for member in members}), 1)
            self.assertEqual(tarball.extractfile(f"{top}/speed").read(), Path(speed_binary()).read_bytes())
            readme = tarball.extractfile(f"{top}/README-Linux.txt").read().decode()
            listed = tarball.extractfile(f"{top}/licenses/library-versions.txt").read().decode()
            # The collector's files as the tree holds them; its manual page
            # with the version filled in, the paths left to install.sh.
            copies = {"install.sh": "packaging/linux/install.sh",
                      "collector/speed-textfile": "packaging/prometheus/speed-textfile",
                      **{f"collector/{name}": source for name, source in COLLECTOR.items()}}
            for name, source in copies.items():
                with self.subTest(name):
                    self.assertEqual(tarball.extractfile(f"{top}/{name}").read(), (SOURCE_DIR / source).read_bytes())
            manual = tarball.extractfile(f"{top}/collector/speed-textfile.8.in").read().decode()
            version = re.fullmatch(r"speed-([0-9.]+)-linux-\w+", top).group(1)
            self.assertEqual(manual, (SOURCE_DIR / "docs/speed-textfile.8.in").read_text()
                             .replace("@PROJECT_VERSION@", version))
        self.assertEqual(listed, Path(VERSIONS).read_text())
        # The versions inside, named in the README where the build put them.
        self.assertNotIn("@LIBRARY_VERSIONS@", readme)
        for line in listed.splitlines():
            self.assertIn(f"\n  {line}\n", readme)

    @unittest.skipUnless(os.geteuid() == 0, "needs root: it runs BusyBox in a root of its own (chroot)")
    def test_the_readmes_check_then_unpack_runs_with_busybox_alone(self):
        """README-Linux.txt's commands, as written, for this tarball, run by
        BusyBox's sh in a root that holds BusyBox and the download alone, as
        on Alpine: the check passes, the tarball unpacks and installs for
        everyone as root, where there is no sudo; a tarball with one byte
        changed is refused before anything is unpacked."""
        busybox, chroot = shutil.which("busybox"), shutil.which("chroot", path="/usr/sbin:/usr/bin:/sbin:/bin")
        self.assertIsNotNone(busybox, "no busybox: scripts/install-deps.sh --portable installs busybox-static")
        name = Path(TARBALL).name
        top = name.removesuffix(".tar.gz")
        version = re.fullmatch(r"speed-([0-9.]+)-linux-\w+", top).group(1)
        with tarfile.open(TARBALL) as tarball:
            readme = tarball.extractfile(f"{top}/README-Linux.txt").read().decode()
        section = re.search(r"^Checking and unpacking\n-+\n(.*?)\n\n\n", readme, re.MULTILINE | re.DOTALL)
        self.assertIsNotNone(section, "README-Linux.txt has no section on checking and unpacking")
        commands = [line.strip() for line in re.findall(r"^  \S.*$", section[1], re.MULTILINE)]
        self.assertEqual([command.split()[0] for command in commands], ["grep", "tar", "cd"])
        # Then the lines that install it for everyone, as root.
        install = re.search(r"^To have it on the PATH for everyone.*?\n\n((?:  [^\n]*\n)+)", readme,
                            re.MULTILINE | re.DOTALL)
        self.assertIsNotNone(install, "README-Linux.txt says nowhere how to install it for everyone")
        commands += [line.strip() for line in install[1].splitlines()]
        script = "\n".join(command.replace("ARCH", tarball_arch()).replace("VERSION", version)
                           for command in commands)
        sums = Path(TARBALL).with_name("SHA256SUMS")
        digest = hashlib.sha256(Path(TARBALL).read_bytes()).hexdigest()
        self.assertIn(f"{digest}  {name}\n", sums.read_text())
        for changed in (False, True):
            with self.subTest(changed=changed), tempfile.TemporaryDirectory(prefix="speed-busybox-") as root:
                (Path(root) / "bin").mkdir()
                shutil.copy2(busybox, Path(root) / "bin/busybox")
                subprocess.run([chroot, root, "/bin/busybox", "--install", "-s", "/bin"], check=True, timeout=30)
                download = Path(root) / "download"
                download.mkdir()
                shutil.copy2(sums, download / "SHA256SUMS")
                data = bytearray(Path(TARBALL).read_bytes())
                if changed:
                    data[len(data) // 2] ^= 1
                (download / name).write_bytes(data)
                completed = subprocess.run(
                    [chroot, root, "/bin/sh", "-c", f"set -e\ncd /download\n{script}"],
                    env={"PATH": "/bin"}, capture_output=True, timeout=120)
                output = (completed.stdout + completed.stderr).decode(errors="replace")
                if changed:
                    self.assertNotEqual(completed.returncode, 0, output)
                    self.assertIn(f"{name}: FAILED", output)
                    self.assertFalse((download / top).exists(), output)
                else:
                    self.assertEqual(completed.returncode, 0, output)
                    self.assertIn(f"{name}: OK\n", completed.stdout.decode())
                    for path, mode in [("usr/local/bin/speed", 0o755), ("usr/local/share/man/man1/speed.1", 0o644)]:
                        self.assertEqual((Path(root) / path).stat().st_mode & 0o7777, mode, path)


# What `file` calls each architecture, and Debian's name for it.
FILE_ARCH = {"x86_64": "x86-64", "aarch64": "ARM aarch64", "armhf": "ARM, EABI5", "armel": "ARM, EABI5"}
DEBIAN_ARCH = {"aarch64": "arm64", "armhf": "armhf", "armel": "armel"}
# The last C library that Debian 12 built for armel: its security suite
# builds no armel, so that one stays behind the build machine's.
LAST_ARMEL_LIBC = "2.36-9+deb12u14"

# Every file a run may open or read: c-ares's configuration and the hosts
# file, what OpenSSL and the C library read for a certificate (the CA file,
# the default directory OpenSSL looks in, the local time zone), and the link
# to the program itself, which the static C library reads at start-up.
# docs/portable.md lists them.
MAY_OPEN = {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/host.conf", "/etc/svc.conf", "/etc/hosts",
            "/etc/ssl/certs", "/etc/localtime", "/proc/self/exe"}
_OPENED = re.compile(r'\b(?:open(?:at2?)?|readlink(?:at)?)\((?:\w+,\s*)?"([^"]*)"')


class StaticBinaryTest(unittest.TestCase):
    def test_file_calls_it_statically_linked_for_its_architecture(self):
        described = subprocess.run(["file", "-b", speed_binary()], capture_output=True, text=True,
                                   timeout=30, check=True).stdout
        self.assertIn("statically linked", described)
        self.assertIn(FILE_ARCH[tarball_arch()], described)

    def test_the_c_library_inside_is_the_build_machines_with_its_updates(self):
        """Debian 12's glibc for the binary's architecture, of the version the
        build machine's own libc6 has, not the cross compilers' copy of the
        release's first version (2.36-8): the version list names it, and the
        binary holds the tunables that gmon's overflow fix of 2.36-9+deb12u1
        (CVE-2023-0687) added, which 2.36-8 has none of. For armel, whose
        updates stopped a version earlier, the newest Debian 12 offers for
        it, at most the build machine's."""
        native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, timeout=30,
                                check=True).stdout.strip()
        arch = DEBIAN_ARCH.get(tarball_arch(), native)
        host = subprocess.run(["dpkg-query", "-W", "-f=${Version}", f"libc6:{native}"], capture_output=True,
                              text=True, timeout=30, check=True).stdout
        listed = Path(VERSIONS).read_text().splitlines()
        if arch == "armel":
            found = [line for line in listed if re.fullmatch(r"glibc \S+ \(libc6-dev:armel, as shipped\)", line)]
            self.assertEqual(len(found), 1, listed)
            version = found[0].split()[1]
            for relation, other in (("ge", LAST_ARMEL_LIBC), ("le", host)):
                with self.subTest(version=version, relation=relation, other=other):
                    self.assertEqual(subprocess.run(["dpkg", "--compare-versions", version, relation, other],
                                                    timeout=30).returncode, 0)
        else:
            self.assertIn(f"glibc {host} (libc6-dev:{arch}, as shipped)", listed)
        binary = Path(speed_binary()).read_bytes()
        for tunable in ("glibc.gmon.minarcs", "glibc.gmon.maxarcs"):
            with self.subTest(tunable=tunable):
                # Not assertIn, which would print the whole binary.
                self.assertTrue(tunable.encode() + b"\0" in binary, f"{speed_binary()} has no tunable {tunable}")

    def test_a_download_opens_no_shared_object_nor_any_file_beyond_its_configuration(self):
        """Where every library is at hand (strace, or qemu-user's own trace,
        outside the covered directories), a run over http and one over https
        to a name from /etc/hosts open nothing but the resolver's
        configuration and the trust store: no NSS or gconv module, no locale
        file."""
        refusal = namespace_refusal("mount")
        if refusal is not None:
            self.skipTest(f"no private mount namespace: {refusal}")
        ca_file = str(certificates().ca_file)
        with tempfile.TemporaryDirectory(prefix="speed-tests-static-") as directory:
            hosts = Path(directory) / "hosts"
            hosts.write_text("127.0.0.1 static.test\n")
            leaf = certificates().ca.issue("static", dns_names=("static.test",), ip_addresses=())
            for tls in (None, tls_server_context(leaf)):
                with self.subTest(scheme="https" if tls else "http"):
                    with ScriptedServer(replying(http_response(200, BODY)), tls=tls) as server:
                        url = server.url("/static", host="static.test")
                        stdout, opened = self.opened_files(["-url", url], hosts, Path(directory) / "trace")
                    check_report(stdout, len(BODY))
                    self.assertIn("/etc/hosts", opened)
                    self.assertEqual(opened - MAY_OPEN - {ca_file}, set(), opened)

    def opened_files(self, args, hosts: Path, trace: Path) -> tuple[bytes, set[str]]:
        if under_emulation():
            # qemu-user prints the guest's system calls on standard error.
            tracer = [*shlex.split(os.environ["SPEED_LAUNCHER"]), "-strace"]
        else:
            tracer = ["strace", "-f", "-qq", "-e", "trace=open,openat,openat2,readlink,readlinkat", "-o", str(trace),
                      "--"]
        completed = subprocess.run(
            ["unshare", "--mount", "sh", "-c", 'mount --bind "$1" /etc/hosts && shift && exec "$@"', "sh",
             str(hosts), *tracer, speed_binary(), *args],
            env=speed_env(ca_file=certificates().ca_file), stdin=subprocess.DEVNULL, capture_output=True,
            timeout=run_timeout(60),
        )
        self.assertEqual(completed.returncode, 0, completed.stderr)
        log = completed.stderr.decode(errors="replace") if under_emulation() else trace.read_text()
        return completed.stdout, set(_OPENED.findall(log))


NOT_FOUND = (
    "no trusted CA certificates found (looked for /etc/ssl/certs/ca-certificates.crt, "
    "/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem, and certificates in "
    "/etc/ssl/certs): set SSL_CERT_FILE to a file of trusted CA certificates, or SSL_CERT_DIR to a "
    "directory of them"
)


class TrustStoreTest(unittest.TestCase):
    """With SSL_CERT_FILE and SSL_CERT_DIR unset, the binary finds the trust
    store where each distribution keeps it. Each case runs with an /etc of
    its own, empty but for the files named: the test's CA in the place of a
    distribution's bundle ("trusted"), or another CA there ("stranger")."""

    def test_each_distributions_place_and_the_order_among_them(self):
        trusted = certificates().ca_file
        stranger = certificates().untrusted.cert_file  # a chain from another CA
        hashed = f"ssl/certs/{subject_hash(trusted)}.0"
        cases = [
            # name, files in /etc, variables, trusted?
            ("Debian, Ubuntu, Arch, Alpine, Gentoo", {"ssl/certs/ca-certificates.crt": trusted}, {}, True),
            ("Fedora, RHEL", {"pki/tls/certs/ca-bundle.crt": trusted}, {}, True),
            ("openSUSE", {"ssl/ca-bundle.pem": trusted}, {}, True),
            ("OpenSSL's own bundle", {"ssl/cert.pem": trusted}, {}, True),
            ("a hashed directory alone", {hashed: trusted}, {}, True),
            ("the first bundle found is the one read",
             {"ssl/certs/ca-certificates.crt": stranger, "pki/tls/certs/ca-bundle.crt": trusted}, {}, False),
            ("the hashed directory beside the bundle",
             {"ssl/certs/ca-certificates.crt": stranger, hashed: trusted}, {}, True),
            ("SSL_CERT_FILE in place of the search",
             {"ssl/certs/ca-certificates.crt": trusted}, {"SSL_CERT_FILE": stranger}, False),
            ("SSL_CERT_DIR in place of the search", {"speed-ca/" + hashed.split("/")[-1]: trusted},
             {"SSL_CERT_DIR": "/etc/speed-ca"}, True),
            ("nothing there", {}, {}, None),
        ]
        with ScriptedServer(replying(http_response(200, BODY)), tls=tls_server_context(certificates().good)) as server:
            for name, files, variables, outcome in cases:
                with self.subTest(name), tempfile.TemporaryDirectory(prefix="speed-tests-etc-") as etc:
                    for relative, source in files.items():
                        (Path(etc) / relative).parent.mkdir(parents=True, exist_ok=True)
                        (Path(etc) / relative).write_bytes(Path(source).read_bytes())
                    env = speed_env(extra={key: str(value) for key, value in variables.items()})
                    status, stdout, stderr = run_speed_with_mounts([(etc, "/etc")], ["-url", server.url("/ca")],
                                                                   env=env)
                    self.assertEqual((status, stderr), (0, b""), stdout)
                    if outcome:
                        check_report(stdout, len(BODY))
                    elif outcome is None:
                        self.assertEqual(check_failure(stdout), NOT_FOUND)
                    else:
                        self.assertIn("certificate", check_failure(stdout))


# 2040-01-01 00:00:00 UTC, past what a 32-bit time_t holds: stat fails with
# EOVERFLOW on such a file where the C library's time is 32 bits.
AFTER_2038 = 2208988800


class FilesDatedAfter2038Test(unittest.TestCase):
    def test_a_bundle_and_a_hashed_certificate_dated_2040_are_read(self):
        trusted = certificates().ca_file
        name = f"{subject_hash(trusted)}.0"
        cases = [
            # name, file dated 2040 (a link to it where given), link in /etc
            ("the bundle", "ssl/certs/ca-certificates.crt", None),
            ("a hashed link's target", "ssl/certs/speed-ca.pem", f"ssl/certs/{name}"),
        ]
        with ScriptedServer(replying(http_response(200, BODY)), tls=tls_server_context(certificates().good)) as server:
            for case, dated, link in cases:
                with self.subTest(case), tempfile.TemporaryDirectory(prefix="speed-tests-etc-") as etc:
                    target = Path(etc) / dated
                    target.parent.mkdir(parents=True)
                    target.write_bytes(Path(trusted).read_bytes())
                    os.utime(target, (AFTER_2038, AFTER_2038))
                    if link is not None:
                        (Path(etc) / link).symlink_to(target.name)
                        os.utime(Path(etc) / link, (AFTER_2038, AFTER_2038), follow_symlinks=False)
                    status, stdout, stderr = run_speed_with_mounts([(etc, "/etc")], ["-url", server.url("/2040")],
                                                                   env=speed_env())
                    self.assertEqual((status, stderr), (0, b""), stdout)
                    check_report(stdout, len(BODY))


class HostNameWithoutLocaleTest(unittest.TestCase):
    def test_a_non_ascii_name_goes_out_in_its_idna_form_with_no_locale_files(self):
        # Run where no locale file can be found (without_libraries.py covers
        # /usr/lib/locale and /usr/share/i18n), under a locale that exists
        # nowhere.
        self.assertTrue(without_libraries(), "runs only where the locale files are covered")
        env = speed_env(extra={"LANG": "xx_XX.UTF-8", "LC_ALL": "xx_XX.UTF-8"})
        with ScriptedServer(replying(http_response(200, BODY))) as server:
            status, stdout, stderr = run_speed_with_hosts(
                ["-url", f"http://b\u00fccher.test:{server.port}/"], "127.0.0.1 xn--bcher-kva.test\n", env=env)
        self.assertEqual((status, stderr), (0, b""), stdout)
        check_report(stdout, len(BODY))
        self.assertEqual([request.header("Host") for request in server.requests],
                         [f"xn--bcher-kva.test:{server.port}"])


if __name__ == "__main__":
    unittest.main()
