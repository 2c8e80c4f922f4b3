"""Long calls let other threads run: create_delta on large inputs and
apply_delta on large targets work detached from the interpreter, and many
threads calling them at once on shared inputs, some of the calls failing,
get what serial calls get, with memory and reference counts flat; threads
that run out of memory in the detached diff get a MemoryError and go on.

PACK_VALGRIND shrinks the inputs (memcheck runs everything many times
slower, so the calls stay long); under a sanitizer or valgrind the
check of malloc's bytes in use is left to the plain run, as test_stress.py
leaves its resident-size check."""

import ctypes
import gc
import os
import random
import subprocess
import sys
import threading
import time
import tracemalloc

import pytest

from deltas import copy, header, insert
from test_concurrency import run_threads
from vornish import _pack
from vornish.errors import ApplyDeltaError

MiB = 1 << 20
SLOWED = bool(os.environ.get("PACK_VALGRIND"))
QUARANTINED = SLOWED or bool(os.environ.get("PACK_SANITIZED"))
THREADS = 8

rng = random.Random(29)


def copies(source, target_size, seed):
    """Instructions for a target of `target_size` bytes: copies of stretches
    of `source`, with a few inserts between them."""
    pick = random.Random(seed)
    out, written = bytearray(), 0
    while written < target_size:
        n = min(pick.randrange(1000, 0x10000), target_size - written)
        if pick.random() < 0.1:
            n = min(n, 127)
            out += insert(pick.randbytes(n))
        else:
            offset = pick.randrange(0, len(source) - n + 1)
            out += copy(offset, n)
        written += n
    return bytes(out)


def edited(data, seed, every=4096):
    """`data` with a few bytes changed every `every` bytes."""
    pick = random.Random(seed)
    out = bytearray(data)
    for position in range(0, len(out), every):
        out[position] ^= pick.randrange(1, 256)
    return bytes(out)


# ------------------------------------------- other threads run meanwhile

@pytest.fixture
def voluntary_switches_only():
    # With no forced hand-offs, a thread runs Python code only while every
    # other one waits or is detached: a call that stays attached stops the
    # ticker below completely.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(interval)


class Ticker:
    """A thread that repeats `step` and counts how often, letting the others
    attach between steps."""

    def __init__(self, step):
        self.count = 0
        self._stop = threading.Event()
        self._step = step
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self._step()
            self.count += 1
            time.sleep(0)

    def __enter__(self):
        self._thread.start()
        while self.count == 0:
            time.sleep(0)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


LONG = (1 if SLOWED else 4) * MiB
LONG_BASE = rng.randbytes(LONG)
LONG_TARGET = rng.randbytes(LONG)
LONG_APPLY_TARGET = (8 if SLOWED else 64) * MiB
LONG_DELTA = header(LONG, LONG_APPLY_TARGET) + copies(LONG_BASE, LONG_APPLY_TARGET, 1)


def rebuilds_long_target(delta):
    return _pack.apply_delta(LONG_BASE, delta) == [LONG_TARGET]


# Each: a label, the long call, and a check of its result made after the
# measured stretch.
LONG_CALLS = [
    ("create_delta of unrelated inputs", lambda: _pack.create_delta(LONG_BASE, LONG_TARGET),
     rebuilds_long_target),
    ("create_delta of joined lists",
     lambda: _pack.create_delta([LONG_BASE[:1000], LONG_BASE[1000:]], [bytearray(LONG_TARGET)]),
     rebuilds_long_target),
    ("apply_delta of a large target", lambda: _pack.apply_delta(LONG_BASE, LONG_DELTA),
     lambda result: len(result) == 1 and len(result[0]) == LONG_APPLY_TARGET),
]

STEPS = [
    ("bytecode", lambda: None),
    # A collection needs every thread stopped or detached; on a
    # free-threaded build too.
    ("collection", gc.collect),
]


@pytest.mark.parametrize("step", [s[1] for s in STEPS], ids=[s[0] for s in STEPS])
@pytest.mark.parametrize("call, check", [c[1:] for c in LONG_CALLS],
                         ids=[c[0] for c in LONG_CALLS])
def test_another_thread_progresses_during_a_long_call(voluntary_switches_only, call, check, step):
    progressed = []
    with Ticker(step) as ticker:
        for _ in range(3):
            before = ticker.count
            result = call()
            progressed.append(ticker.count - before)
            assert check(result)
    # Attached, the ticker could not take one step during any of the calls.
    assert max(progressed) > 0, progressed


@pytest.mark.skipif(not getattr(sys, "_is_gil_enabled", lambda: True)(),
                    reason="without a GIL, other threads run whether or not a call detaches")
def test_small_calls_stay_attached(voluntary_switches_only):
    # Below a few tens of microseconds of work, handing the interpreter over
    # and back costs more than it frees.
    source = rng.randbytes(64 * 1024)
    delta = header(len(source), len(source)) + copies(source, len(source), 2)
    target = _pack.apply_delta(source, delta)[0]
    with Ticker(lambda: None) as ticker:
        before = ticker.count
        for _ in range(200):
            assert _pack.apply_delta(source, delta) == [target]
            assert _pack.apply_delta(source[:3000], _pack.create_delta(
                source[:3000], target[:3000])) == [target[:3000]]
        assert ticker.count == before


# --------------------------------------- many threads on shared inputs

SOURCE = rng.randbytes(2 * MiB)
SOURCE_CHUNKS = [SOURCE[i:i + 300_000] for i in range(0, len(SOURCE), 300_000)]
TARGET_SIZE = 3 * MiB
BODY = copies(SOURCE, TARGET_SIZE, 3)
GOOD = header(len(SOURCE), TARGET_SIZE) + BODY
GOOD_CHUNKS = [GOOD[:2], bytearray(GOOD[2:5000]), GOOD[5000:]]
BASE = rng.randbytes(300_000)
CHANGED = edited(BASE, 4)
SMALL = b"abcdef"


# Failures found during the detached loop, over a target large enough to
# detach, and failures found before it.
CALLS = [
    ("apply", lambda: _pack.apply_delta(SOURCE, GOOD)),
    ("apply lists", lambda: _pack.apply_delta(SOURCE_CHUNKS, GOOD_CHUNKS)),
    ("apply small", lambda: _pack.apply_delta(SMALL, bytes.fromhex("0606910204025859"))),
    ("apply invalid opcode", lambda: _pack.apply_delta(SOURCE, GOOD + b"\x00")),
    ("apply dest size incorrect",
     lambda: _pack.apply_delta(SOURCE, header(len(SOURCE), TARGET_SIZE + 1) + BODY)),
    ("apply not enough space",
     lambda: _pack.apply_delta(SOURCE_CHUNKS, GOOD_CHUNKS + [insert(b"xy")])),
    ("apply delta not empty",
     lambda: _pack.apply_delta(SOURCE, GOOD + copy(0x1234, 0x5678)[:-1])),
    ("apply source size mismatch", lambda: _pack.apply_delta(SOURCE[1:], GOOD)),
    ("apply huge target", lambda: _pack.apply_delta(SOURCE, header(len(SOURCE), 2**62) + BODY)),
    ("apply bad chunk", lambda: _pack.apply_delta(SOURCE_CHUNKS + ["x"], GOOD)),
    ("create", lambda: _pack.create_delta(BASE, CHANGED)),
    ("create lists", lambda: _pack.create_delta([BASE[:7], bytearray(BASE[7:])], [CHANGED])),
    ("create unrelated", lambda: _pack.create_delta(BASE, SOURCE)),
    ("create small", lambda: _pack.create_delta(SMALL, b"abXdef")),
    ("create refused", lambda: _pack.create_delta(BASE, 5)),
]

WATCHED = [SOURCE, *SOURCE_CHUNKS, GOOD, *GOOD_CHUNKS, BODY, BASE, CHANGED, SMALL]


def outcome(call):
    """("ok", the result) or (the exception's type, its arguments), hashable."""
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - compared below
        return type(e), e.args
    return "ok", tuple(result) if type(result) is list else result


def run_shuffled(rounds):
    """Every call `rounds` times on each of THREADS threads, in an order of
    each thread's own; returns what each thread saw, by call."""
    seen = [dict() for _ in range(THREADS)]

    def work(index):
        order = random.Random(index)
        for _ in range(rounds):
            for position in order.sample(range(len(CALLS)), len(CALLS)):
                label, call = CALLS[position]
                seen[index].setdefault(label, set()).add(outcome(call))

    run_threads(work, THREADS)
    return seen


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


try:
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallInfo2
except (OSError, AttributeError):  # not glibc 2.33 or newer
    mallinfo2 = None


def malloc_in_use():
    """Bytes that malloc has handed out and not had back, over all its
    arenas: unlike the resident size, it does not count what malloc keeps
    of what was freed, which depends on how the threads' calls interleaved."""
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def test_serial_outcomes_cover_every_failure():
    kinds = {label: outcome(call)[0] for label, call in CALLS}
    assert [label for label, kind in kinds.items() if kind == "ok"] == [
        "apply", "apply lists", "apply small", "create", "create lists", "create unrelated",
        "create small"]
    messages = {label: outcome(call)[1] for label, call in CALLS if kinds[label] != "ok"}
    assert messages == {
        "apply invalid opcode": ("Invalid opcode 0",),
        "apply dest size incorrect": ("dest size incorrect",),
        "apply not enough space": ("Not enough space to copy",),
        "apply delta not empty": ("delta not empty",),
        "apply source size mismatch": (f"Unexpected source buffer size: {len(SOURCE)} vs "
                                       f"{len(SOURCE) - 1}",),
        "apply huge target": (f"unable to allocate {2**62} bytes for delta result",),
        "apply bad chunk": ("chunk is not a byte string, but a Ok('str')",),
        "create refused": ("buf is not a string or a list of chunks",),
    }
    assert kinds["apply invalid opcode"] is ApplyDeltaError
    assert kinds["apply huge target"] is MemoryError
    assert kinds["create refused"] is TypeError


def test_many_threads_get_the_serial_outcomes():
    serial = {label: {outcome(call)} for label, call in CALLS}
    ((_, made),) = serial["create"]
    assert _pack.apply_delta(BASE, made) == [CHANGED]
    for seen in run_shuffled(2 if SLOWED else 4):
        assert seen == serial


def test_many_threads_leave_memory_and_reference_counts_flat():
    run_shuffled(1)
    gc.collect()
    counts = [sys.getrefcount(o) for o in WATCHED]
    start = malloc_in_use() if mallinfo2 else 0
    tracemalloc.start()
    try:
        run_shuffled(1)
        before = tracemalloc.get_traced_memory()[0]
        run_shuffled(1 if SLOWED else 3)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    gc.collect()
    assert [sys.getrefcount(o) for o in WATCHED] == counts
    # A Python object kept per call would be thousands of bytes by now.
    assert after - before < 64 * 1024, f"traced memory grew by {after - before} bytes"
    if mallinfo2 and not QUARANTINED:
        # A 3 MiB target or a 2 MiB joined buffer kept per call would be 64
        # to 96 MiB by now.
        growth = malloc_in_use() - start
        assert growth < 8 * MiB, f"malloc's bytes in use grew by {growth}"


# ------------------------------------- running out of memory while detached

MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(_pack.__file__)))
HOST_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host")

# Several threads diff inputs too large for the address space left, at once;
# each failure comes back from the detached diff as a MemoryError. Then every
# thread makes and applies a delta that fits.
OUT_OF_MEMORY = """
import os, resource, threading
from vornish import _pack

MiB = 1 << 20
count = 4
pairs = [(os.urandom(48 * MiB), os.urandom(48 * MiB)) for _ in range(count)]
small_base, small_target = os.urandom(64 * 1024), os.urandom(64 * 1024)
phases = threading.Barrier(count + 1)
outcomes = [[] for _ in range(count)]

def body(index):
    phases.wait()
    try:
        _pack.create_delta(*pairs[index])
        outcomes[index].append("ok")
    except MemoryError as e:
        outcomes[index].append(f"MemoryError: {e}")
    phases.wait()
    delta = _pack.create_delta(small_base, small_target)
    outcomes[index].append(str(_pack.apply_delta(small_base, delta) == [small_target]))

threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
for thread in threads:
    thread.start()
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + 32 * MiB, resource.RLIM_INFINITY))
phases.wait()
phases.wait()
for thread in threads:
    thread.join()
for outcome in outcomes:
    print(" | ".join(outcome))
"""


@pytest.mark.skipif(bool(os.environ.get("PACK_SANITIZED")),
                    reason="ASan reserves terabytes of shadow address space; RLIMIT_AS cannot apply")
def test_threads_out_of_memory_under_an_address_space_limit():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([MODULE_DIR, HOST_DIR]))
    result = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True,
                            text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == \
        ["MemoryError: unable to allocate memory for delta | True"] * 4
