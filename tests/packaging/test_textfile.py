"""The collector for the node exporter's textfile directory
(packaging/prometheus/speed-textfile), its systemd units and its example
alerting rules.

The script finds `speed` on PATH. Here that is a stand-in: one that runs the
binary under test and keeps a copy of its output, so that the file can be held
to the figures of that very run, or one that prints crafted output. Each file
is read three times: by Prometheus's own linter (promtool check metrics), by
the parser of Prometheus's Python client, and by the grammar of the text
format below, since that parser lets much through. tests/packaging/
test_prometheus.py serves the files to a real Prometheus.

The source directory, the build directory, the binary and the program that
runs it come from the environment (SPEED_SOURCE_DIR, SPEED_BUILD_DIR,
SPEED_BINARY, SPEED_LAUNCHER). The module runs on Python 3.9, as the script
does (scripts/check-release.sh bullseye).
"""

from __future__ import annotations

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
from fractions import Fraction
from pathlib import Path

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))
import harness  # noqa: E402
from test_nginx import NGINX, free_port  # noqa: E402

SOURCE_DIR = Path(os.environ["SPEED_SOURCE_DIR"])
BUILD_DIR = Path(os.environ["SPEED_BUILD_DIR"])
SCRIPT = SOURCE_DIR / "packaging/prometheus/speed-textfile"
ALERTS = SOURCE_DIR / "packaging/prometheus/speed-alerts.rules.yml"
ALERT_TESTS = Path(__file__).resolve().parent / "speed-alerts.test.yml"
TEXTFILE_DIRECTORY = "/var/lib/prometheus/node-exporter"
# Debian 12's prometheus package; the roots of the other releases leave it out.
PROMTOOL = shutil.which("promtool")

FIGURES = ("speed_connection_duration_seconds", "speed_transfer_duration_seconds",
           "speed_downloaded_bytes", "speed_download_rate_bytes_per_second")
SUCCESS = "speed_download_success"
FAILURE = "speed_download_failure_info"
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


def seconds_value(nanoseconds: int) -> float:
    """The duration in seconds as the file's float holds it: the double
    nearest the exact value."""
    return float(Fraction(nanoseconds, 10**9))


# ---------------------------------------------------------------------------
# Running the script


def temporary_directory(case: unittest.TestCase, prefix: str) -> Path:
    """A directory removed when the test ends."""
    directory = tempfile.TemporaryDirectory(prefix=prefix)
    case.addCleanup(directory.cleanup)
    return Path(directory.name)


def stand_in(directory: Path, body: str) -> Path:
    """An executable `speed` in directory running the shell commands of body."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "speed"
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return directory


def recording_speed(directory: Path, copy: Path, command: list[str] | None = None, env: dict | None = None) -> Path:
    """A `speed` that runs the binary under test and keeps a copy of its
    output; command runs it in place of the binary, with env exported."""
    command = command or [*harness.speed_launcher(), harness.speed_binary()]
    exports = "".join(f"export {name}={shlex.quote(value)}\n" for name, value in (env or {}).items())
    return stand_in(directory, f'{exports}{shlex.join(command)} "$@" > {shlex.quote(str(copy))}\n'
                               f'status=$?\ncat {shlex.quote(str(copy))}\nexit $status\n')


def printing_speed(directory: Path, output: bytes, errors: bytes = b"", status: int = 0) -> Path:
    """A `speed` that prints output, and errors on standard error."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "output").write_bytes(output)
    (directory / "errors").write_bytes(errors)
    return stand_in(directory, f'cat "{directory}/output"\ncat "{directory}/errors" >&2\nexit {status}\n')


def collect(arguments: list[str], path: Path, env: dict | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    """The script with arguments, with path ahead of the system's on PATH."""
    return subprocess.run([str(SCRIPT), *arguments],
                          env={**harness.speed_env(), "PATH": f"{path}:/usr/bin:/bin", **(env or {})},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.run_timeout(timeout))


def promtool_problems(content: bytes) -> str:
    """What promtool check metrics says of a file: nothing for a clean one."""
    result = subprocess.run([PROMTOOL, "check", "metrics"], input=content, capture_output=True, timeout=30)
    return "" if result.returncode == 0 and not result.stdout + result.stderr else \
        f"exit {result.returncode}: {(result.stdout + result.stderr).decode(errors='replace')}"


class Written:
    """The one file a run left in its directory, read three ways."""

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
        if PROMTOOL:
            problems = promtool_problems(self.raw)
            assert not problems, f"promtool check metrics on {self.path.name}: {problems}\n{self.text}"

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
        self.work = temporary_directory(self, "speed-textfile-")
        self.directory = self.work / "textfile"
        self.directory.mkdir()

    def collect(self, url: str, path: Path, *options: str, env: dict | None = None) -> Written:
        result = collect([*options, url, str(self.directory)], path, env)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.last_result = result
        return Written(self.directory)

    def fresh(self) -> None:
        shutil.rmtree(self.directory)
        self.directory.mkdir()

    def assert_failure(self, written: Written, labels: dict, reason: str) -> None:
        """A failed run: success 0 with the same labels as a good run's, the
        reason in the failure's info metric, the time of the run, and none of
        the figures."""
        self.assertEqual(written.value(SUCCESS), "0.0")
        self.assertEqual(written.labels(), labels)
        self.assertEqual(written.value(FAILURE), "1.0")
        self.assertEqual(written.labels(FAILURE), {**labels, "reason": reason})
        self.assertEqual(written.labels(LAST_RUN), labels)
        self.assertEqual(written.names(), {SUCCESS, FAILURE, LAST_RUN})


class Nginx:
    """nginx serving files from a directory of its own on loopback."""

    def __init__(self, files: dict[str, bytes]):
        self.server = Path(tempfile.mkdtemp(prefix="speed-textfile-nginx-"))
        self.www = self.server / "www"
        self.www.mkdir()
        for name, content in files.items():
            self.put(name, content)
        # nginx's workers read the files as another user.
        for path in (self.server, self.www):
            path.chmod(0o755)
        self.port = free_port()
        (self.server / "nginx.conf").write_text(f"""worker_processes 1;
error_log {self.server}/error.log warn;
pid {self.server}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log {self.server}/access.log;
  client_body_temp_path {self.server}/body;
  types {{ application/octet-stream bin; }}
  server {{ listen {harness.LOOPBACK}:{self.port}; root {self.www}; }}
}}
""")
        self.process = subprocess.Popen([NGINX, "-p", str(self.server), "-c", str(self.server / "nginx.conf"),
                                         "-g", "daemon off;"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((harness.LOOPBACK, self.port), 0.2).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError((self.server / "error.log").read_text(errors="replace"))
                time.sleep(0.1)

    def put(self, name: str, content: bytes) -> None:
        (self.www / name).write_bytes(content)
        (self.www / name).chmod(0o644)

    def url(self, name: str) -> str:
        return f"http://{harness.LOOPBACK}:{self.port}/{name}"

    def requests(self) -> int:
        return len((self.server / "access.log").read_text().splitlines())

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        shutil.rmtree(self.server, ignore_errors=True)


# ---------------------------------------------------------------------------


@unittest.skipUnless(os.access(NGINX, os.X_OK), "needs nginx")
class NginxTest(ScriptTestCase):
    """The binary under test against nginx on loopback."""

    # Above 16 MiB the report's single-precision figure rounds the count: the
    # file says 20971536 bytes for these 20971537.
    FILE_SIZE = 20 * 1024 * 1024 + 17

    @classmethod
    def setUpClass(cls):
        cls.nginx = Nginx({"file.bin": os.urandom(cls.FILE_SIZE)})
        cls.addClassCleanup(cls.nginx.stop)

    def setUp(self):
        super().setUp()
        self.report = self.work / "report"
        self.path = recording_speed(self.work / "bin", self.report)

    def test_the_file_holds_the_figures_of_the_run(self):
        url = self.nginx.url("file.bin")
        requests = self.nginx.requests()
        before = int(time.time())
        written = self.collect(url, self.path)
        after = int(time.time())
        report = harness.check_report(self.report.read_bytes(), self.FILE_SIZE)

        self.assertRegex(written.path.name, rf"^speed-127\.0\.0\.1_{self.nginx.port}-[0-9a-f]{{12}}\.prom$")
        self.assertEqual(written.path.stat().st_mode & 0o777, 0o644)
        self.assertEqual(written.labels(), {"url": url})
        _, megabytes = harness.expected_speeds(report.get_time_ns, self.FILE_SIZE)
        rate = float("inf") if megabytes == "+Inf" else float(nearest_single(Fraction(megabytes)) * 2**20)
        for name, expected in [
            (SUCCESS, 1.0),
            ("speed_connection_duration_seconds", seconds_value(report.open_time_ns)),
            ("speed_transfer_duration_seconds", seconds_value(report.get_time_ns)),
            ("speed_downloaded_bytes", 20971536.0),
            ("speed_download_rate_bytes_per_second", rate),
        ]:
            with self.subTest(metric=name):
                self.assertEqual(float(written.value(name)), expected)
        self.assertLessEqual(before, float(written.value(LAST_RUN)))
        self.assertLessEqual(float(written.value(LAST_RUN)), after)
        self.assertEqual(self.nginx.requests(), requests + 1)
        # What speed printed goes to the journal as it was.
        self.assertEqual(self.last_result.stdout, self.report.read_bytes())

    def test_a_failed_run_replaces_the_figures_of_the_run_before(self):
        self.nginx.put("flaky.bin", b"x" * 5000)
        url = self.nginx.url("flaky.bin")
        first = self.collect(url, self.path, "--name", "flaky")
        self.assertEqual(first.value(SUCCESS), "1.0")
        self.assertTrue(set(FIGURES) <= first.names())
        self.assertEqual(first.labels(), {"url": url, "name": "flaky"})

        (self.nginx.www / "flaky.bin").unlink()
        time.sleep(1.1)
        second = self.collect(url, self.path, "--name", "flaky")
        self.assertEqual(second.path, first.path)
        self.assert_failure(second, {"url": url, "name": "flaky"}, "404 Not Found")
        self.assertGreater(float(second.value(LAST_RUN)), float(first.value(LAST_RUN)))


class AddressTest(ScriptTestCase):
    """What the url label, the reason, the file name and the script's own
    output show of an address: never a byte of the password, and always a
    valid label."""

    def assert_no_password(self, written: Written, secret: bytes = b"S3CR") -> None:
        result = self.last_result
        for place, text in [("file", written.raw), ("file name", written.path.name.encode()),
                            ("standard output", result.stdout), ("standard error", result.stderr)]:
            with self.subTest(place=place):
                self.assertNotIn(secret, text)
                self.assertNotIn(secret.lower(), text.lower())

    def test_addresses_as_the_binary_reads_them(self):
        missing_scheme = re.escape("the address needs http:// or https:// in front: ")
        with harness.closed_port() as port:
            host = f"127.0.0.1:{port}"
            # Without the time the connect took: the same label from run to run.
            refused = rf"Failed to connect to 127\.0\.0\.1 port {port}: [^0-9]+"
            # Every password holds S3CR, which must appear nowhere.
            cases = [
                (f"http://user:S3CR3T@{host}/file.bin", f"http://{host}/file.bin", refused),
                (f'http://us"er:S3CR"3\\T@{host}/a"b\\c', f'http://{host}/a"b\\c', refused),
                # Unescaped "#", "?", "/" and "@" in the password: a URL
                # parser ends the authority early, the label does not.
                (f"http://u:S3C#RET@{host}/x", f"http://{host}/x", ".+"),
                (f"http://u:S3C?RET@{host}/x", f"http://{host}/x", ".+"),
                (f"http://u:S3C/RET@{host}/x", f"http://{host}/x", ".+"),
                (f"http://u:80/S3CRET@{host}/x", f"http://{host}/x", "Could not resolve host: u"),
                (f"http://user:S3CR@3T@{host}/", f"http://{host}/", ".+"),
                (f"http://u:S3C#R/E?T@x@{host}/", f"http://{host}/", ".+"),
                # Escaped as it should be: the server gets the password.
                (f"http://u:S3C%23R%2FET@{host}/x", f"http://{host}/x", refused),
                # A user alone, and an address that is no URL at all.
                (f"http://S3CRuser@{host}/x", f"http://{host}/x", refused),
                (f"http://[u:S3CR3T@{host}/", f"http://{host}/", ".+"),
                (f"http://user:S3CR3T@{host}/x%0Ay\\n", f"http://{host}/x%0Ay\\n", refused),
                # A real line feed and a blank are percent-encoded in the label.
                (f"http://user:S3CR3T@{host}/a\nb c", f"http://{host}/a%0Ab%20c", ".+"),
                # curl's words for the blank differ by release ("Bad
                # password", "Malformed input to a URL function").
                (f"http://user:S3C RET@{host}/", f"http://{host}/", "invalid address: .+"),
                # The one reason that quotes the address: quoted without it.
                ("ftp://user:S3CR3T@127.0.0.1/file.bin", "ftp://127.0.0.1/file.bin",
                 missing_scheme + re.escape('"ftp://127.0.0.1/file.bin"')),
                ("user:S3CR3T@127.0.0.1/file.bin", "127.0.0.1/file.bin",
                 missing_scheme + re.escape('"127.0.0.1/file.bin"')),
                (' http://user:S3CR"3T@127.0.0.1/', "%20http://127.0.0.1/",
                 missing_scheme + re.escape('"%20http://127.0.0.1/"')),
                ("S3CR3T@", "", missing_scheme + '""'),
            ]
            for url, label, reason in cases:
                with self.subTest(url=url):
                    self.fresh()
                    report = self.work / "report"
                    written = self.collect(url, recording_speed(self.work / "bin", report), "--name", "m")
                    self.assertIn(b"Error reading Web resource:", report.read_bytes())
                    self.assertRegex(written.labels(FAILURE).get("reason", ""), f"^{reason}$")
                    self.assert_failure(written, {"url": label, "name": "m"}, written.labels(FAILURE)["reason"])
                    self.assert_no_password(written)

    def test_the_password_goes_from_whatever_speed_prints(self):
        # Not what the binary prints today, but what a failure line or a
        # message on standard error might quote: the password raw, escaped,
        # decoded or in a part of the address that is not the label's.
        url = "https://us%65r:S3C%23R/et@mirror.example/f"
        lines = [
            "could not reach https://us%65r:S3C%23R/et@mirror.example/f",
            "could not reach https://user:S3C#R/et@mirror.example/f",
            "password S3C%23R/et, S3C#R/et, S3C%23R%2Fet, S3C%23r%2fet refused",
            'quoted "us%65r:S3C%23R/et@mirror.example"',
        ]
        for line in lines:
            with self.subTest(line=line):
                self.fresh()
                output = harness.failure_output(line)
                errors = f"speed: {line}\n".encode()
                written = self.collect(url, printing_speed(self.work / "bin", output, errors))
                self.assert_no_password(written)
                self.assertNotIn(b"us%65r", written.raw + self.last_result.stdout + self.last_result.stderr)
                self.assertIn(b"Error reading Web resource:  ", self.last_result.stdout)

    def test_an_at_sign_after_the_host_takes_the_text_before_it(self):
        # Nothing tells an "@" in the query from the end of a password that
        # holds a "/": the label errs on the side of the password.
        bin_dir = printing_speed(self.work / "bin", harness.failure_output("404 Not Found"))
        for url, label in [("https://host.example/dl?user=a@b.example", "https://b.example"),
                           ("https://host.example/dl?user=a%40b.example", "https://host.example/dl?user=a%40b.example")]:
            with self.subTest(url=url):
                self.fresh()
                self.assertEqual(self.collect(url, bin_dir).labels()["url"], label)

    def test_the_file_name_follows_the_instance_or_else_the_url(self):
        bin_dir = printing_speed(self.work / "bin", harness.failure_output("404 Not Found"))

        def name(url: str, *options: str) -> str:
            self.fresh()
            return self.collect(url, bin_dir, *options).path.name

        plain = name("https://example.org/a.bin")
        self.assertRegex(plain, r"^speed-example\.org-[0-9a-f]{12}\.prom$")
        self.assertEqual(name("https://example.org/a.bin"), plain)
        # The same series, so the same file, whatever the credentials.
        self.assertEqual(name("https://user:pass@example.org/a.bin"), plain)
        self.assertNotEqual(name("https://example.org/b.bin"), plain)
        self.assertRegex(name("http://[::1]:8080/x"), r"^speed-___1__8080-[0-9a-f]{12}\.prom$")
        self.assertRegex(name(""), r"^speed-[0-9a-f]{12}\.prom$")
        # The host of an address that is no URL, as the label shows it.
        self.assertRegex(name(" http://u:S3CR@host.example/x"), r"^speed-host\.example-[0-9a-f]{12}\.prom$")
        for instance in ("mirror", "office-lyon", "a:b", "x\\x2dy", "m@2"):
            with self.subTest(instance=instance):
                self.assertEqual(name("https://example.org/a.bin", "--name", instance), f"speed@{instance}.prom")

        # An instance measuring a new address replaces its file: the old
        # address's series are gone with it.
        self.fresh()
        self.collect("https://old.example/a.bin", bin_dir, "--name", "mirror")
        written = self.collect("https://new.example/a.bin", bin_dir, "--name", "mirror")
        self.assertEqual(written.path.name, "speed@mirror.prom")
        self.assertEqual(written.labels(), {"url": "https://new.example/a.bin", "name": "mirror"})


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
                self.assertEqual(float(written.value("speed_connection_duration_seconds")), seconds_value(nanoseconds))
                self.assertEqual(float(written.value("speed_transfer_duration_seconds")), seconds_value(nanoseconds))

    def test_bytes_and_rate_from_the_single_precision_figures(self):
        for size, get_ns in [(1, 3_000_000), (1023, 1_000_000), (1024, 999_000), (16_777_216, 1_234_999_999),
                             (16_777_217, 12_000_000_000), (20_971_539, 8_500_000_000),
                             (1_073_741_824, 1_000_000), (123_456_789_012, 12_000_000_000),
                             (2**63 - 1, 3_600_000_000_000)]:
            with self.subTest(size=size):
                written = self.figures(1_000_000, get_ns, size)
                lines = harness.report_text("1ms", harness.duration_text(get_ns), size).split("\n")
                kilobytes, megabytes = lines[6].split()[3], lines[9].split()[3]
                # S(size), the count rounded to 24 significant bits.
                self.assertEqual(float(written.value("speed_downloaded_bytes")), nearest_single(Fraction(size)))
                self.assertEqual(float(written.value("speed_downloaded_bytes")),
                                 nearest_single(Fraction(kilobytes)) * 1024)
                rate = written.value("speed_download_rate_bytes_per_second")
                if megabytes == "+Inf":
                    self.assertEqual(rate, "+Inf")
                else:
                    self.assertEqual(float(rate), nearest_single(Fraction(megabytes)) * 2**20)


class FailureTest(ScriptTestCase):
    """Every way a run can end without a report, with crafted output."""

    URL = "https://example.org/file.bin"
    LABELS = {"url": URL}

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
            ("control and stray bytes", b"Error reading Web resource:  a\x1b[2Jb\xff\xc3\xc2\x9b\n", b"", 0,
             "a\\x1b[2Jb\\xff\\xc3\\xc2\\x9b"),
            ("quotes and backslashes", harness.failure_output('a "b" \\n c'), b"", 0, 'a "b" \\n c'),
            ("an unknown first line", b"hello\n", b"", 0, "unexpected output from speed: hello"),
            ("a rejected command line", b"", b"flag provided but not defined: -url\nusage\n", 2,
             "speed exited with status 2: flag provided but not defined: -url"),
            ("no output at all", b"", b"", 1, "speed exited with status 1 and printed nothing"),
        ]
        for case, output, errors, status, reason in cases:
            with self.subTest(case):
                written = self.collect(self.URL, printing_speed(self.work / "bin", output, errors, status))
                self.assert_failure(written, self.LABELS, reason)
                self.assertLessEqual(len(written.labels(FAILURE)["reason"].encode()), 200)

    def test_a_crashed_speed_names_the_signal(self):
        for name, number in [("KILL", 9), ("SEGV", 11), ("TERM", 15)]:
            with self.subTest(signal=name):
                bin_dir = stand_in(self.work / "bin", f'echo "Starting to download file...."\nkill -{name} $$\n')
                written = self.collect(self.URL, bin_dir)
                self.assert_failure(written, self.LABELS, f"speed was killed by signal {number} (SIG{name})")

    def test_no_speed_to_run(self):
        # A PATH without speed, or a --speed that is not there: the script
        # needs nothing on PATH itself.
        empty = self.work / "empty"
        empty.mkdir()
        missing = self.work / "missing/speed"
        for options, reason in [([], "speed was not found on PATH"),
                                (["--speed", str(missing)], f"could not run {missing}: No such file or directory")]:
            with self.subTest(options=options):
                result = subprocess.run([str(SCRIPT), *options, self.URL, str(self.directory)],
                                        env={"PATH": str(empty)}, capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_failure(Written(self.directory), self.LABELS, reason)

    def test_a_process_left_behind_holding_the_streams(self):
        # speed's streams stay open in a process it left running: the script
        # ends with speed, not with that process (which outlives the test's
        # time-out).
        left = self.work / "left"
        bin_dir = stand_in(self.work / "bin", f'sleep 600 &\necho $! > "{left}"\n'
                                              'echo "Error reading Web resource:  404 Not Found"\n')
        self.addCleanup(lambda: left.exists() and os.kill(int(left.read_text()), signal.SIGKILL))
        self.assert_failure(self.collect(self.URL, bin_dir), self.LABELS, "404 Not Found")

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
        self.assert_failure(Written(self.directory), self.LABELS, "stopped before the run ended")
        with self.assertRaises(ProcessLookupError):
            os.kill(int(started.read_text()), 0)


class EnvironmentTest(ScriptTestCase):
    """What of its environment the script hands to speed, and the address
    taken from it."""

    def test_only_the_proxy_and_trust_store_variables_reach_speed(self):
        seen = self.work / "environment"
        bin_dir = stand_in(self.work / "bin", f'env > "{seen}"\necho "$@" > "{seen}.arguments"\n')
        passed = {"HTTP_PROXY": "http://127.0.0.1:1", "http_proxy": "http://127.0.0.1:2",
                  "HTTPS_PROXY": "http://127.0.0.1:3", "https_proxy": "http://127.0.0.1:4",
                  "NO_PROXY": "a.example", "no_proxy": "b.example",
                  "SSL_CERT_FILE": "/x/ca.pem", "SSL_CERT_DIR": "/x/certs"}
        kept_out = {"LD_PRELOAD": "/x/evil.so", "REQUEST_METHOD": "GET", "SSLKEYLOGFILE": "/x/keys",
                    "URL": "https://example.org/other", "CURL_CA_BUNDLE": "/x/ca.pem", "HOME": "/x"}
        result = subprocess.run([str(SCRIPT), "--name", "m", "--directory", str(self.directory)],
                                env={"PATH": f"{bin_dir}:/usr/bin:/bin", **passed, **kept_out},
                                capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        environment = dict(line.split("=", 1) for line in seen.read_text().splitlines())
        # The stand-in's own shell adds PWD and the like; nothing else may come.
        self.assertEqual({k: v for k, v in environment.items() if k not in ("PWD", "SHLVL", "_")}, passed)
        # The address came from URL, and went to speed as its argument alone.
        self.assertEqual(seen.with_name("environment.arguments").read_text(), "-url https://example.org/other\n")
        self.assertEqual(Written(self.directory).labels(), {"url": "https://example.org/other", "name": "m"})

    def test_through_a_proxy_on_loopback(self):
        import proxies  # noqa: E402 (the integration tests' scripted peers)
        proxies.require_private_files()
        body = b"x" * 70_000
        with proxies.ScriptedProxy() as proxy, harness.ScriptedServer(harness.replying(harness.http_response(200, body))) as origin:
            # The binary runs with a resolver that reads files alone and
            # knows no made-up name: a report proves the proxy resolved it.
            command, private_env = proxies._with_private_files(
                [*harness.speed_launcher(), harness.speed_binary()], proxy_names=False)
            bin_dir = recording_speed(self.work / "bin", self.work / "report", command, private_env)
            url = origin.url("/file.bin", host=proxies.ORIGIN_NAME)
            for variable in ("HTTP_PROXY", "http_proxy"):
                with self.subTest(variable=variable):
                    self.fresh()
                    written = self.collect(url, bin_dir, "--name", "behind-proxy", env={variable: proxy.url()})
                    self.assertEqual(written.value(SUCCESS), "1.0", written.text)
                    self.assertEqual(float(written.value("speed_downloaded_bytes")), len(body))
                    self.assertEqual(proxy.requests[-1].target, url)


class ConfigTest(ScriptTestCase):
    """The configuration file (--config, which the unit hands over unread):
    every byte of a value reaches speed and the script's cleaning, and a
    file it refuses is named by its line and its fault, never by its text."""

    # The stand-in prints the address it was given on both streams, as a
    # failure line might, and keeps its exact bytes and its environment.
    def setUp(self):
        super().setUp()
        self.seen = self.work / "seen"
        self.bin_dir = stand_in(self.work / "bin", f"""printf '%s' "$*" > "{self.seen}.arguments"
env > "{self.seen}.environment"
printf 'Error reading Web resource:  cannot reach %s\n' "$2"
printf 'speed: %s\n' "$*" >&2
""")

    def run_config(self, content: bytes) -> subprocess.CompletedProcess:
        config = self.work / "mirror.conf"
        config.write_bytes(content)
        for path in self.work.glob("seen.*"):
            path.unlink()
        self.fresh()
        return subprocess.run([str(SCRIPT), "--name", "m", "--directory", str(self.directory), "--config", str(config)],
                              env={"PATH": f"{self.bin_dir}:/usr/bin:/bin"}, capture_output=True, timeout=30)

    def assert_no_secret(self, result: subprocess.CompletedProcess, written: Written) -> None:
        for place, text in [("file", written.raw), ("standard output", result.stdout),
                            ("standard error", result.stderr)]:
            with self.subTest(place=place):
                self.assertNotIn(b"S3CR", text)

    def test_files_as_the_shell_reads_them(self):
        cases = [
            (b"export URL='https://u:S3CR3T@h.example/f'\n", b"https://u:S3CR3T@h.example/f", {}),
            # A password that is no UTF-8 reaches speed byte for byte.
            (b"URL='https://u:S3CR\xff\xfe3T@h.example/f'\n", b"https://u:S3CR\xff\xfe3T@h.example/f", {}),
            (b'export  URL="https://u:S3C\\"R\\\\3T\'#@h.example/f"\n', b"https://u:S3C\"R\\3T'#@h.example/f", {}),
            # Unquoted, with an escaped blank; comments, blank lines, CRLF
            # line ends, and what goes to speed.
            (b"# the mirror\r\n\r\n; old style\r\n  URL=https://u:S3C\\ R3T@h.example/f   # after a blank\r\n"
             b"HTTPS_PROXY=http://127.0.0.1:1\r\nno_proxy='a.example'\r\n",
             b"https://u:S3C R3T@h.example/f", {"HTTPS_PROXY": "http://127.0.0.1:1", "no_proxy": "a.example"}),
            (b"URL='https://u:S3CR3T@h.example/f'\nURL='https://u:S3CR3T@h.example/g'", b"https://u:S3CR3T@h.example/g",
             {}),
        ]
        for content, url, passed in cases:
            with self.subTest(content=content):
                result = self.run_config(content)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.seen.with_name("seen.arguments").read_bytes(), b"-url " + url)
                environment = dict(line.split("=", 1) for line in
                                   self.seen.with_name("seen.environment").read_text().splitlines())
                self.assertEqual({k: v for k, v in environment.items() if k not in ("PWD", "SHLVL", "_")}, passed)
                written = Written(self.directory)
                self.assertEqual(written.labels()["url"], "https://h.example/" + url.decode("latin-1").rsplit("/", 1)[1])
                self.assertEqual(written.labels(FAILURE)["reason"], "cannot reach " + written.labels()["url"])
                self.assert_no_secret(result, written)

    def test_without_url_the_built_in_file(self):
        for content, size in [(b"", "10"), (b"# nothing yet\n", "10"), (b"SIZE=100\n", "100"),
                              (b"export SIZE='10'\n", "10")]:
            with self.subTest(content=content):
                result = self.run_config(content)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.seen.with_name("seen.arguments").read_text(), f"-size {size}")
                self.assertEqual(Written(self.directory).path.name, "speed@m.prom")

    def test_refused_files_name_the_line_and_no_value(self):
        not_an_assignment = "not an assignment: write NAME=value, NAME='value' or export NAME='value'"
        not_closed = "a quote is not closed (a value takes one line)"
        cases = [
            (b"https://u:S3CR3T@h.example/f\n", 1, not_an_assignment),
            (b"# the mirror\n\nURL = 'https://u:S3CR3T@h.example/f'\n", 3, not_an_assignment),
            (b"export\n", 1, not_an_assignment),
            (b"URL='https://u:S3CR\xff3T@h.example/f\n", 1, not_closed),
            (b"URL='https://u:S3CR\n3T@h.example/f'\n", 1, not_closed),
            (b'URL="https://u:S3CR3T@h.example/f\n', 1, not_closed),
            (b"URL=https://u:S3CR 3T@h.example/f\n", 1, "a blank outside quotes: put the value in single quotes"),
            (b"URL=https://u:S3CR$3T@h.example/f\n", 1,
             "a $ or ` outside single quotes: put the value in single quotes"),
            (b'URL="https://u:S3CR`3T`@h.example/f"\n', 1,
             "a $ or ` outside single quotes: put the value in single quotes"),
            (b"URL=https://u:S3CR3T@h.example/f\\\n", 1, "a backslash ends the line (a value takes one line)"),
            (b"URL='https://u:S3CR\x003T@h.example/f'\n", 1, "a NUL byte in the value"),
            (b"PASSWORD='S3CR3T'\n", 1, "PASSWORD is not a variable that speed-textfile reads (see speed-textfile(8))"),
            (b"SIZE=S3CR3T\n", 1, "SIZE takes 10 or 100"),
        ]
        for content, line, text in cases:
            with self.subTest(content=content):
                result = self.run_config(content)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.decode(), f"speed-textfile: {self.work / 'mirror.conf'}, line {line}: "
                                                         f"{text}\n")
                self.assertEqual(result.stdout, b"")
                self.assertFalse(self.seen.with_name("seen.arguments").exists(), "speed ran")
                # The measurement's file says so, in place of the last figures.
                written = Written(self.directory)
                self.assert_failure(written, {"url": "", "name": "m"}, f"line {line} of the configuration file: {text}")
                self.assert_no_secret(result, written)

        both = "both a URL and a SIZE: SIZE picks a built-in test file, for a measurement without URL"
        for content, status, reason, message in [
            (b"URL='https://u:S3CR3T@h.example/f'\nSIZE=100\n", 2, f"the configuration file: {both}", both),
            (None, 2, "the configuration file: cannot be read: No such file or directory",
             "cannot be read: No such file or directory"),
        ]:
            with self.subTest(content=content):
                result = self.run_config(content or b"")
                if content is None:
                    (self.work / "mirror.conf").unlink()
                    result = subprocess.run([str(SCRIPT), "--name", "m", "--directory", str(self.directory),
                                             "--config", str(self.work / "mirror.conf")],
                                            env={"PATH": f"{self.bin_dir}:/usr/bin:/bin"}, capture_output=True,
                                            timeout=30)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr.decode(), f"speed-textfile: {self.work / 'mirror.conf'}: {message}\n")
                self.assert_failure(Written(self.directory), {"url": "", "name": "m"}, reason)


@unittest.skipUnless(os.access(harness.speed_binary(), os.X_OK), "needs the binary under test")
class BuiltInFileTest(ScriptTestCase):
    """Without an address, the built-in test files of the binary under test,
    in a private network namespace: nothing leaves the machine, so the run
    fails on the built-in host's name."""

    def test_without_url_the_built_in_files(self):
        refusal = harness.namespace_refusal("net")
        if refusal is not None:
            self.skipTest(f"no private network namespace: {refusal}")
        # The binary's own table, which the labels must name.
        source = (SOURCE_DIR / "src/parse_command_line.cpp").read_text()
        server = re.search(r'testServer = "([^"]+)"', source)[1]
        files = dict(re.findall(r'files\.emplace\(([0-9]+), std::string\(testServer\) \+ "([^"]+)"\)', source))
        self.assertEqual(set(files), {"10", "100"})
        host = re.match(r"https://([^/]+)", server)[1]
        report = self.work / "report"
        bin_dir = recording_speed(self.work / "bin", report)
        for options, size in [([], "10"), (["--size", "100"], "100")]:
            with self.subTest(options=options):
                self.fresh()
                result = subprocess.run(
                    ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                     str(SCRIPT), "--name", "built-in", *options, "--directory", str(self.directory)],
                    env={**harness.speed_env(), "PATH": f"{bin_dir}:/usr/bin:/bin:/usr/sbin:/sbin"},
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.run_timeout(60))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(report.read_bytes(), harness.failure_output(f"Could not resolve host: {host}"))
                self.assert_failure(Written(self.directory), {"url": server + files[size], "name": "built-in"},
                                    f"Could not resolve host: {host}")


class LongOutputTest(ScriptTestCase):
    """A speed gone wrong that prints without end: the script keeps what a
    report can hold of each stream and drops the rest."""

    LIMIT = 64 * 1024

    def test_a_huge_line_is_cut(self):
        url = "https://u:S3CRET@h.example/f"
        # 20 MB on each stream; the password straddles the cut on standard
        # output, and its first bytes must go with it.
        bin_dir = stand_in(self.work / "bin", f"""printf 'Error reading Web resource:  '
head -c {self.LIMIT - len("Error reading Web resource:  ") - 3} /dev/zero | tr '\\0' x
printf 'S3CRET'
head -c 20000000 /dev/zero | tr '\\0' y
head -c 20000000 /dev/zero | tr '\\0' z >&2
""")
        written = self.collect(url, bin_dir, "--name", "m")
        result = self.last_result
        note = ("\nspeed-textfile: speed printed more than 65536 bytes on {}; the rest is left out\n")
        self.assertTrue(result.stdout.endswith(b"x" + note.format("standard output").encode()), result.stdout[-200:])
        self.assertEqual(len(result.stdout), self.LIMIT - 3 + len(note.format("standard output")))
        self.assertNotIn(b"S3C", result.stdout)
        self.assertEqual(result.stderr, b"z" * self.LIMIT + note.format("standard error").encode())
        self.assert_failure(written, {"url": "https://h.example/f", "name": "m"}, "x" * 197 + "...")


class CommandLineTest(ScriptTestCase):
    def test_wrong_usage_and_a_directory_it_cannot_write(self):
        bin_dir = printing_speed(self.work / "bin", harness.failure_output("404 Not Found"))
        for arguments, status, message in [
            (["a", "b", "c"], 2, "unrecognized arguments: c"),
            (["--size", "5"], 2, "speed-textfile: error: --size takes 10 or 100"),
            (["--size", "100", "https://example.org/"], 2,
             "both a URL and a SIZE: SIZE picks a built-in test file, for a measurement without URL"),
            (["--name", "../x", "https://example.org/"], 2, "--name takes letters, digits"),
            (["--name", ".hidden", "https://example.org/"], 2, "--name takes letters, digits"),
            (["--name", "", "https://example.org/"], 2, "--name takes letters, digits"),
            (["--directory", str(self.work), "https://example.org/", str(self.work)], 2, "give the directory once"),
            (["https://example.org/", str(self.work / "missing")], 1,
             f"speed-textfile: cannot write in {self.work / 'missing'}"),
        ]:
            with self.subTest(arguments=arguments):
                result = subprocess.run([str(SCRIPT), *arguments], env={"PATH": f"{bin_dir}:/usr/bin:/bin"},
                                        capture_output=True, timeout=30)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(list(self.work.glob("**/*.prom")) + list(self.work.glob("**/.speed-textfile.*")), [])

    def test_the_default_directory_is_debians_textfile_directory(self):
        refusal = harness.namespace_refusal("mount")
        if refusal is not None:
            self.skipTest(f"no private mount namespace: {refusal}")
        bin_dir = printing_speed(self.work / "bin", harness.failure_output("404 Not Found"))
        # A private /var/lib, seen by this run alone.
        result = subprocess.run(
            ["unshare", "--mount", "sh", "-c",
             f'mount -t tmpfs tmpfs /var/lib && mkdir -p {TEXTFILE_DIRECTORY} && "$0" --name x https://example.org/ && '
             f"cat {TEXTFILE_DIRECTORY}/speed@x.prom", str(SCRIPT)],
            env={"PATH": f"{bin_dir}:/usr/bin:/bin:/usr/sbin:/sbin"}, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b'speed_download_success{name="x",url="https://example.org/"} 0.0', result.stdout)


@unittest.skipUnless(PROMTOOL, "needs promtool (Debian 12's prometheus, in the test group)")
class AlertRulesTest(unittest.TestCase):
    """The example alerting rules, judged and run by promtool on series that
    fire each alert and series that must not (speed-alerts.test.yml)."""

    def test_rules_are_valid_and_fire_as_their_tests_say(self):
        for command in (["check", "rules", str(ALERTS)], ["test", "rules", str(ALERT_TESTS)]):
            with self.subTest(command=command[:2]):
                result = subprocess.run([PROMTOOL, *command], capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, (result.stdout + result.stderr).decode(errors="replace"))


@unittest.skipUnless(shutil.which("cmake") and (BUILD_DIR / "CMakeCache.txt").is_file(),
                     "needs cmake and the build tree, to install the units")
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
        return temporary_directory(self, "speed-units-")

    def test_units_pass_systemd_analyze_verify(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("needs systemd-analyze")
        # Installed into a prefix inside the stage, so that the script the
        # service names is where the check looks for it. systemd splits a
        # line at blanks and expands % and $: the service writes the paths
        # as it reads them.
        for name in ("usr", "opt/my speed/50% $HOME"):
            with self.subTest(prefix=name):
                prefix = self.stage() / name
                self.install(str(prefix))
                # The check opens each man: page named in Documentation=; the
                # collector's is in the stage (a trailing colon keeps the system's).
                env = {**os.environ, "SYSTEMD_UNIT_PATH": f"{prefix}/lib/systemd/system:",
                       "MANPATH": f"{prefix}/share/man:"}
                units = ["speed-textfile@office.service", "speed-textfile@office.timer"]
                verify = subprocess.run(["systemd-analyze", "verify", *units], env=env, capture_output=True,
                                        timeout=60)
                self.assertEqual((verify.returncode, verify.stdout.decode(), verify.stderr.decode()), (0, "", ""))
                # The sandbox as systemd rates it, from 0 (fully confined) to 10; a
                # service without any setting rates 9.6. The threshold is in tenths.
                security = subprocess.run(
                    ["systemd-analyze", "security", "--offline=true", "--threshold=20", units[0]],
                    env=env, capture_output=True, timeout=60)
                self.assertEqual(security.returncode, 0, security.stdout.decode() + security.stderr.decode())

    def test_a_prefix_that_systemd_cannot_run_from_is_refused(self):
        # systemd runs no program whose path holds a quote, a backslash or a
        # control character, however the unit writes it.
        for name in ("it's", 'a"b', "a\\b", "a\tb"):
            with self.subTest(prefix=name):
                stage = self.stage()
                manifest = BUILD_DIR / "install_manifest_textfile.txt"
                self.addCleanup(manifest.unlink, missing_ok=True)
                result = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", f"{stage}/{name}"],
                                        env={**os.environ, "DESTDIR": ""}, capture_output=True, timeout=120)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("which systemd refuses in the path of the collector's program",
                              " ".join(result.stderr.decode().split()))
                self.assertEqual(list(stage.iterdir()), [])

    def test_units_and_manual_page_name_the_paths_of_their_install(self):
        for prefix, written, argument in [
            ("/usr", "/usr", "/usr"),
            ("/usr/local", "/usr/local", "/usr/local"),
            # Quoted, % doubled everywhere, $ in the arguments.
            ("/opt/my speed/50% $HOME", '"/opt/my speed/50%% $HOME', '"/opt/my speed/50%% $$HOME'),
        ]:
            with self.subTest(prefix=prefix):
                stage = self.stage()
                self.install(prefix, str(stage))
                end = '"' if written.startswith('"') else ""
                units = stage / prefix.lstrip("/") / "lib/systemd/system"
                service = (units / "speed-textfile@.service").read_text()
                settings = dict(re.findall(r"^(ExecStart|ReadWritePaths|Documentation|LoadCredential|EnvironmentFile)"
                                           r"=(.*)$", service, re.M))
                self.assertEqual(settings, {
                    # The configuration file reaches the script unread by
                    # systemd: no EnvironmentFile=.
                    "LoadCredential": "speed.conf:/etc/speed/%i.conf",
                    "ExecStart": f"{written}/lib/speed/speed-textfile{end} --name %i --speed {argument}/bin/speed{end} "
                                 f"--directory {TEXTFILE_DIRECTORY} --config ${{CREDENTIALS_DIRECTORY}}/speed.conf",
                    "ReadWritePaths": TEXTFILE_DIRECTORY,
                    "Documentation": "man:speed-textfile(8) man:speed(1) "
                                     f"file:{written}/share/doc/speed/docs/fleet.md{end}",
                })
                self.assertIn("Documentation=man:speed-textfile(8) man:speed(1)\n",
                              (units / "speed-textfile@.timer").read_text())
                for documented in ("share/doc/speed/docs/fleet.md", "share/doc/speed/examples/speed-alerts.rules.yml",
                                   "share/man/man8/speed-textfile.8.gz"):
                    self.assertTrue((stage / prefix.lstrip("/") / documented).is_file(), documented)


if __name__ == "__main__":
    unittest.main()
