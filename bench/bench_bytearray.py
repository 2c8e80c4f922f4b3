"""A base given as a list of one bytearray chunk against the same bytes as a
bytes chunk, both joined by apply_delta with a delta that copies them whole.

Prints, for each size, the best time with the bytearray divided by the best
time with the bytes, measured in the same run. On the free-threaded build the
ratio carries the second read of each bytearray chunk (src/buffer.cpp).
"""

import sysconfig

from common import best_of
from deltas import whole_copy
from vornish import _pack


def main():
    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
    print(f"{build} build")
    print(f"{'base':>10} {'bytearray':>12} {'bytes':>12} {'ratio':>7}")
    for size in (4 << 10, 1 << 20, 16 << 20):
        delta = whole_copy(size)
        chunks = [bytearray(b"q" * size)]
        plain = [bytes(chunks[0])]
        repeats = max(5, min(200, (256 << 20) // size))
        with_bytearray = best_of(lambda: _pack.apply_delta(chunks, delta), repeats)
        with_bytes = best_of(lambda: _pack.apply_delta(plain, delta), repeats)
        print(f"{size:>10} {with_bytearray * 1e3:>10.3f}ms {with_bytes * 1e3:>10.3f}ms "
              f"{with_bytearray / with_bytes:>7.2f}")


if __name__ == "__main__":
    main()
