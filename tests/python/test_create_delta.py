"""create_delta: the exact bytes of small deltas, and round trips through
apply_delta."""

import random
import sys

import pytest

from deltas import header
from vornish import _pack

EXACT = [
    ("both empty", b"", b"", "0000"),
    ("identical", b"abc", b"abc", "030390 03"),
    ("empty base", b"", b"xyz", "0003 0378797a"),
    ("empty target", b"xyz", b"", "0300"),
    ("one byte inserted", b"abc", b"abXc", "0304 9002 0158 910201"),
    ("256 zero bytes", bytes(256), bytes(256), "80028002 a001"),
    ("65536 bytes", bytes(65536), bytes(65536), "808004808004 b0ffff 93ffff01"),
    ("131071 bytes", bytes(131071), bytes(131071),
     "ffff07ffff07 b0ffff b3ffffffff 97feff0101"),
    ("128 new bytes", b"", bytes(range(128)), "008001 7f" + bytes(range(127)).hex() + "01 7f"),
    ("one byte deleted", b"abcd", b"abd", "0403 9002 910301"),
    ("one byte replaced", b"abcd", b"abXd", "0404 9002 0158 910301"),
]


@pytest.mark.parametrize("base, target, delta", [e[1:] for e in EXACT], ids=[e[0] for e in EXACT])
def test_exact_bytes(base, target, delta):
    assert _pack.create_delta(base, target).hex() == delta.replace(" ", "")


@pytest.mark.parametrize("base, target", [e[1:3] for e in EXACT], ids=[e[0] for e in EXACT])
def test_chunk_lists_give_the_same_delta(base, target):
    expected = _pack.create_delta(base, target)
    halves = [[base[:1], bytearray(base[1:])], [list(target[:2]), target[2:]]]
    assert _pack.create_delta(*halves) == expected
    assert _pack.create_delta(py_target_buf=target, py_base_buf=base) == expected


@pytest.mark.parametrize("args, message", [
    ((5, 6), "buf is not a string or a list of chunks"),
    ((b"", 6), "buf is not a string or a list of chunks"),
    ((bytearray(), b""), "buf is not a string or a list of chunks"),
    (([b"", 1.5], 6), "chunk is not a byte string, but a Ok('float')"),
    ((b"", ["x"]), "chunk is not a byte string, but a Ok('str')"),
])
def test_argument_errors(args, message):
    with pytest.raises(TypeError) as info:
        _pack.create_delta(*args)
    assert info.value.args == (message,)


def round_trip(base, target):
    delta = _pack.create_delta(base, target)
    assert delta.startswith(header(len(base), len(target)))
    assert _pack.apply_delta(base, delta) == [target]
    return delta


def edited(rng, data, edits, alphabet=None):
    data = bytearray(data)
    for _ in range(edits):
        pos = rng.randrange(len(data) + 1)
        kind = rng.randrange(3)
        n = rng.randrange(1, 40)
        piece = bytes(rng.choice(alphabet) for _ in range(n)) if alphabet else rng.randbytes(n)
        if kind == 0:
            data[pos:pos] = piece
        elif kind == 1:
            del data[pos:pos + n]
        else:
            data[pos:pos + n] = piece
    return bytes(data)


def test_round_trips_small_alphabets():
    rng = random.Random(3)
    for round_ in range(300):
        alphabet = b"ab" if round_ % 2 else b"abcd"
        base = bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 300)))
        target = edited(rng, base, rng.randrange(0, 10), alphabet)
        round_trip(base, target)


def test_round_trips_shared_stretches():
    rng = random.Random(4)
    for size in (1000, 70_000, 300_000):
        base = rng.randbytes(size)
        target = edited(rng, base, 20)
        delta = round_trip(base, target)
        # Twenty small edits of a large input must stay small.
        assert len(delta) < 20 * 60 + size // 65535 * 7 + 100


def test_round_trip_moved_blocks():
    rng = random.Random(5)
    blocks = [rng.randbytes(20_000) for _ in range(8)]
    base = b"".join(blocks)
    rng.shuffle(blocks)
    round_trip(base, b"".join(blocks))


def test_round_trips_sharing_nothing():
    rng = random.Random(6)
    for size in (1, 1000, 100_000):
        base, target = rng.randbytes(size), rng.randbytes(size + 7)
        delta = round_trip(base, target)
        # New bytes cost one byte per 127, whatever the diff does.
        assert len(delta) <= len(header(size, size + 7)) + (size + 7) + (size + 7) // 127 + 1


def test_round_trip_text_with_rewritten_lines():
    rng = random.Random(8)
    lines = [f"line {i}: {rng.random()}\n".encode() for i in range(20_000)]
    base = b"".join(lines)
    for i in range(0, len(lines), 10):
        lines[i] = f"rewritten {rng.random()}\n".encode()
    target = b"".join(lines)
    delta = round_trip(base, target)
    assert len(delta) < len(target) // 4


def test_refcounts_unchanged():
    base, target = b"abcdef" * 100, b"abcXdef" * 100
    listed = [base[:10], base[10:]]
    before = [sys.getrefcount(o) for o in (base, target, listed)]
    for _ in range(200):
        _pack.create_delta(base, target)
        _pack.create_delta(listed, target)
        with pytest.raises(TypeError):
            _pack.create_delta(base, 5)
    assert [sys.getrefcount(o) for o in (base, target, listed)] == before


def test_a_result_that_cannot_be_made_is_an_internal_failure():
    # The first allocation through the interpreter in a call on bytes
    # arguments is the result object: made to fail, the interpreter's
    # MemoryError is reported as unraisable and the call ends with the
    # internal failure.
    testcapi = pytest.importorskip("_testcapi")
    base = bytes(range(256)) * 64
    target = base[:-1] + b"x"
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, lambda report: unraisable.append(report.exc_type)
    failure = None
    try:
        testcapi.set_nomemory(0, 1)
        try:
            _pack.create_delta(base, target)
        except BaseException as e:  # the internal failure derives from BaseException alone
            failure = e
        finally:
            testcapi.remove_mem_hooks()
    finally:
        sys.unraisablehook = hook
    assert type(failure).__name__ == "InternalFailure" and not isinstance(failure, Exception)
    assert str(failure) == "PyObject pointer is null"
    assert unraisable == [MemoryError]
    assert _pack.apply_delta(base, _pack.create_delta(base, target)) == [target]
