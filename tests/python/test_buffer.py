"""Byte inputs as one bytes object or a list of chunks, seen through
apply_delta: a source is joined, then copied whole into the result."""

import sys

import pytest

from deltas import whole_copy
from vornish import _pack


def joined(chunks, expected_length):
    return _pack.apply_delta(chunks, whole_copy(expected_length))[0]


class Bytes(bytes):
    def __bytes__(self):
        raise AssertionError("__bytes__ must not be called")


class ByteArray(bytearray):
    def __buffer__(self, flags):
        raise AssertionError("__buffer__ must not be called")


class List(list):
    def __iter__(self):
        raise AssertionError("__iter__ must not be called")

    def __getitem__(self, index):
        raise AssertionError("__getitem__ must not be called")

    def __len__(self):
        raise AssertionError("__len__ must not be called")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingLength:
    """A sequence whose length fails but whose iteration works."""

    def __getitem__(self, index):
        if index < 3:
            return 65 + index
        raise IndexError(index)

    def __len__(self):
        raise RuntimeError("no length")


JOINS = [
    ("empty bytes", b"", b""),
    ("empty list", [], b""),
    ("bytes", b"abc", b"abc"),
    ("one chunk", [b"abc"], b"abc"),
    ("mixed chunks", [b"ab", bytearray(b"cd"), [101, 102]], b"abcdef"),
    ("empty chunks", [b"", bytearray(), [], b"x", ()], b"x"),
    ("bools", [[True, 0]], b"\x01\x00"),
    ("index objects", [[Index(7), Index(255)]], b"\x07\xff"),
    ("memoryview chunk", [memoryview(b"xy")], b"xy"),
    ("tuple and range chunks", [(1, 2), range(3, 5)], b"\x01\x02\x03\x04"),
    ("bytes subclass", Bytes(b"sub"), b"sub"),
    ("bytes subclass chunk", [Bytes(b"sub")], b"sub"),
    ("bytearray subclass chunk", [ByteArray(b"ba")], b"ba"),
    ("list subclass", List([b"a", b"b"]), b"ab"),
    ("length raises", [RaisingLength()], b"ABC"),
    ("large", [b"\x00" * 70000, b"\x01" * 70000], b"\x00" * 70000 + b"\x01" * 70000),
]


@pytest.mark.parametrize("chunks, expected", [c[1:] for c in JOINS], ids=[c[0] for c in JOINS])
def test_join(chunks, expected):
    assert joined(chunks, len(expected)) == expected


TOP_LEVEL_REFUSED = [bytearray(b"ab"), memoryview(b"ab"), "ab", (b"ab",), None, 5, iter([b"a"])]


@pytest.mark.parametrize("value", TOP_LEVEL_REFUSED, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("position", ["source", "delta"])
def test_refused_at_top_level(value, position):
    args = (value, b"\x00\x00") if position == "source" else (b"", value)
    with pytest.raises(TypeError) as info:
        _pack.apply_delta(*args)
    assert str(info.value) == "buf is not a string or a list of chunks"
    assert not getattr(info.value, "__notes__", None)


class BadIndex:
    def __index__(self):
        raise KeyError("hidden")


class BadIterator:
    def __getitem__(self, index):
        raise ZeroDivisionError


class WeirdName(list):
    pass


WeirdName.__name__ = "Wéird"

CHUNK_ERRORS = [
    (5, "Ok('int')"),
    ("abc", "Ok('str')"),
    (None, "Ok('NoneType')"),
    (1.5, "Ok('float')"),
    ({1: 2}, "Ok('dict')"),
    ([256], "Ok('list')"),
    ([-1], "Ok('list')"),
    ([1, "a"], "Ok('list')"),
    ([1.0], "Ok('list')"),
    ([BadIndex()], "Ok('list')"),
    (BadIterator(), "Ok('BadIterator')"),
    (WeirdName([300]), "Ok('Wéird')"),
]


@pytest.mark.parametrize("chunk, rendering", CHUNK_ERRORS, ids=lambda v: repr(v)[:20])
def test_chunk_errors(chunk, rendering):
    with pytest.raises(TypeError) as info:
        _pack.apply_delta([b"ok", chunk], b"\x00\x00")
    assert str(info.value) == "chunk is not a byte string, but a " + rendering
    # The conversion's own exception stays hidden.
    assert info.value.__context__ is None and info.value.__cause__ is None


def test_source_error_comes_before_delta_error():
    with pytest.raises(TypeError, match="^buf is not"):
        _pack.apply_delta(5, [5])
    with pytest.raises(TypeError, match="^chunk is not a byte string, but a Ok\\('int'\\)$"):
        _pack.apply_delta([5], 5)


def test_chunk_that_appends_to_the_list_being_walked():
    chunks = []

    class Growing:
        def __getitem__(self, index):
            if index == 0:
                chunks.append(b"never")
                return 65
            raise IndexError

        def __len__(self):
            return 1

    chunks += [b"a", Growing(), b"b"]
    assert joined(chunks, 3) == b"aAb"
    assert len(chunks) == 4


def test_chunk_that_clears_the_list_ends_the_walk():
    chunks = []

    class Clearing:
        def __getitem__(self, index):
            if index == 0:
                chunks.clear()
                return 66
            raise IndexError

    chunks += [b"a", Clearing(), b"never"]
    assert joined(chunks, 2) == b"aB"


def test_chunk_whose_index_shrinks_the_list():
    chunks = []

    class Shrinking:
        def __index__(self):
            del chunks[-1]
            return 67

    chunks += [[Shrinking()], b"x", b"gone"]
    assert joined(chunks, 2) == b"Cx"


def test_refcounts_unchanged():
    chunk = bytearray(b"xy")
    source = [b"ab", chunk]
    bad = [b"ab", 5]
    before = [sys.getrefcount(o) for o in (source, chunk, bad)]
    for _ in range(100):
        joined(source, 4)
        with pytest.raises(TypeError):
            joined(bad, 2)
    assert [sys.getrefcount(o) for o in (source, chunk, bad)] == before


@pytest.mark.parametrize("chunk", [bytearray(b"xy"), ByteArray(b"xy")], ids=["bytearray", "subclass"])
def test_bytearray_chunk_is_released_after_the_join(chunk):
    assert joined([chunk], 2) == b"xy"
    with pytest.raises(TypeError):
        joined([chunk, 5], 2)
    # A buffer export still held would refuse these with BufferError.
    chunk.extend(b"z")
    del chunk[:1]
    assert joined([chunk], 2) == b"yz"
