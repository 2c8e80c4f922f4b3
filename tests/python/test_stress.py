"""Every function on its success path and on each failure path, thousands of
times: the process's resident size stays flat, Python-level allocations
traced by tracemalloc do not grow, and the arguments' reference counts come
back unchanged.

PACK_STRESS_SCALE shrinks the loop counts (valgrind runs them at a fraction).
Under a sanitizer or valgrind freed memory is held in quarantine, so the
resident-size check is left to the plain run there."""

import ctypes
import gc
import os
import random
import sys
import tracemalloc

import pytest

from deltas import copy, header, insert, whole_copy
from vornish import _pack
from vornish.errors import ApplyDeltaError

SCALE = float(os.environ.get("PACK_STRESS_SCALE", "1"))
ROUNDS = max(20, int(2000 * SCALE))
TRACED_ROUNDS = max(20, int(500 * SCALE))
QUARANTINED = bool(os.environ.get("PACK_SANITIZED") or os.environ.get("PACK_VALGRIND"))

# RSS may drift by allocator noise; a leak of the large buffers below over
# ROUNDS calls would be tens of MiB.
RSS_BOUND = 4 << 20
# The smallest Python object takes 16 bytes: one kept per call grows the traced
# memory by at least that much each round.
SMALLEST_OBJECT = 16

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


class CallbackError(Exception):
    pass


class BadIndex:
    def __index__(self):
        raise KeyError("hidden")


rng = random.Random(7)
SOURCE = rng.randbytes(64 * 1024)
SOURCE_CHUNKS = [SOURCE[i:i + 4096] for i in range(0, len(SOURCE), 4096)]
SOURCE_MIXED = [SOURCE[:30000], bytearray(SOURCE[30000:65000]), list(SOURCE[65000:])]
EDITED = SOURCE[:20000] + b"inserted" + SOURCE[20100:]
GOOD_DELTA = header(len(SOURCE), 8192) + copy(100, 4000) + insert(b"x" * 192) + copy(5000, 4000)
GOOD_TARGET = SOURCE[100:4100] + b"x" * 192 + SOURCE[5000:9000]
GOOD_DELTA_CHUNKS = [GOOD_DELTA[:3], bytearray(GOOD_DELTA[3:9]), GOOD_DELTA[9:]]
WHOLE = whole_copy(len(SOURCE))
SMALL = b"abcdef"

NAMES = sorted(rng.randbytes(20) for _ in range(1000))
NAMES_32 = sorted(rng.randbytes(32) for _ in range(64))
PRESENT = NAMES[613]
ABSENT = b"\x00" * 20
SHORT_SHA = b"\x01" * 19
NOT_BYTES_SHA = bytearray(20)
BAD_NAME = b"\x02" * 21
CALLBACK_ERROR = CallbackError("boom")
HUGE = 2**62


def lookup(i):
    return NAMES[i]


def lookup_32(i):
    return NAMES_32[i]


def raising_lookup(i):
    if i < 400:
        raise CALLBACK_ERROR.with_traceback(None)  # else each raise extends its traceback
    return NAMES[i]


def bad_lookup(i):
    return BAD_NAME if i < 400 else NAMES[i]


def expect(call, error, message=None, notes=None):
    """Runs call and checks it raised `error`; returns nothing to keep."""
    try:
        call()
    except error as e:
        if message is not None:
            assert e.args == (message,), e.args
        if notes is not None:
            assert getattr(e, "__notes__", None) == notes
    else:
        raise AssertionError(f"{error.__name__} not raised")


def missing(n, names):
    return f"missing {n} required positional argument{'s' if n > 1 else ''}: {names}"


# Each case: an id, a callable that makes one checked call, and the objects
# whose reference counts must not move.
CASES = [
    # apply_delta, success
    ("apply bytes", lambda: _check(_pack.apply_delta(SOURCE, GOOD_DELTA), GOOD_TARGET),
     [SOURCE, GOOD_DELTA]),
    ("apply chunk lists", lambda: _check(_pack.apply_delta(SOURCE_CHUNKS, GOOD_DELTA_CHUNKS),
                                         GOOD_TARGET),
     [SOURCE_CHUNKS, GOOD_DELTA_CHUNKS, *SOURCE_CHUNKS, *GOOD_DELTA_CHUNKS]),
    ("apply whole copy of a mixed list", lambda: _check(_pack.apply_delta(SOURCE_MIXED, WHOLE),
                                                        SOURCE),
     [SOURCE_MIXED, WHOLE, *SOURCE_MIXED]),
    ("apply by keyword", lambda: _check(_pack.apply_delta(py_delta=GOOD_DELTA, py_src_buf=SOURCE),
                                        GOOD_TARGET),
     [SOURCE, GOOD_DELTA]),
    # apply_delta, each ApplyDeltaError kind, with a joined source to free
    ("apply truncated header", lambda: expect(lambda: _pack.apply_delta(SOURCE_CHUNKS, b"\x80"),
                                              ApplyDeltaError, "delta truncated in size header"),
     [SOURCE_CHUNKS]),
    ("apply header overflow", lambda: expect(
        lambda: _pack.apply_delta(SMALL, b"\x06" + b"\xff" * 10 + b"\x01"),
        ApplyDeltaError, "delta size header overflows"), [SMALL]),
    ("apply source size mismatch", lambda: expect(
        lambda: _pack.apply_delta(SOURCE_CHUNKS, b"\x05\x00"),
        ApplyDeltaError, f"Unexpected source buffer size: 5 vs {len(SOURCE)}"), [SOURCE_CHUNKS]),
    ("apply invalid opcode", lambda: expect(
        lambda: _pack.apply_delta(SOURCE, header(len(SOURCE), 8192) + copy(0, 4000) + b"\x00"),
        ApplyDeltaError, "Invalid opcode 0"), [SOURCE]),
    ("apply not enough space", lambda: expect(
        lambda: _pack.apply_delta(SMALL, bytes.fromhex("0603026162026364")),
        ApplyDeltaError, "Not enough space to copy"), [SMALL]),
    ("apply delta not empty", lambda: expect(
        lambda: _pack.apply_delta(SOURCE_CHUNKS, header(len(SOURCE), 8192) + b"\x91"),
        ApplyDeltaError, "delta not empty"), [SOURCE_CHUNKS]),
    ("apply dest size incorrect", lambda: expect(
        lambda: _pack.apply_delta(SOURCE, header(len(SOURCE), 8192) + copy(0, 4000)),
        ApplyDeltaError, "dest size incorrect"), [SOURCE]),
    ("apply huge target", lambda: expect(
        lambda: _pack.apply_delta(SOURCE_CHUNKS, header(len(SOURCE), HUGE) + copy(0, 10)),
        MemoryError, f"unable to allocate {HUGE} bytes for delta result"), [SOURCE_CHUNKS]),
    # apply_delta, TypeError of buffers and chunks
    ("apply refused source", lambda: expect(lambda: _pack.apply_delta(bytearray(SMALL), WHOLE),
                                            TypeError, "buf is not a string or a list of chunks"),
     [WHOLE]),
    ("apply int chunk after a large one", lambda: expect(
        lambda: _pack.apply_delta([SOURCE, 5], WHOLE), TypeError,
        "chunk is not a byte string, but a Ok('int')"), [SOURCE, WHOLE]),
    ("apply out-of-range byte", lambda: expect(
        lambda: _pack.apply_delta(SOURCE_CHUNKS, [GOOD_DELTA, [1, 2, 256]]), TypeError,
        "chunk is not a byte string, but a Ok('list')"), [SOURCE_CHUNKS, GOOD_DELTA]),
    ("apply raising __index__", lambda: expect(
        lambda: _pack.apply_delta([SOURCE, [1, BadIndex()]], WHOLE), TypeError,
        "chunk is not a byte string, but a Ok('list')"), [SOURCE, WHOLE]),
    # binding errors
    ("apply missing argument", lambda: expect(
        lambda: _pack.apply_delta(SOURCE), TypeError,
        "apply_delta() " + missing(1, "'py_delta'")), [SOURCE]),
    ("apply unexpected keyword", lambda: expect(
        lambda: _pack.apply_delta(SOURCE, GOOD_DELTA, bogus=SMALL), TypeError,
        "apply_delta() got an unexpected keyword argument 'bogus'"), [SOURCE, GOOD_DELTA, SMALL]),
    ("create multiple values", lambda: expect(
        lambda: _pack.create_delta(SOURCE, py_base_buf=SOURCE), TypeError,
        "create_delta() got multiple values for argument 'py_base_buf'"), [SOURCE]),
    ("bisect too many positional", lambda: expect(
        lambda: _pack.bisect_find_sha(0, 1, PRESENT, lookup, SMALL), TypeError,
        "bisect_find_sha() takes 4 positional arguments but 5 were given"),
     [PRESENT, lookup, SMALL]),
    # create_delta
    ("create edited", lambda: _round_trip(SOURCE, EDITED), [SOURCE, EDITED]),
    ("create from chunk lists", lambda: _round_trip(SOURCE_CHUNKS, SOURCE_MIXED, SOURCE, SOURCE),
     [SOURCE_CHUNKS, SOURCE_MIXED, *SOURCE_CHUNKS, *SOURCE_MIXED]),
    ("create unrelated", lambda: _round_trip(SMALL * 10, GOOD_TARGET[:70]), [SMALL]),
    ("create refused target", lambda: expect(
        lambda: _pack.create_delta(SOURCE_CHUNKS, 5), TypeError,
        "buf is not a string or a list of chunks"), [SOURCE_CHUNKS]),
    ("create bad chunk", lambda: expect(
        lambda: _pack.create_delta(SOURCE, [SOURCE, "x"]), TypeError,
        "chunk is not a byte string, but a Ok('str')"), [SOURCE]),
    # bisect_find_sha
    ("bisect found", lambda: _equal(_pack.bisect_find_sha(0, 999, PRESENT, lookup), 613),
     [PRESENT, lookup, *NAMES[600:620]]),
    ("bisect absent", lambda: _equal(_pack.bisect_find_sha(0, 999, ABSENT, lookup), None),
     [ABSENT, lookup, *NAMES[:10]]),
    ("bisect 32-byte names", lambda: _equal(
        _pack.bisect_find_sha(0, 63, NAMES_32[40], lookup_32), 40), [lookup_32, *NAMES_32]),
    ("bisect sha length", lambda: expect(
        lambda: _pack.bisect_find_sha(0, 999, SHORT_SHA, lookup), ValueError,
        "Sha must be 20 (SHA1) or 32 (SHA256) bytes long"), [SHORT_SHA, lookup]),
    ("bisect start after end", lambda: expect(
        lambda: _pack.bisect_find_sha(9, 0, PRESENT, lookup), ValueError, "start > end"),
     [PRESENT, lookup]),
    ("bisect sha not bytes", lambda: expect(
        lambda: _pack.bisect_find_sha(0, 999, NOT_BYTES_SHA, lookup), TypeError,
        "'bytearray' object is not an instance of 'bytes'", ["while processing 'sha'"]),
     [NOT_BYTES_SHA, lookup]),
    ("bisect start not an int", lambda: expect(
        lambda: _pack.bisect_find_sha(SMALL, 999, PRESENT, lookup), TypeError,
        notes=["while processing 'start'"]), [SMALL, PRESENT, lookup]),
    ("bisect end overflows", lambda: expect(
        lambda: _pack.bisect_find_sha(0, 2**31, PRESENT, lookup), OverflowError,
        "Python int too large to convert to C int", ["while processing 'end'"]),
     [PRESENT, lookup]),
    ("bisect callback raises", lambda: expect(
        lambda: _pack.bisect_find_sha(0, 999, ABSENT, raising_lookup), CallbackError, "boom"),
     [ABSENT, raising_lookup, CALLBACK_ERROR]),
    ("bisect callback returns non-sha", lambda: expect(
        lambda: _pack.bisect_find_sha(0, 999, ABSENT, bad_lookup), TypeError,
        "unpack_name returned non-sha object"), [ABSENT, bad_lookup, BAD_NAME]),
    ("bisect callback not callable", lambda: expect(
        lambda: _pack.bisect_find_sha(0, 9, PRESENT, SMALL), TypeError), [PRESENT, SMALL]),
]


def _check(result, target):
    assert type(result) is list and len(result) == 1 and result[0] == target


def _equal(result, expected):
    assert result == expected


def _round_trip(base, target, base_bytes=None, target_bytes=None):
    delta = _pack.create_delta(base, target)
    assert _pack.apply_delta(base_bytes or base, delta) == [target_bytes or target]


def traced_growth(call, windows=6):
    """Traced bytes kept per call. Each window's lowest traced size is taken:
    freed memory that the interpreter releases late (the free-threaded build
    defers some frees to a later safe point) lifts single readings, never the
    low points. A one-time step (a cache or a free list growing a size up)
    lifts the low points once; a leak lifts every window over the one before
    by what it keeps, so the smallest of those rises is the figure.

    The type cache is emptied before each reading: it holds the name strings
    that methods were last looked up by, and where freed addresses are not
    reused at once (a sanitizer's or valgrind's allocator) each call's fresh
    name takes another of its thousands of entries for a while."""
    tracemalloc.start()
    try:
        # Caches and free lists fill during the first traced calls.
        for _ in range(TRACED_ROUNDS):
            call()
        lows = []
        for _ in range(windows):
            low = None
            for _ in range(TRACED_ROUNDS):
                call()
                sys._clear_internal_caches()
                traced = tracemalloc.get_traced_memory()[0]
                low = traced if low is None else min(low, traced)
            lows.append(low)
    finally:
        tracemalloc.stop()
    return min(after - before for before, after in zip(lows, lows[1:])) / TRACED_ROUNDS


def test_traced_growth_sees_one_small_object_kept_per_call():
    # The measurement itself: a reference leaked in C, as a module would leak it.
    leak_one = ctypes.pythonapi.Py_IncRef
    leak_one.argtypes = [ctypes.py_object]
    assert traced_growth(lambda: leak_one(object())) >= SMALLEST_OBJECT
    assert traced_growth(lambda: object()) < SMALLEST_OBJECT // 2


@pytest.mark.parametrize("call, watched", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_stays_flat(call, watched):
    for _ in range(50):
        call()
    CALLBACK_ERROR.__traceback__ = None
    gc.collect()
    counts = refcounts(watched)

    if not QUARANTINED:
        start = rss()
        for _ in range(ROUNDS):
            call()
        growth = rss() - start
        assert growth < RSS_BOUND, f"RSS grew by {growth} bytes over {ROUNDS} calls"

    growth = traced_growth(call)
    assert growth < SMALLEST_OBJECT // 2, f"traced memory grew by {growth} bytes per call"

    CALLBACK_ERROR.__traceback__ = None
    gc.collect()
    assert refcounts(watched) == counts
