"""apply_delta: the delta format, every failure, and malformed input."""

import random
import sys

import pytest

from deltas import copy, header, insert, size, whole_copy
from vornish import _pack
from vornish.errors import ApplyDeltaError

SOURCE = b"abcdef"

APPLIED = [
    ("empty", b"", "0000", b""),
    ("worked example", SOURCE, "0606910204025859", b"cdefXY"),
    ("copy without operands copies 64 KiB", bytes(range(256)) * 256,
     "808004808008" "8080", bytes(range(256)) * 256 * 2),
    ("copy with every operand byte", b"z" * 0x10003,
     header(0x10003, 3).hex() + "ff" + "00000100" + "030000", b"zzz"),
    ("trailing insert too long for the target", SOURCE, "0603036162637f", b"abc"),
    ("trailing copy too long for the target", SOURCE, "06030361626380", b"abc"),
    ("complete target, then an overlong insert", SOURCE, "060691000661", SOURCE),
    ("complete target, then a copy past it", SOURCE, "0606" "9006" "9001", SOURCE),
    ("redundant zero groups in sizes", SOURCE, "8680808000" + "8600" + "9006", SOURCE),
    ("insert of 127", b"", "007f7f" + "41" * 127, b"A" * 127),
]


@pytest.mark.parametrize("source, delta, target", [a[1:] for a in APPLIED],
                         ids=[a[0] for a in APPLIED])
def test_applies(source, delta, target):
    result = _pack.apply_delta(source, bytes.fromhex(delta))
    assert type(result) is list and len(result) == 1
    assert type(result[0]) is bytes
    assert result[0] == target


FAILURES = [
    # header
    (SOURCE, "", "delta truncated in size header"),
    (SOURCE, "80", "delta truncated in size header"),
    (SOURCE, "06", "delta truncated in size header"),
    (SOURCE, "0686", "delta truncated in size header"),
    (SOURCE, "0500", "Unexpected source buffer size: 5 vs 6"),
    (SOURCE, "ff" * 9 + "01", "Unexpected source buffer size: 18446744073709551615 vs 6"),
    (SOURCE, "ff" * 9 + "02", "delta size header overflows"),
    (SOURCE, "ff" * 10 + "01", "delta size header overflows"),
    (SOURCE, "0680808080808080808080808080808001", "delta size header overflows"),
    (b"", "80" * 12 + "00", "delta truncated in size header"),
    (SOURCE, "05", "Unexpected source buffer size: 5 vs 6"),
    # instructions
    (SOURCE, "060600", "Invalid opcode 0"),
    (SOURCE, "06069102", "delta not empty"),
    (SOURCE, "06069f", "delta not empty"),
    (SOURCE, "06060361", "delta not empty"),
    (SOURCE, "0606026162", "dest size incorrect"),
    (SOURCE, "060680", "dest size incorrect"),
    (SOURCE, "0606910404", "dest size incorrect"),
    (SOURCE, "0606910404026162", "delta not empty"),
    (SOURCE, "06030261620263 64".replace(" ", ""), "Not enough space to copy"),
    (SOURCE, "06030461626364", "delta not empty"),
    (SOURCE, "0603910003026162", "Not enough space to copy"),
    (SOURCE, "0606" + "910601", "dest size incorrect"),
    (b"", "0000" + "00", "Invalid opcode 0"),
]


@pytest.mark.parametrize("source, delta, message", FAILURES)
def test_malformed(source, delta, message):
    with pytest.raises(ApplyDeltaError) as info:
        _pack.apply_delta(source, bytes.fromhex(delta))
    assert info.value.args == (message,)


def test_empty_source_sizes_read_from_long_encoding():
    # Twelve continuation bytes of zero still read as 0.
    assert _pack.apply_delta(b"", bytes.fromhex("80" * 12 + "00" + "00")) == [b""]


@pytest.mark.parametrize("target_size", [2**63, 2**64 - 1, 2**62, 2**48])
def test_unreservable_target(target_size):
    with pytest.raises(MemoryError) as info:
        _pack.apply_delta(b"", header(0, target_size) + insert(b"x"))
    assert str(info.value) == f"unable to allocate {target_size} bytes for delta result"


def test_chunked_arguments():
    delta = bytes.fromhex("0606910204025859")
    assert _pack.apply_delta([b"abc", b"def"], [delta[:3], bytearray(delta[3:])]) == [b"cdefXY"]


def test_large_copies_and_inserts():
    rng = random.Random(1)
    source = rng.randbytes(300_000)
    pieces, delta = [], bytearray()
    for _ in range(200):
        if rng.random() < 0.5:
            offset = rng.randrange(len(source))
            length = rng.randrange(1, 0x10001)
            length = min(length, len(source) - offset)
            pieces.append(source[offset:offset + length])
            delta += copy(offset, length)
        else:
            data = rng.randbytes(rng.randrange(1, 400))
            pieces.append(data)
            delta += insert(data)
    target = b"".join(pieces)
    assert _pack.apply_delta(source, header(len(source), len(target)) + delta) == [target]


def test_refcounts_unchanged():
    source = b"abcdef" * 3
    bad = bytes.fromhex("120600")
    good = header(18, 6) + bytes.fromhex("910204") + b"\x02XY"
    listed = [good[:2], good[2:]]
    objects = (source, good, bad, listed)
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(200):
        assert _pack.apply_delta(source, good) == [b"cdefXY"]
        assert _pack.apply_delta(source, listed) == [b"cdefXY"]
        with pytest.raises(ApplyDeltaError):
            _pack.apply_delta(source, bad)
        with pytest.raises(TypeError):
            _pack.apply_delta(source, 5)
    assert [sys.getrefcount(o) for o in objects] == before


# -- mutated deltas ---------------------------------------------------------

MESSAGES = {
    "delta truncated in size header", "delta size header overflows", "Invalid opcode 0",
    "Not enough space to copy", "delta not empty", "dest size incorrect",
}


def reference_apply(source, delta):
    """The format read by a plain interpreter of the rules: the target, or
    the message of the failure."""
    pos = 0

    def read_size():
        nonlocal pos
        value = shift = 0
        while True:
            if pos >= len(delta):
                raise ValueError("delta truncated in size header")
            byte = delta[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            if value >= 2**64:
                raise ValueError("delta size header overflows")
            shift += 7
            if not byte & 0x80:
                return value

    source_size = read_size()
    if source_size != len(source):
        raise ValueError(f"Unexpected source buffer size: {source_size} vs {len(source)}")
    target_size = read_size()
    if target_size >= 2**63:
        raise MemoryError("certain")
    if target_size > 2**31:
        raise MemoryError("possible")
    out = bytearray()
    while pos < len(delta):
        opcode = delta[pos]
        pos += 1
        if opcode & 0x80:
            offset = length = 0
            for i in range(7):
                if opcode & (1 << i):
                    if pos >= len(delta):
                        raise ValueError("delta not empty")
                    if i < 4:
                        offset |= delta[pos] << (8 * i)
                    else:
                        length |= delta[pos] << (8 * (i - 4))
                    pos += 1
            length = length or 0x10000
            if offset + length > len(source) or len(out) + length > target_size:
                break
            out += source[offset:offset + length]
        elif opcode == 0:
            raise ValueError("Invalid opcode 0")
        else:
            if opcode > target_size:
                break
            if len(out) + opcode > target_size:
                raise ValueError("Not enough space to copy")
            if pos + opcode > len(delta):
                raise ValueError("delta not empty")
            out += delta[pos:pos + opcode]
            pos += opcode
    if pos != len(delta):
        raise ValueError("delta not empty")
    if len(out) != target_size:
        raise ValueError("dest size incorrect")
    return bytes(out)


def mutate(rng, delta):
    delta = bytearray(delta)
    for _ in range(rng.randrange(1, 4)):
        choice = rng.randrange(4)
        if choice == 0 and delta:
            delta[rng.randrange(len(delta))] ^= 1 << rng.randrange(8)
        elif choice == 1 and delta:
            del delta[rng.randrange(len(delta)):]
        elif choice == 2:
            delta += rng.randbytes(rng.randrange(1, 8))
        elif delta:
            delta[rng.randrange(len(delta))] = rng.randrange(256)
    return bytes(delta)


def valid_delta(rng, source):
    delta, length = bytearray(), 0
    for _ in range(rng.randrange(0, 8)):
        if source and rng.random() < 0.6:
            offset = rng.randrange(len(source))
            n = rng.randrange(1, len(source) - offset + 1)
            delta += copy(offset, n)
        else:
            n = rng.randrange(1, 200)
            delta += insert(rng.randbytes(n))
        length += n
    return header(len(source), length) + delta


def test_mutated_deltas_fail_cleanly():
    rng = random.Random(20261218)
    sources = [b"", b"abcdef", rng.randbytes(1000), bytes(70000)]
    outcomes = {"ok": 0}
    for round_ in range(4000):
        source = sources[round_ % len(sources)]
        delta = mutate(rng, valid_delta(rng, source))
        try:
            expected = reference_apply(source, delta)
        except (ValueError, MemoryError) as e:
            expected = e
        if isinstance(expected, MemoryError) and expected.args == ("possible",):
            # Whether a huge target can be reserved depends on the machine.
            with pytest.raises((MemoryError, ApplyDeltaError)):
                _pack.apply_delta(source, delta)
            continue
        try:
            result = _pack.apply_delta(source, delta)
        except ApplyDeltaError as e:
            assert isinstance(expected, ValueError), (delta.hex(), e)
            assert e.args == expected.args, delta.hex()
            outcomes[e.args[0].split(":")[0]] = outcomes.get(e.args[0].split(":")[0], 0) + 1
        except MemoryError:
            assert isinstance(expected, MemoryError), delta.hex()
        else:
            assert result == [expected], delta.hex()
            outcomes["ok"] += 1
    # The mutations must reach the successes and most failure kinds.
    assert outcomes["ok"] > 100
    assert len(outcomes) >= 6, outcomes


def test_reference_interpreter_agrees_on_fixtures():
    # The test oracle itself is checked against the hand-made table.
    for source, delta, target in [a[1:] for a in APPLIED]:
        assert reference_apply(source, bytes.fromhex(delta)) == target
    for source, delta, message in FAILURES:
        with pytest.raises(ValueError) as info:
            reference_apply(source, bytes.fromhex(delta))
        assert info.value.args == (message,)
