"""Runs test modules as `python3 -m unittest NAME...` does, then names each
test and subtest that was skipped, with its reason: without -v, unittest
shows a skip as an "s" alone and counts it in "OK (skipped=N)".

    PYTHONPATH=tests/integration python3 -m run_tests test_download
"""

import sys
import unittest


def main() -> int:
    program = unittest.main(module=None, argv=["python3 -m unittest", *sys.argv[1:]], exit=False)
    result = program.result
    for test, reason in result.skipped:
        print(f"skipped {test.id()}: {reason}", file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
