"""What the benchmarks share: the test helpers and host stand-in on the
path, and best-of timing."""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for path in (os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "tests", "python", "host")):
    if path not in sys.path:
        sys.path.insert(0, path)


def best_of(function, repeats=3):
    """The shortest of `repeats` runs, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best
