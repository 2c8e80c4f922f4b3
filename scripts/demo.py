"""Applies a few hand-written deltas, then creates deltas between sample
texts and applies them back, printing what happened."""

import hashlib
import inspect
import os
import sys
import textwrap
import time
import types

# The host package provides vornish.errors; the demo stands in for it.
errors = types.ModuleType("vornish.errors")


class ApplyDeltaError(Exception):
    pass


errors.ApplyDeltaError = ApplyDeltaError
sys.modules["vornish.errors"] = errors

from vornish import _pack  # noqa: E402

HAND_WRITTEN = [
    ("copy 4 bytes from offset 2, insert XY", b"abcdef", "0606910204025859"),
    ("copy abc, insert X, copy c", b"abc", "03049002015891 0201"),
    ("insert into an empty source", b"", "0003 0378797a"),
    ("a delta whose source size is wrong", b"abcdef", "0500"),
    ("a copy that runs past the source", b"abcdef", "0606910404"),
]


def apply_samples():
    print("== apply_delta")
    for label, source, delta_hex in HAND_WRITTEN:
        delta = bytes.fromhex(delta_hex.replace(" ", ""))
        try:
            result = _pack.apply_delta(source, delta)
            print(f"  {label}: {source!r} + {delta.hex(' ')} -> {result[0]!r}")
        except ApplyDeltaError as e:
            print(f"  {label}: {source!r} + {delta.hex(' ')} -> ApplyDeltaError: {e}")


def edited(text, every):
    lines = text.splitlines(keepends=True)
    for i in range(0, len(lines), every):
        lines[i] = "# rewritten " + lines[i][::-1].lstrip()
    return "".join(lines)


def sample_pairs():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "README.md"), encoding="utf-8") as f:
        readme = f.read()
    source = inspect.getsource(textwrap)
    yield "README, every 10th line rewritten", readme, edited(readme, 10)
    yield "textwrap.py, every 25th line rewritten", source, edited(source, 25)
    yield "textwrap.py against inspect.py", source, inspect.getsource(inspect)


def create_samples():
    print("== create_delta, then apply_delta")
    for label, base_text, target_text in sample_pairs():
        base, target = base_text.encode(), target_text.encode()
        start = time.perf_counter()
        delta = _pack.create_delta(base, target)
        created = time.perf_counter() - start
        start = time.perf_counter()
        rebuilt = _pack.apply_delta(base, delta)[0]
        applied = time.perf_counter() - start
        same = "rebuilt exactly" if rebuilt == target else "MISMATCH"
        print(f"  {label}: base {len(base)} B, target {len(target)} B, delta {len(delta)} B "
              f"({len(delta) / max(1, len(target)):.1%}); create {created * 1e3:.2f} ms, "
              f"apply {applied * 1e3:.3f} ms; {same} "
              f"(sha1 {hashlib.sha1(rebuilt).hexdigest()[:12]})")


def main():
    apply_samples()
    create_samples()


if __name__ == "__main__":
    main()
