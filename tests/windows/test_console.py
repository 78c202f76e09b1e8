"""speed.exe writing to a console, as a user sees it: Wine runs it in a tmux
pane, whose screen is read back. Lines there go through the console's wide
interface; the same lines sent to a file must stay UTF-8 bytes.

Runs only under Wine (scripts/test-windows.sh sets SPEED_LAUNCHER)."""

import itertools
import os
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import (
    ScriptedServer,
    failure_output,
    replying,
    speed_binary,
    speed_env,
    speed_launcher,
    under_wine,
)

END_MARK = "speed-console-test-done"
_runs = itertools.count()
# The reason phrase is the server's, shown exactly as sent: a fixed line with
# the one non-ASCII character of the tool's own output.
STATUS_TEXT = "404 µs"
NOT_FOUND = f"HTTP/1.1 {STATUS_TEXT}\r\nContent-Length: 0\r\n\r\n".encode()


def run_in_console(args: list[str], redirect: str = "", timeout: float = 60) -> str:
    """Runs the binary in a tmux pane of its own; returns the pane's text
    once the run is over. redirect is appended to the command line as is."""
    with tempfile.TemporaryDirectory(prefix="speed-console-") as directory:
        script = Path(directory) / "run.sh"
        exports = "".join(
            f"export {name}={shlex.quote(value)}\n"
            for name, value in speed_env().items()
            if name.isidentifier()
        )
        command = shlex.join([*speed_launcher(), speed_binary(), *args])
        script.write_text(f"{exports}{command} {redirect}\necho {END_MARK} $?\nsleep {int(timeout)}\n")
        # A server of its own per run: one just told to exit may still hold the name.
        socket = f"speed-tests-{os.getpid()}-{next(_runs)}"
        tmux = ["tmux", "-u", "-L", socket, "-f", "/dev/null"]
        subprocess.run(
            [*tmux, "new-session", "-d", "-x", "200", "-y", "50", "sh", str(script)],
            check=True,
            timeout=30,
            env={**os.environ, "LANG": "C.UTF-8"},
        )
        try:
            deadline = time.monotonic() + timeout
            while True:
                screen = subprocess.run(
                    [*tmux, "capture-pane", "-p", "-J"], capture_output=True, check=True, timeout=30
                ).stdout.decode("utf-8", errors="replace")
                if END_MARK in screen or time.monotonic() > deadline:
                    return screen
                time.sleep(0.2)
        finally:
            subprocess.run([*tmux, "kill-server"], capture_output=True, timeout=30)


def screen_lines(screen: str) -> list[str]:
    """The pane's lines up to the end mark, trailing blanks dropped."""
    lines = [line.rstrip() for line in screen.split("\n")]
    end = next(index for index, line in enumerate(lines) if line.startswith(END_MARK))
    return lines[: end + 1]


@unittest.skipUnless(under_wine(), "needs speed.exe under Wine")
@unittest.skipIf(shutil.which("tmux") is None, "needs tmux")
class ConsoleTest(unittest.TestCase):
    def test_standard_output_on_a_console(self):
        with ScriptedServer(replying(NOT_FOUND)) as server:
            screen = run_in_console(["-url", server.url("/file")])
        expected = failure_output(STATUS_TEXT).decode().splitlines()
        self.assertEqual(screen_lines(screen), [*expected, f"{END_MARK} 0"])

    def test_message_with_a_non_ascii_argument_on_a_console(self):
        screen = run_in_console(["-size", "１２µs"])
        lines = screen_lines(screen)
        self.assertEqual(lines[0], 'invalid value "１２µs" for flag -size: parse error')
        self.assertTrue(lines[1].startswith("Usage of "), lines)
        self.assertEqual(lines[-1], f"{END_MARK} 2")

    def test_output_sent_to_a_file_from_a_console_stays_utf8(self):
        with tempfile.TemporaryDirectory(prefix="speed-console-out-") as directory:
            stdout_file = Path(directory) / "out.txt"
            stderr_file = Path(directory) / "err.txt"
            with ScriptedServer(replying(NOT_FOUND)) as server:
                redirect = f"> {shlex.quote(str(stdout_file))}"
                run_in_console(["-url", server.url("/file")], redirect=redirect)
            self.assertEqual(stdout_file.read_bytes(), failure_output(STATUS_TEXT))
            run_in_console(["-size", "１２"], redirect=f"2> {shlex.quote(str(stderr_file))}")
            message = stderr_file.read_bytes().split(b"\n", 1)[0]
            self.assertEqual(message, 'invalid value "１２" for flag -size: parse error'.encode())


if __name__ == "__main__":
    unittest.main()
