"""The collector's files as operators use them: Debian's node exporter serves
the textfile directory, Debian's Prometheus scrapes it every second, and
every metric and every query that docs/fleet.md gives is asked of
Prometheus's HTTP API and held to what speed printed in the same run.

Both run on loopback with their own temporary configuration and data, and
are stopped by their process IDs, whatever the outcome. Three measurements:
"good" reports twice, the second time for a body read in under 1 ms (a rate
of +Inf); "flaky" reports, then fails; "down" only fails. The queries are
asked at explicit times, once the scrapes they need are in, so the test waits
on scrapes and never for a fixed time.

The source directory, the binary and the program that runs it come from the
environment (SPEED_SOURCE_DIR, SPEED_BINARY, SPEED_LAUNCHER).
"""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
from fractions import Fraction
from pathlib import Path

import test_textfile
from test_textfile import (FAILURE, LAST_RUN, NGINX, SUCCESS, Nginx, collect, harness, nearest_single,
                           printing_speed, recording_speed, seconds_value)
from test_nginx import free_port

PROMETHEUS = "/usr/bin/prometheus"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
FLEET_PAGE = test_textfile.SOURCE_DIR / "docs/fleet.md"

# The queries of docs/fleet.md, word for word.
MEAN_RATE = ("8e-6 * sum_over_time(speed_downloaded_bytes[7d])"
             " / sum_over_time(speed_transfer_duration_seconds[7d])")
SLOWEST = """bottomk(10,
  8e-6 * (sum_over_time(speed_downloaded_bytes[7d]) / sum_over_time(speed_transfer_duration_seconds[7d])
           or 0 * avg_over_time(speed_download_success[7d]))
       * avg_over_time(speed_download_success[7d]))"""
AVAILABILITY = "avg_over_time(speed_download_success[1d])"
FAILED = "speed_download_success * ignoring(reason) group_left(reason) speed_download_failure_info == 0"
STOPPED = "time() - speed_last_run_timestamp_seconds > 7200"
QUERIES = (MEAN_RATE, SLOWEST, AVAILABILITY, FAILED, STOPPED)

FILE_SIZE = 3 * 1024 * 1024 + 5
# A body of 10 MiB read in 999 µs: the report's rates are +Inf.
FAST_SIZE = 10 * 1024 * 1024
FAST_READ_NS = 999_000


def started(command: list[str], log: Path) -> subprocess.Popen:
    with log.open("wb") as out:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait(timeout=10)


def series_key(metric: dict) -> tuple:
    return tuple(sorted((k, v) for k, v in metric.items() if k not in ("__name__", "instance", "job")))


@unittest.skipUnless(os.access(PROMETHEUS, os.X_OK) and os.access(NODE_EXPORTER, os.X_OK),
                     "needs Debian 12's prometheus and prometheus-node-exporter (the test group)")
@unittest.skipUnless(os.access(NGINX, os.X_OK), "needs nginx")
class PrometheusTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="speed-prometheus-"))
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.textfiles = cls.work / "textfile"
        cls.textfiles.mkdir()
        cls.nginx = Nginx({"file.bin": os.urandom(FILE_SIZE), "flaky.bin": os.urandom(FILE_SIZE)})
        cls.addClassCleanup(cls.nginx.stop)

        exporter_port, prometheus_port = free_port(), free_port()
        cls.exporter = started([NODE_EXPORTER, f"--web.listen-address={harness.LOOPBACK}:{exporter_port}",
                                "--collector.disable-defaults", "--collector.textfile",
                                f"--collector.textfile.directory={cls.textfiles}"], cls.work / "exporter.log")
        cls.addClassCleanup(stop, cls.exporter)
        (cls.work / "prometheus.yml").write_text(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['{harness.LOOPBACK}:{exporter_port}']
""")
        cls.prometheus = started([PROMETHEUS, f"--config.file={cls.work / 'prometheus.yml'}",
                                  f"--storage.tsdb.path={cls.work / 'data'}",
                                  f"--web.listen-address={harness.LOOPBACK}:{prometheus_port}"],
                                 cls.work / "prometheus.log")
        cls.addClassCleanup(stop, cls.prometheus)
        cls.api = f"http://{harness.LOOPBACK}:{prometheus_port}/api/v1"
        # Straight to loopback, whatever proxy the environment names.
        cls.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        cls.wait_for("up", lambda result: [s["value"][1] for s in result] == ["1"])

    # --- Prometheus -----------------------------------------------------------------

    @classmethod
    def query(cls, query: str, at: float | None = None) -> list[dict]:
        parameters = {"query": query, **({"time": f"{at:.3f}"} if at is not None else {})}
        try:
            with cls.opener.open(f"{cls.api}/query?{urllib.parse.urlencode(parameters)}", timeout=10) as answer:
                body = json.load(answer)
        except OSError as error:
            raise AssertionError(f"{query}: {error}") from None
        assert body["status"] == "success", body
        return body["data"]["result"]

    @classmethod
    def wait_for(cls, query: str, done, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = cls.query(query)
                if done(last):
                    return
            except AssertionError as error:
                last = error
            for process in (cls.prometheus, cls.exporter):
                if process.poll() is not None:
                    raise AssertionError(f"{process.args[0]} ended:\n" +
                                         (cls.work / "prometheus.log").read_text(errors="replace")[-3000:])
            time.sleep(0.2)
        raise AssertionError(f"{query}: still {last} after {timeout} s")

    def vector(self, query: str, at: float) -> dict[tuple, float]:
        return {series_key(s["metric"]): float(s["value"][1]) for s in self.query(query, at)}

    def raw(self, metric: str, at: float) -> dict[tuple, list[float]]:
        """Every sample Prometheus holds for metric, by series, oldest first."""
        return {series_key(s["metric"]): [float(v) for _, v in s["values"]]
                for s in self.query(f"{metric}[7d]", at)}

    # --- Measuring ------------------------------------------------------------------

    def measure(self, name: str, url: str, path: Path) -> None:
        """One run of the collector, and the scrape that brought its file in."""
        result = collect(["--name", name, "--directory", str(self.textfiles), url], path)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        samples = test_textfile.samples((self.textfiles / f"speed@{name}.prom").read_text())
        stamp = float(next(value for (metric, _), value in samples.items() if metric == LAST_RUN))
        self.wait_for(f'{LAST_RUN}{{name="{name}"}}',
                      lambda result: [float(s["value"][1]) for s in result] == [stamp])
        # On to the next second, so that the next run's time stamp differs.
        time.sleep(max(0.0, stamp + 1.05 - time.time()))

    def test_every_metric_and_every_documented_query(self):
        page = " ".join(FLEET_PAGE.read_text().split())
        for query in QUERIES:
            with self.subTest(documented=query):
                self.assertTrue(" ".join(query.split()) in page, f"docs/fleet.md does not give {query!r}")

        report = self.work / "report"
        real = recording_speed(self.work / "bin", report)
        printed = {}

        good = self.nginx.url("file.bin")
        self.measure("good", good, real)
        printed["good"] = [harness.check_report(report.read_bytes(), FILE_SIZE)]
        first_good_at = time.time()

        flaky = self.nginx.url("flaky.bin")
        self.measure("flaky", flaky, real)
        printed["flaky"] = [harness.check_report(report.read_bytes(), FILE_SIZE)]

        with harness.closed_port() as port:
            down = f"http://{harness.LOOPBACK}:{port}/file.bin"
            self.measure("down", down, real)
        down_reason = harness.check_failure(report.read_bytes())

        # What Prometheus holds now is what speed printed, metric by metric.
        at = time.time()
        for name, url, (run,) in (("good", good, printed["good"]), ("flaky", flaky, printed["flaky"])):
            _, megabytes = harness.expected_speeds(run.get_time_ns, FILE_SIZE)
            expected = {
                SUCCESS: 1.0,
                "speed_connection_duration_seconds": seconds_value(run.open_time_ns),
                "speed_transfer_duration_seconds": seconds_value(run.get_time_ns),
                "speed_downloaded_bytes": float(nearest_single(Fraction(FILE_SIZE))),
                "speed_download_rate_bytes_per_second":
                    math.inf if megabytes == "+Inf" else float(nearest_single(Fraction(megabytes)) * 2**20),
            }
            for metric, value in expected.items():
                with self.subTest(measurement=name, metric=metric):
                    self.assertEqual(self.vector(f'{metric}{{name="{name}"}}', at),
                                     {(("name", name), ("url", url)): value})
        down_key = (("name", "down"), ("url", down))
        self.assertEqual(self.vector(f'{SUCCESS}{{name="down"}}', at), {down_key: 0.0})
        # curl's "after N ms" is left out of the label.
        reason = re.sub(r" after [0-9]+ ms: ", ": ", down_reason)
        self.assertEqual(self.vector(FAILURE, at), {(*down_key[:1], ("reason", reason), down_key[1]): 1.0})
        for name in ("good", "flaky"):
            self.assertEqual(self.vector(f'speed_downloaded_bytes{{name="{name}"}}', at).keys(),
                             {(("name", name), ("url", good if name == "good" else flaky))})
        self.assertEqual(self.vector(f'speed_downloaded_bytes{{name="down"}}', at), {})

        # good: a body read in under 1 ms; flaky: a failed run.
        fast = harness.START_LINE + harness.report_text(
            "1.5ms", harness.duration_text(FAST_READ_NS), FAST_SIZE).encode()
        self.measure("good", good, printing_speed(self.work / "fast", fast))
        (self.nginx.www / "flaky.bin").unlink()
        self.measure("flaky", flaky, real)
        flaky_reason = harness.check_failure(report.read_bytes())
        self.assertEqual(flaky_reason, "404 Not Found")

        at = time.time()
        keys = {name: (("name", name), ("url", url)) for name, url in (("good", good), ("flaky", flaky),
                                                                       ("down", down))}
        self.assertEqual(self.vector(f'speed_download_rate_bytes_per_second{{name="good"}}', at),
                         {keys["good"]: math.inf})
        # The average of the report's rate is +Inf for a week: the reason the
        # page divides bytes by time instead.
        self.assertEqual(self.vector(
            f'avg_over_time(speed_download_rate_bytes_per_second{{name="good"}}[7d])', at), {keys["good"]: math.inf})

        # Every sample Prometheus holds is one that speed printed.
        size_values = {float(nearest_single(Fraction(FILE_SIZE))), float(FAST_SIZE)}
        transfer_values = {seconds_value(run.get_time_ns) for runs in printed.values() for run in runs} | {
            seconds_value(FAST_READ_NS)}
        bytes_samples = self.raw("speed_downloaded_bytes", at)
        transfer_samples = self.raw("speed_transfer_duration_seconds", at)
        success_samples = self.raw(SUCCESS, at)
        self.assertEqual(set(bytes_samples), {keys["good"], keys["flaky"]})
        self.assertEqual(set(success_samples), set(keys.values()))
        for key, values in bytes_samples.items():
            self.assertLessEqual(set(values), size_values, key)
            self.assertLessEqual(set(transfer_samples[key]), transfer_values, key)
            self.assertEqual(len(values), len(transfer_samples[key]), key)
        self.assertIn(float(FAST_SIZE), bytes_samples[keys["good"]])
        self.assertEqual(set(success_samples[keys["flaky"]]), {0.0, 1.0})
        self.assertEqual(set(success_samples[keys["down"]]), {0.0})

        def mean_rate(key: tuple) -> float:
            return 8e-6 * sum(bytes_samples[key]) / sum(transfer_samples[key])

        def availability(key: tuple) -> float:
            return sum(success_samples[key]) / len(success_samples[key])

        # The week's rate is finite though one run's rate was +Inf, and
        # counts the bytes and time of every run that gave a report.
        rates = self.vector(MEAN_RATE, at)
        self.assertEqual(rates.keys(), {keys["good"], keys["flaky"]})
        for key, value in rates.items():
            with self.subTest(query="mean rate", series=key):
                self.assertTrue(math.isfinite(value))
                self.assertAlmostEqual(value, mean_rate(key), delta=abs(mean_rate(key)) * 1e-12)
        # The slowest: every site, a failed run counting as no download, so
        # a site that only fails ranks first at 0 and one that failed later
        # ranks by what it still delivers.
        slowest = self.query(SLOWEST, at)
        ranked = {series_key(s["metric"]): float(s["value"][1]) for s in slowest}
        self.assertEqual(ranked.keys(), set(keys.values()))
        self.assertEqual(ranked[keys["down"]], 0.0)
        for name in ("good", "flaky"):
            with self.subTest(query="slowest", measurement=name):
                expected = mean_rate(keys[name]) * availability(keys[name])
                self.assertAlmostEqual(ranked[keys[name]], expected, delta=expected * 1e-12)
        self.assertLess(ranked[keys["flaky"]], mean_rate(keys["flaky"]))
        # Availability: one series a measurement, whatever its outcomes.
        available = self.vector(AVAILABILITY, at)
        self.assertEqual(available, {key: availability(key) for key in keys.values()})
        self.assertEqual(available[keys["good"]], 1.0)
        self.assertEqual(available[keys["down"]], 0.0)
        self.assertTrue(0 < available[keys["flaky"]] < 1)
        # The last run failed, with its reason.
        self.assertEqual(self.vector(FAILED, at), {
            (keys["down"][0], ("reason", reason), keys["down"][1]): 0.0,
            (keys["flaky"][0], ("reason", flaky_reason), keys["flaky"][1]): 0.0,
        })
        # Nothing stopped measuring; the age is the query's time less the
        # time of the last run.
        self.assertEqual(self.vector(STOPPED, at), {})
        ages = self.vector("time() - speed_last_run_timestamp_seconds", at)
        stamps = self.vector(LAST_RUN, at)
        self.assertEqual(ages.keys(), set(keys.values()))
        for key, age in ages.items():
            self.assertAlmostEqual(age, round(at, 3) - stamps[key], places=6)
        self.assertLess(stamps[keys["good"]], at)
        self.assertLessEqual(first_good_at - 2, stamps[keys["good"]])


if __name__ == "__main__":
    unittest.main()
