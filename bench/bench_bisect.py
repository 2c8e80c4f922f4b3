"""bisect_find_sha against the standard library's bisect_left.

Builds a sorted table of 1,000,000 20-byte names and looks up the same mix
of present and absent names with bisect_find_sha(0, n - 1, sha, unpack_name)
and with bisect.bisect_left(range(n), sha, key=unpack_name), both reading the
table through unpack_name = names.__getitem__. Prints the best time per
search of each, measured in the same run, and their ratio (ours / stdlib).
"""

import bisect
import hashlib
import random
import time

import common  # noqa: F401  (puts the host stand-in on the path)
from vornish import _pack

TABLE_SIZE = 1_000_000
SEARCHES = 20_000  # half present, half absent
REPEATS = 9


def best_of_interleaved(functions, repeats):
    """Best time of each function, running them in turn so that a slow spell
    of the machine falls on all of them alike."""
    best = [float("inf")] * len(functions)
    for _ in range(repeats):
        for k, function in enumerate(functions):
            start = time.perf_counter()
            function()
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def main():
    rng = random.Random(20240613)
    names = sorted(hashlib.sha1(i.to_bytes(8, "little")).digest() for i in range(TABLE_SIZE))
    n = len(names)
    unpack_name = names.__getitem__
    present = rng.sample(names, SEARCHES // 2)
    absent = [hashlib.sha1(b"absent" + i.to_bytes(8, "little")).digest()
              for i in range(SEARCHES - len(present))]
    shas = present + absent
    rng.shuffle(shas)

    find = _pack.bisect_find_sha
    positions = range(n)
    bisect_left = bisect.bisect_left

    # Both find the same names before anything is timed.
    for sha in shas[:2000]:
        ours = find(0, n - 1, sha, unpack_name)
        at = bisect_left(positions, sha, key=unpack_name)
        theirs = at if at < n and names[at] == sha else None
        assert ours == theirs, (sha.hex(), ours, theirs)

    def run_ours():
        for sha in shas:
            find(0, n - 1, sha, unpack_name)

    def run_stdlib():
        for sha in shas:
            bisect_left(positions, sha, key=unpack_name)

    ours, stdlib = (t / len(shas) for t in best_of_interleaved([run_ours, run_stdlib], REPEATS))
    print(f"table of {n} names, {len(shas)} searches ({len(present)} present), "
          f"best of {REPEATS}")
    print(f"bisect_find_sha: {ours * 1e6:.2f} us/search, "
          f"bisect_left: {stdlib * 1e6:.2f} us/search, ratio {ours / stdlib:.2f}")


if __name__ == "__main__":
    main()
