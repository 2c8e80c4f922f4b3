"""bisect_find_sha: argument conversion, the search itself, failures raised
by the callback, and reference counts."""

import hashlib
import operator
import sys

import pytest

from vornish import _pack

find = _pack.bisect_find_sha

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
C_INT_OVERFLOW = "Python int too large to convert to C int"


def name_at(i, length=20):
    """A name whose order follows i over the whole 32-bit range, above the
    all-zero name."""
    return (i - INT32_MIN + 1).to_bytes(length, "big")


class Table:
    """unpack_name over a list of names stored at positions first.., recording
    every call."""

    def __init__(self, names, first=0):
        self.names = list(names)
        self.first = first
        self.probes = []

    def __call__(self, *args, **kwargs):
        assert len(args) == 1 and not kwargs, (args, kwargs)
        (i,) = args
        assert type(i) is int
        self.probes.append(i)
        return self.names[i - self.first]


class Computed:
    """unpack_name for positions anywhere in the 32-bit range."""

    def __init__(self, length=20):
        self.length = length
        self.probes = []

    def __call__(self, i):
        assert type(i) is int
        self.probes.append(i)
        return name_at(i, self.length)


class Index:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value


class RaisingIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class OnlyInt:
    def __int__(self):
        return 1


class Int(int):
    pass


class Bytes(bytes):
    """A name whose Python-level comparisons must never be used."""

    def _refuse(self, other):
        raise AssertionError("comparison method called")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _refuse
    __hash__ = None


class ByteArray(bytearray):
    pass


def sorted_digests(algorithm, count, salt=b""):
    return sorted(hashlib.new(algorithm, salt + str(i).encode()).digest() for i in range(count))


def probe_bound(n):
    """floor(log2 n) + 1."""
    return n.bit_length()


def interpreter_index_error(value):
    try:
        operator.index(value)
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{value!r} converts to an integer")


# ---------------------------------------------------------------- the search

def test_finds_every_sha1_name_in_a_real_table():
    names = sorted_digests("sha1", 1000)
    assert len(set(names)) == len(names)
    table = Table(names)
    for position, name in enumerate(names):
        table.probes.clear()
        result = find(0, len(names) - 1, name, table)
        assert type(result) is int and result == position
        assert len(table.probes) <= probe_bound(len(names))
    for absent in sorted_digests("sha1", 200, salt=b"absent"):
        assert absent not in names
        assert find(0, len(names) - 1, absent, table) is None


def test_finds_every_sha256_name_in_a_real_table():
    names = sorted_digests("sha256", 1000)
    table = Table(names)
    for position, name in enumerate(names):
        assert find(0, len(names) - 1, name, table) == position
    for absent in sorted_digests("sha256", 200, salt=b"absent"):
        assert find(0, len(names) - 1, absent, table) is None
    # A 20-byte sha never equals a 32-byte name, even its own prefix.
    for name in names[::50]:
        assert find(0, len(names) - 1, name[:20], table) is None


def test_searches_only_between_start_and_end():
    names = sorted_digests("sha1", 100)
    table = Table(names)
    start, end = 30, 59
    for position, name in enumerate(names):
        table.probes.clear()
        result = find(start, end, name, table)
        assert result == (position if start <= position <= end else None)
        assert all(start <= probe <= end for probe in table.probes)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100])
@pytest.mark.parametrize("first", [0, -50, INT32_MAX - 99, INT32_MIN])
def test_probes_stay_in_range_and_within_the_bound(n, first):
    """Every present name is found and every gap reports None, within
    floor(log2 n) + 1 distinct in-range probes."""
    names = [bytes([2 * k + 2]) * 20 for k in range(n)]
    table = Table(names, first)
    last = first + n - 1
    gaps = [bytes([2 * k + 1]) * 20 for k in range(n + 1)]
    for sha, expected in [(name, first + k) for k, name in enumerate(names)] + \
                         [(gap, None) for gap in gaps]:
        table.probes.clear()
        assert find(first, last, sha, table) == expected
        assert 1 <= len(table.probes) <= probe_bound(n)
        assert len(set(table.probes)) == len(table.probes)
        assert all(first <= probe <= last for probe in table.probes)
        if expected is not None:
            assert table.probes[-1] == expected


PROBE_ORDERS = [
    ("greater than all over 0..9", 0, 9, "high", [4, 7, 8, 9]),
    ("smaller than all over 0..9", 0, 9, "low", [4, 1, 0]),
    ("greater than all over -10..-1", -10, -1, "high", [-5, -2, -1]),
    ("smaller than all over -10..-1", -10, -1, "low", [-5, -8, -9, -10]),
    ("single position", 6, 6, "high", [6]),
    ("single negative position", -6, -6, "low", [-6]),
]


@pytest.mark.parametrize("start, end, side, probes", [p[1:] for p in PROBE_ORDERS],
                         ids=[p[0] for p in PROBE_ORDERS])
def test_probe_order(start, end, side, probes):
    table = Table([bytes([0x80]) * 20] * (end - start + 1), start)
    sha = (b"\xff" if side == "high" else b"\x00") * 20
    assert find(start, end, sha, table) is None
    assert table.probes == probes


FIRST_PROBES = [
    # The midpoint truncates toward zero, also for negative sums.
    (-3, 0, -1),
    (-1, 0, 0),
    (-5, -4, -4),
    (-2, 1, 0),
    (INT32_MIN, INT32_MAX, 0),
    (INT32_MIN, INT32_MIN + 1, INT32_MIN + 1),
    (INT32_MAX - 1, INT32_MAX, INT32_MAX - 1),
    (INT32_MAX, INT32_MAX, INT32_MAX),
    (INT32_MIN, INT32_MIN, INT32_MIN),
    (0, 9, 4),
]


def check_first_probe_is_returned(start, end, probe):
    sha = b"\x5a" * 20
    calls = []

    def unpack(i):
        calls.append(i)
        return sha

    assert find(start, end, sha, unpack) == probe
    assert calls == [probe]
    assert all(type(i) is int for i in calls)


@pytest.mark.parametrize("start, end, probe", FIRST_PROBES)
def test_equal_name_at_the_first_probe_is_returned(start, end, probe):
    check_first_probe_is_returned(start, end, probe)


@pytest.mark.parametrize("target", [INT32_MIN, INT32_MIN + 1, -1, 0, 1, 12345,
                                    INT32_MAX - 1, INT32_MAX])
@pytest.mark.parametrize("length", [20, 32])
def test_full_32_bit_range(target, length):
    unpack = Computed(length)
    assert find(INT32_MIN, INT32_MAX, name_at(target, length), unpack) == target
    assert len(unpack.probes) <= 33
    assert all(INT32_MIN <= probe <= INT32_MAX for probe in unpack.probes)


@pytest.mark.parametrize("side, last_probe", [("high", INT32_MAX), ("low", INT32_MIN)])
def test_full_32_bit_range_absent(side, last_probe):
    """Past either end the bounds move beyond 32 bits and the search stops."""
    unpack = Computed()
    sha = (b"\xff" if side == "high" else b"\x00") * 20
    assert find(INT32_MIN, INT32_MAX, sha, unpack) is None
    assert 1 <= len(unpack.probes) <= 33
    assert unpack.probes[-1] == last_probe
    assert all(INT32_MIN <= probe <= INT32_MAX for probe in unpack.probes)


# Bytes at and above 0x80 sort after those below.
UNSIGNED = [b"\x00" * 20, b"\x01" * 20, b"\x7f" * 20, b"\x7f" + b"\xff" * 19,
            b"\x80" + b"\x00" * 19 + b"\x01" * 12, b"\x80" * 20, b"\xfe" * 20, b"\xff" * 32]


@pytest.mark.parametrize("position", range(len(UNSIGNED)))
def test_bytes_compare_unsigned(position):
    assert UNSIGNED == sorted(UNSIGNED)
    assert find(0, len(UNSIGNED) - 1, UNSIGNED[position], Table(UNSIGNED)) == position


PREFIX = bytes(range(100, 120))
LONG = PREFIX + b"\x40" * 12
PREFIXES = [
    # The middle probe (2) sees the 20-byte prefix of a 32-byte sha: the
    # shorter name is the smaller, so the search goes higher.
    ("short name below its long sha", [b"\x01" * 20, b"\x02" * 20, PREFIX, LONG, b"\xf0" * 20],
     LONG, 3),
    # The middle probe sees a 32-byte name whose prefix is the 20-byte sha:
    # the longer name is the greater, so the search goes lower.
    ("long name above its short sha", [b"\x01" * 20, PREFIX, LONG, b"\xf0" * 20, b"\xf1" * 20],
     PREFIX, 1),
    ("short sha never matches a long name", [b"\x01" * 20, b"\x02" * 20, LONG, b"\xf0" * 20],
     PREFIX, None),
    ("long sha never matches its prefix", [b"\x01" * 20, b"\x02" * 20, PREFIX, b"\xf0" * 20],
     LONG, None),
    ("names differing only in the last byte", [LONG[:-1] + b"\x3f", LONG, LONG[:-1] + b"\x41"],
     LONG, 1),
]


@pytest.mark.parametrize("names, sha, expected", [p[1:] for p in PREFIXES],
                         ids=[p[0] for p in PREFIXES])
def test_prefix_order(names, sha, expected):
    assert find(0, len(names) - 1, sha, Table(names)) == expected


DUPLICATES = [
    ("all equal: the first probe", 10, range(0, 10), 4),
    ("run below the first probe", 10, range(1, 3), 1),
    ("run above the first probe", 10, range(6, 10), 7),
    ("run across the first probe", 10, range(2, 8), 4),
]


@pytest.mark.parametrize("n, run, expected", [d[1:] for d in DUPLICATES],
                         ids=[d[0] for d in DUPLICATES])
def test_duplicates_return_the_first_hit(n, run, expected):
    sha = b"\x50" * 20
    names = [b"\x10" * 20 if i < run.start else sha if i in run else b"\x90" * 20
             for i in range(n)]
    table = Table(names)
    assert find(0, n - 1, sha, table) == expected
    assert table.probes[-1] == expected


def test_python_comparisons_are_never_used():
    names = [Bytes(name) for name in sorted_digests("sha1", 50)]
    table = Table(names)
    for position, name in enumerate(names):
        assert find(0, len(names) - 1, name, table) == position
    assert find(0, len(names) - 1, Bytes(b"\x00" * 20), table) is None


def test_reentrant_callback():
    inner_names = sorted_digests("sha256", 64)
    outer_names = sorted_digests("sha1", 64)
    inner_results = []

    def unpack(i):
        inner_results.append((i, find(0, 63, inner_names[i], inner_names.__getitem__)))
        return outer_names[i]

    for position, name in enumerate(outer_names):
        inner_results.clear()
        assert find(0, 63, name, unpack) == position
        assert inner_results[-1][0] == position
        assert all(found == probe for probe, found in inner_results)


# -------------------------------------------------------- argument handling

@pytest.mark.parametrize("call", [
    lambda sha, unpack: find(0, 9, sha, unpack),
    lambda sha, unpack: find(start=0, end=9, sha=sha, unpack_name=unpack),
    lambda sha, unpack: find(unpack_name=unpack, sha=sha, end=9, start=0),
    lambda sha, unpack: find(0, 9, unpack_name=unpack, sha=sha),
], ids=["positional", "keywords", "keywords reversed", "mixed"])
def test_arguments_by_position_or_keyword(call):
    names = sorted_digests("sha1", 10)
    assert call(names[7], Table(names)) == 7
    assert call(b"\x00" * 20, Table(names)) is None


POSITION_VALUES = [
    ("bool", True, True, 1),
    ("false and true", False, True, 0),
    ("__index__", Index(3), Index(3), 3),
    ("__index__ of -1", Index(-1), Index(-1), -1),
    ("int subclass", Int(5), Int(5), 5),
    ("extremes", Index(INT32_MAX), INT32_MAX, INT32_MAX),
]


@pytest.mark.parametrize("start, end, probe", [p[1:] for p in POSITION_VALUES],
                         ids=[p[0] for p in POSITION_VALUES])
def test_index_like_positions(start, end, probe):
    check_first_probe_is_returned(start, end, probe)


BAD_POSITIONS = [
    ("str", "1", TypeError, interpreter_index_error("1")),
    ("float", 1.0, TypeError, interpreter_index_error(1.0)),
    ("None", None, TypeError, interpreter_index_error(None)),
    ("bytes", b"1", TypeError, interpreter_index_error(b"1")),
    ("__int__ only", OnlyInt(), TypeError, interpreter_index_error(OnlyInt())),
    ("2**31", 2**31, OverflowError, C_INT_OVERFLOW),
    ("-2**31-1", -(2**31) - 1, OverflowError, C_INT_OVERFLOW),
    ("2**64", 2**64, OverflowError, C_INT_OVERFLOW),
    ("__index__ past 32 bits", Index(2**31), OverflowError, C_INT_OVERFLOW),
]


@pytest.mark.parametrize("value, error, message", [b[1:] for b in BAD_POSITIONS],
                         ids=[b[0] for b in BAD_POSITIONS])
@pytest.mark.parametrize("parameter", ["start", "end"])
def test_bad_position(parameter, value, error, message):
    def unpack(i):
        raise AssertionError("unpack_name called")

    arguments = {"start": 0, "end": 0, parameter: value}
    with pytest.raises(error) as raised:
        find(arguments["start"], arguments["end"], b"\x00" * 20, unpack)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert raised.value.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize("make_error", [lambda: KeyError("k"), lambda: ValueError("v"),
                                        ZeroDivisionError], ids=["KeyError", "ValueError",
                                                                 "ZeroDivisionError"])
@pytest.mark.parametrize("parameter", ["start", "end"])
def test_raising_index_keeps_its_exception(parameter, make_error):
    error = make_error()
    arguments = {"start": 0, "end": 0, parameter: RaisingIndex(error)}
    with pytest.raises(type(error)) as raised:
        find(arguments["start"], arguments["end"], b"\x00" * 20, None)
    assert raised.value is error
    assert error.__notes__ == [f"while processing '{parameter}'"]


def test_conversion_stops_at_the_first_failure():
    end = Index(5)
    with pytest.raises(TypeError) as raised:
        find("0", end, bytearray(20), None)
    assert raised.value.__notes__ == ["while processing 'start'"]
    assert end.calls == 0

    start = Index(0)
    with pytest.raises(OverflowError) as raised:
        find(start, 2**40, bytearray(20), None)
    assert raised.value.__notes__ == ["while processing 'end'"]
    assert start.calls == 1

    start, end = Index(9), Index(0)
    with pytest.raises(TypeError) as raised:
        find(start, end, bytearray(20), None)
    assert raised.value.__notes__ == ["while processing 'sha'"]
    assert (start.calls, end.calls) == (1, 1)


def test_conversion_follows_parameter_order_not_keyword_order():
    with pytest.raises(TypeError) as raised:
        find(unpack_name=None, sha="x", end=1.5, start=0)
    assert raised.value.__notes__ == ["while processing 'end'"]


BAD_SHAS = [
    (bytearray(20), "'bytearray' object is not an instance of 'bytes'"),
    (memoryview(bytes(20)), "'memoryview' object is not an instance of 'bytes'"),
    ("a" * 20, "'str' object is not an instance of 'bytes'"),
    (None, "'None' is not an instance of 'bytes'"),
    (20, "'int' object is not an instance of 'bytes'"),
    ([0] * 20, "'list' object is not an instance of 'bytes'"),
    (ByteArray(20), "'ByteArray' object is not an instance of 'bytes'"),
]


@pytest.mark.parametrize("sha, message", BAD_SHAS, ids=[type(s).__name__ for s, _ in BAD_SHAS])
def test_sha_must_be_bytes(sha, message):
    with pytest.raises(TypeError) as raised:
        # start > end and a bad callback: the type check comes first.
        find(5, 0, sha, None)
    assert type(raised.value) is TypeError
    assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'sha'"]


@pytest.mark.parametrize("length", [0, 1, 19, 21, 31, 33, 40, 64])
@pytest.mark.parametrize("start, end", [(0, 9), (9, 0)])
def test_sha_length(length, start, end):
    """A bad length is reported before start > end, without any probe."""
    table = Table([b"\x00" * 20] * 10)
    with pytest.raises(ValueError) as raised:
        find(start, end, b"\x01" * length, table)
    assert str(raised.value) == "Sha must be 20 (SHA1) or 32 (SHA256) bytes long"
    assert not hasattr(raised.value, "__notes__")
    assert table.probes == []


@pytest.mark.parametrize("start, end", [(1, 0), (10, 9), (0, -1), (5, 0), (INT32_MAX, INT32_MIN),
                                        (INT32_MIN + 1, INT32_MIN)])
@pytest.mark.parametrize("sha", [b"\x00" * 20, Bytes(b"\x00" * 32)], ids=["sha1", "sha256"])
def test_start_after_end(start, end, sha):
    calls = []
    with pytest.raises(ValueError) as raised:
        find(start, end, sha, calls.append)
    assert str(raised.value) == "start > end"
    assert not hasattr(raised.value, "__notes__")
    assert calls == []


@pytest.mark.parametrize("unpack", [None, 5, b"\x00" * 20, object()],
                         ids=["None", "int", "bytes", "object"])
def test_non_callable_fails_at_the_first_probe(unpack):
    with pytest.raises(TypeError) as reference:
        unpack(4)
    with pytest.raises(TypeError) as raised:
        find(0, 9, b"\x00" * 20, unpack)
    assert str(raised.value) == str(reference.value)
    assert not hasattr(raised.value, "__notes__")
    # Not looked at before then.
    with pytest.raises(ValueError, match="start > end"):
        find(1, 0, b"\x00" * 20, unpack)


# ------------------------------------------------ what unpack_name returns

NON_SHAS = [
    ("None", None),
    ("19 bytes", b"\x00" * 19),
    ("21 bytes", b"\x00" * 21),
    ("31 bytes", b"\x00" * 31),
    ("33 bytes", b"\x00" * 33),
    ("empty", b""),
    ("bytearray", bytearray(20)),
    ("memoryview", memoryview(bytes(20))),
    ("str", "a" * 20),
    ("int", 0),
    ("tuple", (0,) * 20),
]


@pytest.mark.parametrize("bad", [n[1] for n in NON_SHAS], ids=[n[0] for n in NON_SHAS])
@pytest.mark.parametrize("at_probe", [0, 2])
def test_non_sha_name_stops_the_search(bad, at_probe):
    sha = b"\x80" * 20
    calls = []

    def unpack(i):
        calls.append(i)
        return bad if len(calls) == at_probe + 1 else b"\x00" * 20

    before = sys.getrefcount(bad)
    with pytest.raises(TypeError) as raised:
        find(0, 99, sha, unpack)
    assert str(raised.value) == "unpack_name returned non-sha object"
    assert not hasattr(raised.value, "__notes__")
    assert len(calls) == at_probe + 1
    del raised
    assert sys.getrefcount(bad) == before


@pytest.mark.parametrize("length", [20, 32])
def test_bytes_subclass_names_are_accepted(length):
    names = [Bytes(bytes([k]) * length) for k in range(10, 20)]
    assert find(0, 9, bytes([13]) * length, Table(names)) == 3
    assert find(0, 9, bytes([9]) * length, Table(names)) is None


# ------------------------------------------------ exceptions from unpack_name

class CallbackError(Exception):
    pass


@pytest.mark.parametrize("make_error", [lambda: CallbackError("boom"), lambda: KeyError(3),
                                        lambda: IndexError("list"), StopIteration,
                                        KeyboardInterrupt, lambda: SystemExit(2)],
                         ids=["CallbackError", "KeyError", "IndexError", "StopIteration",
                              "KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("at_probe", [0, 3])
def test_callback_exception_propagates_unchanged(make_error, at_probe):
    error = make_error()
    calls = []

    def unpack(i):
        calls.append(i)
        if len(calls) == at_probe + 1:
            raise error
        return b"\x00" * 20

    with pytest.raises(type(error)) as raised:
        find(0, 999, b"\xff" * 20, unpack)
    assert raised.value is error
    assert not hasattr(error, "__notes__")
    assert error.__cause__ is None and error.__context__ is None
    assert len(calls) == at_probe + 1
    frames = []
    tb = error.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    assert frames[-1] is unpack.__code__


def test_index_error_from_a_short_table_propagates():
    names = sorted_digests("sha1", 3)
    with pytest.raises(IndexError) as raised:
        find(0, 20, b"\xff" * 20, names.__getitem__)
    assert str(raised.value) == "list index out of range"


# ------------------------------------------------------- reference counts

def refcounts(*objects):
    return [sys.getrefcount(o) for o in objects]


def test_reference_counts_after_successful_calls():
    names = sorted_digests("sha1", 100) + [b"\xff" * 32]
    unpack = names.__getitem__
    shas = [names[17], names[-1], bytes(names[50]), b"\x00" * 20, b"\x00" * 32]
    before = refcounts(unpack, *names, *shas)
    for _ in range(50):
        for sha in shas:
            find(0, len(names) - 1, sha, unpack)
    del sha
    assert refcounts(unpack, *names, *shas) == before


def test_reference_counts_after_failing_calls():
    names = sorted_digests("sha1", 100)
    short = b"\x01" * 19
    bad_sha = bytearray(20)
    sha = b"\x7f" * 20
    error = CallbackError()

    def raising(i):
        name = names[i]
        if i < 40:
            raise error
        return name

    def bad_name(i):
        return short if i < 40 else names[i]

    failing = [
        lambda: find(0, 99, sha, raising),
        lambda: find(0, 99, sha, bad_name),
        lambda: find(0, 99, short, names.__getitem__),
        lambda: find(0, 99, bad_sha, names.__getitem__),
        lambda: find(9, 0, sha, names.__getitem__),
        lambda: find("0", 99, sha, names.__getitem__),
        lambda: find(0, 2**31, sha, names.__getitem__),
        lambda: find(0, 199, b"\xff" * 20, names.__getitem__),
        lambda: find(0, 99, sha, None),
    ]
    watched = (sha, short, bad_sha, raising, bad_name, *names)
    for call in failing:
        call_raised = 0
        before = refcounts(*watched)
        for _ in range(20):
            try:
                call()
            except (CallbackError, TypeError, ValueError, OverflowError, IndexError):
                call_raised += 1
        error.__traceback__ = None
        assert call_raised == 20
        assert refcounts(*watched) == before
