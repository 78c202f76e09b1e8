"""The 30 s for connection set-up where a name server never answers: the
resolver would go on waiting long after the limit. The run takes as long
as the set-up it waits for. (Several addresses of one name, the other hard
case, are a row of test_departures, for their shares of the 30 s are not
the nominal ones.)"""

import time
import unittest

from harness import check_failure, run_speed_with_silent_name_server


class SetUpTimeTest(unittest.TestCase):
    def test_silent_name_server_ends_the_run_at_the_set_up_limit(self):
        # The resolver would wait 3 x 30 s; the process must not wait for it.
        started = time.monotonic()
        status, stdout, stderr = run_speed_with_silent_name_server(["-url", "http://slow-lookup.test/"], timeout=50)
        elapsed = time.monotonic() - started
        self.assertEqual((status, stderr), (0, b""), stdout)
        # The tool's own limit, not the resolver's nor curl's time-out behind it.
        self.assertEqual(check_failure(stdout), "connection to slow-lookup.test port 80 timed out after 30 s")
        self.assertGreaterEqual(elapsed, 29)
        self.assertLess(elapsed, 40)


if __name__ == "__main__":
    unittest.main()
