"""apply_delta against a plain copy of the same number of bytes.

Prints, for each delta shape and target size, the best time of apply_delta
divided by the best time of bytes(memoryview(target)), measured in the same
run. A ratio near 1 means the delta costs little beyond writing the target.
"""

import random

from common import best_of
from deltas import copy, header, insert
from vornish import _pack


def copy_heavy(rng, target_size):
    """Mostly long copies from a source of the same size, with a few inserts."""
    source = rng.randbytes(target_size)
    delta, written = bytearray(), 0
    while written < target_size:
        if rng.random() < 0.05:
            n = min(rng.randrange(1, 128), target_size - written)
            delta += insert(rng.randbytes(n))
        else:
            n = min(rng.randrange(4096, 0x10000), target_size - written)
            offset = rng.randrange(0, target_size - n + 1)
            delta += copy(offset, n)
        written += n
    return source, header(len(source), target_size) + delta


def insert_heavy(rng, target_size):
    """Only literal data, in inserts of 127 bytes."""
    return b"", header(0, target_size) + insert(rng.randbytes(target_size))


def main():
    rng = random.Random(7)
    cases = [
        ("copies", 64 << 10, copy_heavy),
        ("copies", 1 << 20, copy_heavy),
        ("copies", 64 << 20, copy_heavy),
        ("inserts", 1 << 20, insert_heavy),
        ("inserts", 16 << 20, insert_heavy),
    ]
    print(f"{'delta':<8} {'target':>10} {'apply_delta':>12} {'bytes copy':>12} {'ratio':>7}")
    for shape, target_size, make in cases:
        source, delta = make(rng, target_size)
        target = _pack.apply_delta(source, delta)[0]
        assert len(target) == target_size
        view = memoryview(target)
        repeats = max(5, min(200, (256 << 20) // target_size))
        applied = best_of(lambda: _pack.apply_delta(source, delta), repeats)
        copied = best_of(lambda: bytes(view), repeats)
        print(f"{shape:<8} {target_size:>10} {applied * 1e3:>10.3f}ms {copied * 1e3:>10.3f}ms "
              f"{applied / copied:>7.2f}")


if __name__ == "__main__":
    main()
