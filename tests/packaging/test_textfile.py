"""The collector for the node exporter's textfile directory
(packaging/prometheus/speed-textfile and its awk program) and its systemd units.

The script finds `speed` on PATH. Here that is a stand-in: one that runs the
binary under test and keeps a copy of its output, so that the file can be held
to the figures of that very run, or one that prints crafted output. Each file
is read twice: by the parser of Prometheus's Python client, and by the
grammar of the text format below, since that parser lets much through.

The source directory, the build directory, the binary and the program that
runs it come from the environment (SPEED_SOURCE_DIR, SPEED_BUILD_DIR,
SPEED_BINARY, SPEED_LAUNCHER).
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))
import harness  # noqa: E402
from test_nginx import NGINX, free_port  # noqa: E402

SOURCE_DIR = Path(os.environ["SPEED_SOURCE_DIR"])
BUILD_DIR = Path(os.environ["SPEED_BUILD_DIR"])
SCRIPT = SOURCE_DIR / "packaging/prometheus/speed-textfile"
TEXTFILE_DIRECTORY = "/var/lib/prometheus/node-exporter"

FIGURES = ("speed_connection_duration_seconds", "speed_transfer_duration_seconds",
           "speed_downloaded_bytes", "speed_download_rate_bits_per_second")
SUCCESS = "speed_download_success"
LAST_RUN = "speed_last_run_timestamp_seconds"

# ---------------------------------------------------------------------------
# The text format (version 0.0.4), as Prometheus's own Go parser reads it.

_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
_LABEL = r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"'
_VALUE = r"[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?|[-+]?Inf|NaN"
_SAMPLE = re.compile(rf"({_NAME})\{{({_LABEL}(?:,{_LABEL})*)\}} ({_VALUE})")
_UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


def samples(text: str) -> dict[tuple[str, tuple], str]:
    """(name, sorted labels) -> value as written, for a file that keeps to the
    text format: HELP and TYPE (gauge) before a metric's one sample, every
    label value escaped, no series twice. Fails the test otherwise."""
    found = {}
    announced = []
    for line in text.split("\n")[:-1]:
        help_or_type = re.fullmatch(rf"# (HELP|TYPE) ({_NAME}) (.+)", line)
        if help_or_type:
            kind, name, rest = help_or_type.groups()
            assert kind == "HELP" or rest == "gauge", line
            assert "\\" not in rest, line
            announced.append((kind, name))
            continue
        sample = _SAMPLE.fullmatch(line)
        assert sample, f"not a sample line of the text format: {line!r}"
        name, labels, value = sample[1], sample[2], sample[sample.lastindex]
        assert announced[-2:] == [("HELP", name), ("TYPE", name)], f"{name} is not announced just before its sample"
        pairs = tuple(sorted((key, re.sub(r'\\[\\"n]', lambda m: _UNESCAPE[m[0]], value))
                             for key, value in re.findall(_LABEL, labels)))
        assert (name, pairs) not in found, f"series twice: {line!r}"
        found[(name, pairs)] = value
    assert text.endswith("\n"), "the file does not end with a line feed"
    return found


def prometheus_samples(text: str) -> dict[tuple[str, tuple], float]:
    """The same file as the Prometheus client's parser reads it."""
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def seconds_text(nanoseconds: int) -> str:
    """Exact decimal seconds, without trailing zeros."""
    return format(Decimal(nanoseconds).scaleb(-9).normalize(), "f")


def nearest_single(value: Fraction) -> Fraction:
    """The single-precision value nearest value > 0, ties to even, exactly."""
    exponent = value.numerator.bit_length() - value.denominator.bit_length()
    if Fraction(2) ** exponent > value:
        exponent -= 1
    scaled = value / Fraction(2) ** (exponent - 23)
    whole = scaled.numerator // scaled.denominator
    rest = scaled - whole
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2 == 1):
        whole += 1
    return whole * Fraction(2) ** (exponent - 23)


# ---------------------------------------------------------------------------
# Running the script


def stand_in(directory: Path, body: str) -> Path:
    """An executable `speed` in directory running the shell commands of body."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "speed"
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return directory


def recording_speed(directory: Path, copy: Path) -> Path:
    """A `speed` that runs the binary under test and keeps a copy of its output."""
    command = shlex.join([*harness.speed_launcher(), harness.speed_binary()])
    return stand_in(directory, f'{command} "$@" > {shlex.quote(str(copy))}\n'
                               f'status=$?\ncat {shlex.quote(str(copy))}\nexit $status\n')


def printing_speed(directory: Path, output: bytes, errors: bytes = b"", status: int = 0) -> Path:
    """A `speed` that prints output, and errors on standard error."""
    (directory / "output").parent.mkdir(parents=True, exist_ok=True)
    (directory / "output").write_bytes(output)
    (directory / "errors").write_bytes(errors)
    return stand_in(directory, f'cat "{directory}/output"\ncat "{directory}/errors" >&2\nexit {status}\n')


def collect(url: str, directory: Path, path: Path, timeout: float = 60) -> subprocess.CompletedProcess:
    """The script for url and directory, with path ahead of the system's on PATH."""
    return subprocess.run([str(SCRIPT), url, str(directory)], env={**harness.speed_env(), "PATH": f"{path}:/usr/bin:/bin"},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.run_timeout(timeout))


class Written:
    """The one file a run left in its directory, read both ways."""

    def __init__(self, directory: Path):
        entries = sorted(directory.iterdir())
        assert len(entries) == 1 and entries[0].suffix == ".prom", f"expected one .prom file, found {entries}"
        self.path = entries[0]
        self.raw = self.path.read_bytes()
        # The exposition format is UTF-8; a byte that is not stops the scrape.
        self.text = self.raw.decode("utf-8")
        self.samples = samples(self.text)
        parsed = prometheus_samples(self.text)
        assert parsed.keys() == self.samples.keys(), (parsed, self.samples)
        for key, value in self.samples.items():
            assert parsed[key] == float(value), (key, parsed[key], value)

    def value(self, name: str) -> str:
        values = [value for (found, _), value in self.samples.items() if found == name]
        assert len(values) == 1, f"{name}: {values}"
        return values[0]

    def labels(self, name: str = SUCCESS) -> dict[str, str]:
        return dict(next(labels for found, labels in self.samples if found == name))

    def names(self) -> set[str]:
        return {name for name, _ in self.samples}


class ScriptTestCase(unittest.TestCase):
    def setUp(self):
        self.work = Path(self.enterContext(tempfile.TemporaryDirectory(prefix="speed-textfile-")))
        self.directory = self.work / "textfile"
        self.directory.mkdir()

    def collect(self, url: str, path: Path) -> Written:
        result = collect(url, self.directory, path)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return Written(self.directory)

    def assert_failure(self, written: Written, url: str, reason: str) -> None:
        """A failed run: success 0 with url and reason, the time of the run,
        and none of the figures."""
        self.assertEqual(written.value(SUCCESS), "0")
        self.assertEqual(written.labels(), {"url": url, "reason": reason})
        self.assertEqual(written.labels(LAST_RUN), {"url": url})
        self.assertEqual(written.names(), {SUCCESS, LAST_RUN})


# ---------------------------------------------------------------------------


@unittest.skipUnless(os.access(NGINX, os.X_OK), "needs nginx")
class NginxTest(ScriptTestCase):
    """The binary under test against nginx on loopback."""

    # Above 16 MiB the report's single-precision figure rounds the count: the
    # file says 20971536 bytes for these 20971537.
    FILE_SIZE = 20 * 1024 * 1024 + 17

    @classmethod
    def setUpClass(cls):
        cls.server = Path(tempfile.mkdtemp(prefix="speed-textfile-nginx-"))
        cls.addClassCleanup(shutil.rmtree, cls.server, ignore_errors=True)
        www = cls.server / "www"
        www.mkdir()
        (www / "file.bin").write_bytes(os.urandom(cls.FILE_SIZE))
        # nginx's workers read the files as another user.
        for path in (cls.server, www, www / "file.bin"):
            path.chmod(0o755 if path.is_dir() else 0o644)
        cls.port = free_port()
        (cls.server / "nginx.conf").write_text(f"""worker_processes 1;
error_log {cls.server}/error.log warn;
pid {cls.server}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log {cls.server}/access.log;
  client_body_temp_path {cls.server}/body;
  types {{ application/octet-stream bin; }}
  server {{ listen {harness.LOOPBACK}:{cls.port}; root {www}; }}
}}
""")
        cls.nginx = subprocess.Popen([NGINX, "-p", str(cls.server), "-c", str(cls.server / "nginx.conf"),
                                      "-g", "daemon off;"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls.stop)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((harness.LOOPBACK, cls.port), 0.2).close()
                break
            except OSError:
                if cls.nginx.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError((cls.server / "error.log").read_text(errors="replace"))
                time.sleep(0.1)

    @classmethod
    def stop(cls):
        cls.nginx.terminate()
        cls.nginx.wait(timeout=10)

    def setUp(self):
        super().setUp()
        self.report = self.work / "report"
        self.path = recording_speed(self.work / "bin", self.report)

    def url(self, name: str) -> str:
        return f"http://{harness.LOOPBACK}:{self.port}/{name}"

    def requests(self) -> int:
        return len((self.server / "access.log").read_text().splitlines())

    def test_the_file_holds_the_figures_of_the_run(self):
        requests = self.requests()
        before = int(time.time())
        written = self.collect(self.url("file.bin"), self.path)
        after = int(time.time())
        report = harness.check_report(self.report.read_bytes(), self.FILE_SIZE)

        self.assertRegex(written.path.name, rf"^speed-127\.0\.0\.1_{self.port}-[0-9]+\.prom$")
        self.assertEqual(written.path.stat().st_mode & 0o777, 0o644)
        self.assertEqual(written.labels(), {"url": self.url("file.bin")})
        megabits, _ = harness.expected_speeds(report.get_time_ns, self.FILE_SIZE)
        rate = float("inf") if megabits == "+Inf" else nearest_single(Fraction(megabits)) * 2**20
        for name, expected in [
            (SUCCESS, "1"),
            ("speed_connection_duration_seconds", seconds_text(report.open_time_ns)),
            ("speed_transfer_duration_seconds", seconds_text(report.get_time_ns)),
            ("speed_downloaded_bytes", "20971536"),
        ]:
            with self.subTest(metric=name):
                self.assertEqual(written.value(name), expected)
        self.assertEqual(float(written.value("speed_download_rate_bits_per_second")), rate)
        self.assertLessEqual(before, int(written.value(LAST_RUN)))
        self.assertLessEqual(int(written.value(LAST_RUN)), after)
        self.assertEqual(self.requests(), requests + 1)

    def test_a_failed_run_replaces_the_figures_of_the_run_before(self):
        flaky = self.server / "www/flaky.bin"
        flaky.write_bytes(b"x" * 5000)
        flaky.chmod(0o644)
        self.addCleanup(flaky.unlink, missing_ok=True)
        first = self.collect(self.url("flaky.bin"), self.path)
        self.assertEqual(first.value(SUCCESS), "1")
        self.assertTrue(set(FIGURES) <= first.names())

        flaky.unlink()
        time.sleep(1.1)
        second = self.collect(self.url("flaky.bin"), self.path)
        self.assertEqual(second.path, first.path)
        self.assert_failure(second, self.url("flaky.bin"), "404 Not Found")
        self.assertGreater(int(second.value(LAST_RUN)), int(first.value(LAST_RUN)))


class AddressTest(ScriptTestCase):
    """What the url and reason labels show of an address, with the binary
    under test: never the user information, and always a valid label."""

    def test_labels_of_addresses_with_user_information_and_odd_characters(self):
        missing_scheme = re.escape("the address needs http:// or https:// in front: ")
        with harness.closed_port() as port:
            host = f"127.0.0.1:{port}"
            # Without the time curl took: the same label from run to run.
            # libcurl 8.23 writes the place as host:port.
            refused = rf"Failed to connect to 127\.0\.0\.1(?: port |:){port}: [^0-9]+"
            # Every password holds S3CR, which must appear nowhere.
            cases = [
                (f"http://user:S3CR3T@{host}/file.bin", f"http://{host}/file.bin", refused),
                (f'http://us"er:S3CR"3\\T@{host}/a"b\\c', f'http://{host}/a"b\\c', refused),
                # An "@" in the password, which the binary refuses: the label
                # loses everything up to the last one.
                (f"http://user:S3CR@3T@{host}/", f"http://{host}/", ".+"),
                (f"http://user:S3CR3T@{host}/x%0Ay\\n", f"http://{host}/x%0Ay\\n", refused),
                # A real line feed and a blank are percent-encoded in the label.
                (f"http://user:S3CR3T@{host}/a\nb c", f"http://{host}/a%0Ab%20c", ".+"),
                # The one reason that quotes the address: quoted without it.
                ("ftp://user:S3CR3T@127.0.0.1/file.bin", "ftp://127.0.0.1/file.bin",
                 missing_scheme + re.escape('"ftp://127.0.0.1/file.bin"')),
                ("user:S3CR3T@127.0.0.1/file.bin", "127.0.0.1/file.bin",
                 missing_scheme + re.escape('"127.0.0.1/file.bin"')),
                (' http://user:S3CR"3T@127.0.0.1/', "%20http://127.0.0.1/",
                 missing_scheme + re.escape('"%20http://127.0.0.1/"')),
            ]
            for url, label, reason in cases:
                with self.subTest(url=url):
                    shutil.rmtree(self.directory)
                    self.directory.mkdir()
                    report = self.work / "report"
                    written = self.collect(url, recording_speed(self.work / "bin", report))
                    self.assertNotIn(b"S3CR", written.raw + written.path.name.encode())
                    self.assertIn(b"Error reading Web resource:", report.read_bytes())
                    self.assertRegex(written.labels().get("reason", ""), f"^{reason}$")
                    self.assert_failure(written, label, written.labels()["reason"])

    def test_the_file_name_follows_the_url_as_labelled(self):
        bin_dir = printing_speed(self.work / "bin", harness.failure_output("404 Not Found"))

        def name(url: str) -> str:
            shutil.rmtree(self.directory)
            self.directory.mkdir()
            return self.collect(url, bin_dir).path.name

        plain = name("https://example.org/a.bin")
        self.assertRegex(plain, r"^speed-example\.org-[0-9]+\.prom$")
        self.assertEqual(name("https://example.org/a.bin"), plain)
        # The same series, so the same file, whatever the credentials.
        self.assertEqual(name("https://user:pass@example.org/a.bin"), plain)
        self.assertNotEqual(name("https://example.org/b.bin"), plain)
        self.assertRegex(name("http://[::1]:8080/x"), r"^speed-___1__8080-[0-9]+\.prom$")
        self.assertRegex(name(""), r"^speed-[0-9]+\.prom$")


class ReportTest(ScriptTestCase):
    """The report read back exactly, from crafted output of a stand-in."""

    def figures(self, open_ns: int, get_ns: int, size: int) -> Written:
        output = harness.START_LINE + harness.report_text(harness.duration_text(open_ns),
                                                          harness.duration_text(get_ns), size).encode()
        return self.collect("https://example.org/file.bin", printing_speed(self.work / "bin", output))

    def test_durations_in_every_text_form(self):
        for nanoseconds in [0, 1, 999, 1_000, 1_500, 999_999, 1_000_000, 312_456_789, 1_000_000_000,
                            8_500_999_999, 60_000_000_000, 3_600_000_000_000, 3_723_500_000_000,
                            90_061_001_000_000, 3_600_000_000_000_000_001, 2**63 - 1]:
            with self.subTest(nanoseconds=nanoseconds, text=harness.duration_text(nanoseconds)):
                written = self.figures(nanoseconds, nanoseconds, 1024)
                self.assertEqual(written.value("speed_connection_duration_seconds"), seconds_text(nanoseconds))
                self.assertEqual(written.value("speed_transfer_duration_seconds"), seconds_text(nanoseconds))

    def test_bytes_and_rate_from_the_single_precision_figures(self):
        for size, get_ns in [(1, 3_000_000), (1023, 1_000_000), (1024, 999_000), (16_777_216, 1_234_999_999),
                             (16_777_217, 12_000_000_000), (20_971_539, 8_500_000_000),
                             (1_073_741_824, 1_000_000), (123_456_789_012, 12_000_000_000),
                             (2**63 - 1, 3_600_000_000_000)]:
            with self.subTest(size=size):
                written = self.figures(1_000_000, get_ns, size)
                lines = harness.report_text("1ms", harness.duration_text(get_ns), size).split("\n")
                kilobytes, megabits = lines[6].split()[3], lines[9].split()[0]
                # S(size), the count rounded to 24 significant bits.
                self.assertEqual(int(written.value("speed_downloaded_bytes")),
                                 nearest_single(Fraction(size)))
                self.assertEqual(Fraction(written.value("speed_downloaded_bytes")),
                                 nearest_single(Fraction(kilobytes)) * 1024)
                rate = written.value("speed_download_rate_bits_per_second")
                if megabits == "+Inf":
                    self.assertEqual(rate, "+Inf")
                else:
                    self.assertEqual(float(rate), nearest_single(Fraction(megabits)) * 2**20)


class FailureTest(ScriptTestCase):
    """Every way a run can end without a report, with crafted output."""

    URL = "https://example.org/file.bin"

    def test_reasons(self):
        report = harness.report_text("1ms", "2ms", 1024).encode()
        long_text = "é" * 150
        cases = [
            ("the start line alone", harness.START_LINE, b"", 0,
             "no report: the body was empty or broke off"),
            ("a report cut short", harness.START_LINE + report[:200], b"", 0, "the report could not be read"),
            ("a duration in no known form", harness.START_LINE + report.replace(b"1ms", b"1.0000001ms"), b"", 0,
             "the report could not be read"),
            ("the failure lines", harness.failure_output("404 Not Found"), b"", 0, "404 Not Found"),
            ("text in any script", harness.failure_output("503 Überlastet – 稍后再试\tbitte"), b"", 0,
             "503 Überlastet – 稍后再试\tbitte"),
            # Cut between characters: 196 bytes of two-byte letters, then "...".
            ("a long reason", harness.failure_output(long_text), b"", 0, "é" * 98 + "..."),
            # Not what the binary prints, but what the label must survive.
            ("control and stray bytes", b"Error reading Web resource:  a\x1b[2Jb\xff\xc3\n", b"", 0,
             "a\\x1b[2Jb\\xff\\xc3"),
            ("an unknown first line", b"hello\n", b"", 0, "unexpected output from speed: hello"),
            ("a rejected command line", b"", b"flag provided but not defined: -url\nusage\n", 2,
             "speed exited with status 2: flag provided but not defined: -url"),
            ("no output at all", b"", b"", 1, "speed exited with status 1 and printed nothing"),
        ]
        for case, output, errors, status, reason in cases:
            with self.subTest(case):
                written = self.collect(self.URL, printing_speed(self.work / "bin", output, errors, status))
                self.assert_failure(written, self.URL, reason)
                self.assertLessEqual(len(written.labels()["reason"].encode()), 200)

    def test_no_speed_on_path(self):
        # A PATH with the tools the script uses and nothing else: it needs
        # no package beyond the essential ones.
        tools = self.work / "tools"
        tools.mkdir()
        for tool in ("awk", "cat", "chmod", "cksum", "date", "mktemp", "mv", "readlink", "rm"):
            (tools / tool).symlink_to(shutil.which(tool))
        result = subprocess.run([str(SCRIPT), self.URL, str(self.directory)], env={"PATH": str(tools)},
                                capture_output=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assert_failure(Written(self.directory), self.URL, "speed was not found on PATH")

    def test_a_stopped_run_says_so(self):
        started = self.work / "started"
        bin_dir = stand_in(self.work / "bin", f'echo $$ > "{started}"\nexec sleep 60\n')
        script = subprocess.Popen([str(SCRIPT), self.URL, str(self.directory)],
                                  env={**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin"},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not (started.exists() and started.read_text().strip()):
            self.assertLess(time.monotonic(), deadline, "the stand-in did not start")
            time.sleep(0.05)
        script.send_signal(signal.SIGTERM)
        self.assertEqual(script.wait(timeout=30), 0, script.stderr.read())
        script.stderr.close()
        self.assert_failure(Written(self.directory), self.URL, "stopped before the run ended")
        with self.assertRaises(ProcessLookupError):
            os.kill(int(started.read_text()), 0)


class CommandLineTest(ScriptTestCase):
    def test_wrong_usage_and_a_directory_it_cannot_write(self):
        bin_dir = printing_speed(self.work / "bin", harness.failure_output("404 Not Found"))
        for arguments, status, message in [
            ([], 2, "usage: speed-textfile URL [DIRECTORY]"),
            (["a", "b", "c"], 2, "usage: speed-textfile URL [DIRECTORY]"),
            (["https://example.org/", str(self.work / "missing")], 1,
             f"speed-textfile: cannot write in {self.work / 'missing'}"),
        ]:
            with self.subTest(arguments=arguments):
                result = subprocess.run([str(SCRIPT), *arguments], env={"PATH": f"{bin_dir}:/usr/bin:/bin"},
                                        capture_output=True, timeout=30)
                self.assertEqual(result.returncode, status)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(list(self.work.glob("**/*.prom")), [])

    def test_the_default_directory_is_debians_textfile_directory(self):
        refusal = harness.namespace_refusal("mount")
        if refusal is not None:
            self.skipTest(f"no private mount namespace: {refusal}")
        bin_dir = printing_speed(self.work / "bin", harness.failure_output("404 Not Found"))
        # A private /var/lib, seen by this run alone.
        result = subprocess.run(
            ["unshare", "--mount", "sh", "-c",
             f'mount -t tmpfs tmpfs /var/lib && mkdir -p {TEXTFILE_DIRECTORY} && "$0" https://example.org/ && '
             f"cat {TEXTFILE_DIRECTORY}/*.prom", str(SCRIPT)],
            env={"PATH": f"{bin_dir}:/usr/bin:/bin:/usr/sbin:/sbin"}, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b'speed_download_success{url="https://example.org/",reason="404 Not Found"} 0',
                      result.stdout)


class UnitsTest(unittest.TestCase):
    """The service and timer template, as installed for a prefix."""

    def install(self, prefix: str, destdir: str = "") -> None:
        """The collector's component alone: its manifest is its own, so a
        `make install` running beside this test keeps the one it reads."""
        manifest = BUILD_DIR / "install_manifest_textfile.txt"
        self.addCleanup(manifest.unlink, missing_ok=True)
        result = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--component", "textfile", "--prefix", prefix],
                                env={**os.environ, "DESTDIR": destdir}, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)

    def stage(self) -> Path:
        return Path(self.enterContext(tempfile.TemporaryDirectory(prefix="speed-units-")))

    def test_units_pass_systemd_analyze_verify(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("needs systemd-analyze")
        # Installed into a prefix inside the stage, so that the script the
        # service names is where the check looks for it.
        prefix = self.stage() / "usr"
        self.install(str(prefix))
        env = {**os.environ, "SYSTEMD_UNIT_PATH": f"{prefix}/lib/systemd/system:"}
        units = ["speed-textfile@office.service", "speed-textfile@office.timer"]
        verify = subprocess.run(["systemd-analyze", "verify", *units], env=env, capture_output=True, timeout=60)
        self.assertEqual((verify.returncode, verify.stdout.decode(), verify.stderr.decode()), (0, "", ""))
        # The sandbox as systemd rates it, from 0 (fully confined) to 10; a
        # service without any setting rates 9.6. The threshold is in tenths.
        security = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=20", units[0]],
                                  env=env, capture_output=True, timeout=60)
        self.assertEqual(security.returncode, 0, security.stdout.decode() + security.stderr.decode())

    def test_units_name_the_script_and_directory_of_their_install(self):
        for prefix in ("/usr", "/usr/local"):
            with self.subTest(prefix=prefix):
                stage = self.stage()
                self.install(prefix, str(stage))
                service = (stage / prefix.lstrip("/") / "lib/systemd/system/speed-textfile@.service").read_text()
                settings = dict(re.findall(r"^(ExecStart|ReadWritePaths|Documentation)=(.*)$", service, re.M))
                self.assertEqual(settings, {
                    "ExecStart": f"{prefix}/lib/speed/speed-textfile ${{URL}} {TEXTFILE_DIRECTORY}",
                    "ReadWritePaths": TEXTFILE_DIRECTORY,
                    "Documentation": f"man:speed(1) file:{prefix}/share/doc/speed/README.md",
                })


if __name__ == "__main__":
    unittest.main()
