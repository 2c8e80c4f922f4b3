"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small inputs in each target's layout that reach the main paths
early: valid deltas of each instruction kind, a few malformed ones, and
base/target pairs with shared and unshared stretches."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def leb128(value):
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        out.append(group | (0x80 if value else 0))
        if not value:
            return bytes(out)


def split(first, rest):
    """Two bytes of first-part length, then both parts."""
    return struct.pack("<H", len(first)) + first + rest


def apply_seeds():
    source = b"abcdef"
    yield "worked_example", split(source, bytes.fromhex("0606910204025859"))
    yield "empty", split(b"", b"\x00\x00")
    yield "insert_only", split(b"", leb128(0) + leb128(5) + b"\x05hello")
    yield "copy_all_operands", split(b"z" * 300, leb128(300) + leb128(3) + bytes.fromhex("ff0a000000030000"))
    yield "copy_64k", split(b"\x01" * 16, leb128(16) + leb128(0x10000) + b"\x80")
    yield "opcode_zero", split(source, bytes.fromhex("060600"))
    yield "truncated_copy", split(source, bytes.fromhex("06069102"))
    yield "long_header", split(source, bytes.fromhex("868080800086009006"))
    yield "size_mismatch", split(source, bytes.fromhex("0506"))


def pair(control, base, target):
    return bytes([control]) + split(base, target)


def round_trip_seeds():
    text = b"the quick brown fox jumps over the lazy dog\n" * 4
    yield "identical", pair(0, text, text)
    yield "one_insert", pair(0, b"abc", b"abXc")
    yield "unrelated", pair(0, bytes(range(64)), bytes(range(255, 191, -1)))
    yield "empty_base", pair(0, b"", b"xyz")
    yield "empty_target", pair(0, b"xyz", b"")
    # Recipe: copy 40 bytes from 10, insert "QR", copy 20 from 100.
    yield "recipe", pair(1, text, bytes([0x80, 10, 0, 39, 1, 81, 82, 0, 0x80, 100, 0, 19]))
    yield "repeats", pair(0, b"ab" * 100, b"ab" * 60 + b"b" + b"ab" * 40)


def diff_seeds():
    yield "small_edit", pair(0, b"kitten", b"sitting")
    yield "binary_alphabet", pair(1, bytes(range(40)), bytes(range(3, 50)))
    yield "shared_middle", pair(0, b"xxxx" + b"middle" * 10 + b"yyyy", b"zz" + b"middle" * 10)
    yield "one_empty", pair(0, b"", b"only target")
    yield "runs", pair(0, b"a" * 50 + b"b" * 50, b"a" * 49 + b"c" + b"b" * 51)


def plan_seeds():
    yield from round_trip_seeds()
    text = bytes(range(32, 127)) * 20
    # Recipe: base pieces of 64 bytes in reverse order, with a literal between.
    steps = b""
    for offset in range(1024, 0, -128):
        steps += bytes([0x80, offset & 0xFF, offset >> 8, 63, 2, 0x51, 0x52, 0x53])
    yield "reversed_pieces", pair(1, text, steps)
    yield "periodic", pair(0, b"\x01\x23\x45\x67" * 200, b"\x01\x23\x45\x67" * 90 + b"\xff" + b"\x01\x23\x45\x67" * 110)


def work_bound_seeds():
    def family(base_size, target_size, base_unit, target_unit, edits=()):
        head = struct.pack("<HHBB", base_size, target_size, len(base_unit) - 1, len(target_unit) - 1)
        return head + base_unit + target_unit + b"".join(struct.pack("<HB", pos, value) for pos, value in edits)
    sparse = [((i * 7919) % 8000, 1 + i % 255) for i in range(800)]
    yield "zeros_sparse", family(8000, 8000, b"\0", b"\0", sparse)
    yield "zero_runs_16", family(8000, 8000, b"\0", b"\0" * 16 + b"\x01")
    yield "period_16_32", family(8000, 8000, bytes(range(16)), bytes(range(16)) + bytes(range(100, 116)))
    yield "period_4_edits", family(8000, 8000, b"\x01\x02\x03\x04", b"\x01\x02\x03\x04", sparse)
    yield "base_runs", family(8000, 8000, b"\0" * 16 + b"\x07", b"\0")


TARGETS = {
    "apply_delta_fuzzer": apply_seeds,
    "round_trip_fuzzer": round_trip_seeds,
    "diff_script_fuzzer": diff_seeds,
    "plan_fuzzer": plan_seeds,
    "work_bound_fuzzer": work_bound_seeds,
}

for target, seeds in TARGETS.items():
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
