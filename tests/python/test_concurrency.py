"""Threads calling the module at once: shared inputs, the first
ApplyDeltaError raised from many threads, lists changed while they are being
joined, and unpack_name callbacks that let other threads run or call the
module again."""

import hashlib
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from deltas import copy, header, whole_copy
from vornish import _pack
from vornish.errors import ApplyDeltaError

THREADS = 16


@pytest.fixture(autouse=True)
def frequent_switches():
    # Hand the GIL over as often as possible so that threads interleave inside
    # the Python code the module calls.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(work, count=THREADS):
    """Runs work(index) on `count` threads released together; re-raises the
    first failure of any of them."""
    barrier = threading.Barrier(count)
    failures = []

    def body(index):
        try:
            barrier.wait()
            work(index)
        except BaseException as e:  # noqa: B036 - reported below
            failures.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads), "threads hung"
    if failures:
        raise failures[0]


def declared_source_size(delta):
    """The first LEB128 size of a delta's header."""
    value = shift = 0
    for byte in delta:
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value
    raise AssertionError("header cut short")


def sorted_names(count, length=20, salt=b""):
    algorithm = "sha1" if length == 20 else "sha256"
    return sorted(hashlib.new(algorithm, salt + str(i).encode()).digest() for i in range(count))


# ------------------------------------------------------------ shared inputs

def test_all_functions_on_shared_inputs():
    rng = random.Random(11)
    source = rng.randbytes(50_000)
    source_chunks = [source[i:i + 1000] for i in range(0, len(source), 1000)]
    target = source[:10_000] + b"new bytes" + source[10_500:40_000] + rng.randbytes(300)
    delta = _pack.create_delta(source, target)
    delta_chunks = [delta[:5], bytearray(delta[5:20]), delta[20:]]
    names = sorted_names(500)
    unpack = names.__getitem__
    bad_delta = header(len(source), 10) + b"\x00"

    def work(index):
        for round_ in range(15):
            assert _pack.apply_delta(source, delta) == [target]
            assert _pack.apply_delta(source_chunks, delta_chunks) == [target]
            assert _pack.create_delta(source_chunks, target) == delta
            position = (index * 37 + round_ * 11) % len(names)
            assert _pack.bisect_find_sha(0, len(names) - 1, names[position], unpack) == position
            assert _pack.bisect_find_sha(0, len(names) - 1, b"\x00" * 20, unpack) is None
            with pytest.raises(ApplyDeltaError, match="^Invalid opcode 0$"):
                _pack.apply_delta(source_chunks, bad_delta)

    run_threads(work)
    # The shared lists were only read.
    assert b"".join(source_chunks) == source
    assert bytes(delta_chunks[1]) == delta[5:20]


# ------------------------------------- the first ApplyDeltaError, in a fresh process

MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(_pack.__file__)))

# Counts its own executions in a place that outlives a failed or repeated
# import, and sleeps so that every thread reaches the cached class's fill.
SLOW_ERRORS = """\
import sys, time
sys.errors_imports = getattr(sys, "errors_imports", 0) + 1
time.sleep(0.2)
gate = getattr(sys, "errors_gate", None)
if gate is not None:
    assert gate.wait(60), "gate never opened"
class ApplyDeltaError(Exception):
    pass
"""


def run_python(tmp_path, code, errors=SLOW_ERRORS, timeout=120):
    package = tmp_path / "vornish"
    package.mkdir()
    (package / "errors.py").write_text(textwrap.dedent(errors))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([MODULE_DIR, str(tmp_path)]))
    try:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                                capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"hung for {timeout} s; output so far: {e.stdout!r} {e.stderr!r}")
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_first_error_from_many_threads_at_once(tmp_path):
    out = run_python(tmp_path, f"""
        import sys, threading
        from vornish import _pack
        assert "vornish.errors" not in sys.modules
        count = {THREADS}
        barrier = threading.Barrier(count)
        raised = [None] * count

        def body(index):
            barrier.wait()
            try:
                _pack.apply_delta(b"", b"\\x00\\x00\\x00")
            except BaseException as e:
                raised[index] = e

        threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
        for t in threads: t.start()
        for t in threads: t.join()
        from vornish.errors import ApplyDeltaError
        print(sys.errors_imports)
        print(all(type(e) is ApplyDeltaError for e in raised))
        print(all(e.args == ("Invalid opcode 0",) for e in raised))
        print(len({{id(e) for e in raised}}))
        """)
    assert out == ["1", "True", "True", str(THREADS)]


def test_other_calls_run_while_the_first_error_waits(tmp_path):
    # The import blocks until the main thread has used the module: threads
    # waiting for the class must not hold up the rest of the process.
    out = run_python(tmp_path, f"""
        import sys, threading
        sys.errors_gate = threading.Event()
        from vornish import _pack
        count = {THREADS}
        raised = []

        def body():
            try:
                _pack.apply_delta(b"abc", b"\\x02")
            except BaseException as e:
                raised.append(e)

        threads = [threading.Thread(target=body) for _ in range(count)]
        for t in threads: t.start()
        while getattr(sys, "errors_imports", 0) == 0:
            threading.Event().wait(0.01)
        print(_pack.apply_delta(b"abc", b"\\x03\\x02\\x90\\x02")[0].decode())
        print(_pack.bisect_find_sha(0, 0, b"\\x01" * 20, lambda i: b"\\x01" * 20))
        print(len(_pack.create_delta(b"abc", b"abd")) > 0)
        print(len(raised))
        sys.errors_gate.set()
        for t in threads: t.join()
        from vornish.errors import ApplyDeltaError
        print(sys.errors_imports, len(raised))
        print(all(type(e) is ApplyDeltaError for e in raised))
        print({{e.args for e in raised}} == {{("Unexpected source buffer size: 2 vs 3",)}})
        """)
    assert out == ["ab", "0", "True", "0", "1", str(THREADS), "True", "True"]


def test_first_error_while_another_thread_imports_the_errors_module(tmp_path):
    # Thread B imports the errors module, whose code raises through the module;
    # meanwhile thread A makes the process's first failing call and has to
    # wait for B's import. Neither may wait for the other.
    out = run_python(tmp_path, """
        import sys, threading
        from vornish import _pack
        importing, go = threading.Event(), threading.Event()
        sys.errors_events = importing, go
        raised = {}

        def import_errors():
            import vornish.errors
            raised["B"] = vornish.errors.raised_inside

        def fail_first():
            try:
                _pack.apply_delta(b"", b"")
            except Exception as e:
                raised["A"] = e

        b = threading.Thread(target=import_errors)
        b.start()
        assert importing.wait(30)
        a = threading.Thread(target=fail_first)
        a.start()
        a.join(0.5)  # A is now waiting for B's import
        go.set()
        a.join()
        b.join()
        from vornish.errors import ApplyDeltaError
        print(type(raised["A"]) is ApplyDeltaError, type(raised["B"]) is ApplyDeltaError)
        print(raised["A"].args == ("delta truncated in size header",))
        """, errors="""
        import sys
        from vornish import _pack

        class ApplyDeltaError(Exception):
            pass

        importing, go = sys.errors_events
        importing.set()
        assert go.wait(30)
        try:
            _pack.apply_delta(b"", b"")
        except ApplyDeltaError as e:
            raised_inside = e
        """, timeout=60)
    assert out == ["True", "True", "True"]


# ------------------------------------------- lists changed during the walk

def test_another_thread_clears_the_list_during_the_walk():
    chunks = []

    class ClearedElsewhere:
        def __index__(self):
            thread = threading.Thread(target=chunks.clear)
            thread.start()
            thread.join()
            return 0x43

    chunks += [b"ab", [ClearedElsewhere(), 0x44], b"never"]
    assert _pack.apply_delta(chunks, whole_copy(4)) == [b"abCD"]
    assert chunks == []


def test_another_thread_grows_and_replaces_chunks_during_the_walk():
    chunks = []

    class Meddling:
        """Its iteration hands the list to another thread, which replaces the
        chunk just walked, the next one, and adds more."""

        def __init__(self):
            self.data = [0x31, 0x32]

        def __len__(self):
            return 2

        def __getitem__(self, index):
            if index == 1:
                def meddle():
                    chunks[1] = b"replaced"
                    chunks[2] = b"Z"
                    chunks.extend([b"late"] * 100)
                thread = threading.Thread(target=meddle)
                thread.start()
                thread.join()
            return self.data[index]

    meddling = Meddling()
    chunks += [b"a", meddling, b"b"]
    # The walk reads each element when it gets there and stops at the
    # length the list had when it started.
    assert _pack.apply_delta(chunks, whole_copy(4)) == [b"a12Z"]
    assert len(chunks) == 103


def test_lists_mutated_by_other_threads_while_joined():
    chunk = b"abcdefg"
    shared = [chunk] * 50
    stop = threading.Event()

    class Slow:
        """A Python-level sequence chunk, so that joining it runs bytecode and
        the mutators get the GIL mid-walk."""

        def __len__(self):
            return len(chunk)

        def __getitem__(self, index):
            return chunk[index]

    def mutate(index):
        while not stop.is_set():
            if index == 0:
                shared.append(chunk)
                shared.append(Slow())
            elif index == 1:
                try:
                    del shared[len(shared) // 2]
                except IndexError:
                    pass  # another mutator emptied it in between
            elif index == 2:
                shared[:] = [chunk, Slow()] * 20
            else:
                shared.clear()
                shared.extend([chunk] * 10)

    mutators = [threading.Thread(target=mutate, args=(i,)) for i in range(4)]
    for thread in mutators:
        thread.start()
    target = b"target shares abcdefg with every source"
    try:
        def work(index):
            for _ in range(150):
                delta = _pack.create_delta(shared, target)
                # Whatever the join saw, it was a whole number of chunks.
                joined_size = declared_source_size(delta)
                assert joined_size % len(chunk) == 0
                assert _pack.apply_delta(chunk * (joined_size // len(chunk)), delta) == [target]
                assert _pack.apply_delta([chunk, Slow()], whole_copy(14)) == [chunk * 2]
        run_threads(work, 8)
    finally:
        stop.set()
        for thread in mutators:
            thread.join()


def test_bytearray_chunks_shrunk_by_another_thread():
    # Each bytearray only shrinks, in place (never below half its storage, so
    # the interpreter keeps the block), and a fresh one takes its place when
    # it is small: every state it is in holds only "q". (A growing resize
    # makes its new length visible before it writes the new bytes, and one
    # that moves the storage frees the old block before it publishes the new:
    # no reader outside 3.13's bytearray can exclude those.)
    size = 1 << 16
    chunks = [b"<", bytearray(b"q" * size), b">"]
    stop = threading.Event()

    def shrink():
        while not stop.is_set():
            chunk = chunks[1]
            if len(chunk) < size // 2 + 1000:
                chunks[1] = bytearray(b"q" * size)
                continue
            try:
                del chunk[-997:]
            except BufferError:
                pass  # refused while a join holds the chunk's export

    mutator = threading.Thread(target=shrink)
    mutator.start()
    try:
        def work(index):
            for _ in range(100):
                # With an empty base the delta inserts the joined target whole.
                joined = _pack.apply_delta(b"", _pack.create_delta(b"", chunks))[0]
                body = joined[1:-1]
                assert joined[:1] + joined[-1:] == b"<>", joined[:20]
                assert (size - len(body)) % 997 == 0, len(body)
                assert body.count(b"q") == len(body), "bytes the chunk never held"
        run_threads(work, 8)
    finally:
        stop.set()
        mutator.join()


@pytest.mark.skipif(getattr(sys, "_is_gil_enabled", lambda: True)(),
                    reason="with the GIL, no other thread runs during a copy")
def test_bytearray_chunks_resized_by_another_thread_no_worse_than_bytes():
    # 3.13's bytearray takes no lock: a growing resize publishes its new size
    # before it writes the new bytes, so a copy made meanwhile, the
    # interpreter's own bytes(bytearray) included, can hold bytes the chunk
    # never held. Joins must not do worse than that copy under the same
    # hammer. Rounds alternate, each on a fresh bytearray: bytes()'s unlocked
    # export count can stick above zero and stop a round's resizes.
    small, large = 1000, 300_000
    deltas = {n: whole_copy(n) for n in (small, large)}

    def module_join(chunk, n):
        try:
            return _pack.apply_delta([chunk], deltas[n])[0]
        except ApplyDeltaError:
            return None  # the chunk had the other size

    def interpreter_join(chunk, n):
        joined = bytes(chunk)
        return joined if len(joined) == n else None

    def hammer(join):
        """(joins of the size asked for, of them with a byte other than "q",
        resizes that went through)"""
        chunk = bytearray(b"q" * small)
        stop = threading.Event()
        resizes = [0]

        def resize():
            while not stop.is_set():
                try:
                    if len(chunk) < large:
                        chunk.extend(b"q" * (large - len(chunk)))
                    else:
                        del chunk[small:]
                    resizes[0] += 1
                except BufferError:
                    pass  # refused while a copy holds an export

        counts = [[0, 0] for _ in range(8)]

        def work(index):
            for _ in range(150):
                for n in (small, large):
                    joined = join(chunk, n)
                    if joined is not None:
                        counts[index][0] += 1
                        counts[index][1] += joined.count(b"q") != n

        mutator = threading.Thread(target=resize)
        mutator.start()
        try:
            run_threads(work, 8)
        finally:
            stop.set()
            mutator.join()
        return sum(c[0] for c in counts), sum(c[1] for c in counts), resizes[0]

    totals = {module_join: [0, 0, 0], interpreter_join: [0, 0, 0]}
    for _ in range(6):
        for join, total in totals.items():
            for i, value in enumerate(hammer(join)):
                total[i] += value
    (joins, wrong, resized), (own_joins, own_wrong, _) = totals.values()
    assert resized > 0 and joins > 0 and own_joins > 0, totals.values()
    # Seen here: 0.2-0.8% of joins against 2-12% of bytes() copies (2.5%
    # against 3.5% with three such runs on two cores); 8-25% before joins
    # read the copied bytes again. Half a point absorbs a run whose bytes()
    # rounds mostly stuck.
    assert wrong / joins <= own_wrong / own_joins + 0.005, (
        f"joins: {wrong}/{joins} wrong, bytes(): {own_wrong}/{own_joins}")


# ------------------------------------------------------ unpack_name callbacks

def test_callbacks_that_release_the_gil():
    names = sorted_names(300)
    calls = [0] * THREADS

    def work(index):
        def unpack(i):
            calls[index] += 1
            time.sleep(0)
            return names[i]

        for round_ in range(30):
            position = (index * 13 + round_ * 7) % len(names)
            assert _pack.bisect_find_sha(0, len(names) - 1, names[position], unpack) == position
            assert _pack.bisect_find_sha(0, len(names) - 1, b"\xff" * 20, unpack) is None

    run_threads(work)
    assert all(count > 30 for count in calls)


def test_callbacks_that_call_the_module_again_from_many_threads():
    names = sorted_names(128, 32)
    source = b"0123456789" * 100
    delta = _pack.create_delta(source, source[500:] + b"tail")

    def work(index):
        def unpack(i):
            # Every function, a failing one too, from inside the search.
            assert _pack.apply_delta(source, delta) == [source[500:] + b"tail"]
            with pytest.raises(ApplyDeltaError):
                _pack.apply_delta(source, delta[:-1])
            assert _pack.create_delta(names[i], names[i]) == header(32, 32) + copy(0, 32)
            assert _pack.bisect_find_sha(0, 127, names[i], names.__getitem__) == i
            return names[i]

        for round_ in range(10):
            position = (index * 5 + round_ * 3) % len(names)
            assert _pack.bisect_find_sha(0, 127, names[position], unpack) == position

    run_threads(work)


def test_callbacks_while_other_threads_replace_the_table():
    size = 257
    wanted = b"\x80" + b"\x00" * 19
    pool = sorted_names(4 * size)
    below = [name for name in pool if name < wanted]
    above = [name for name in pool if name > wanted]
    # The wanted name sits far apart in the two tables.
    first = below[:64] + [wanted] + above[:size - 65]
    second = below[:192] + [wanted] + above[:size - 193]
    positions = {64, 192}
    assert first.index(wanted) == 64 and second.index(wanted) == 192
    assert first == sorted(first) and second == sorted(second) and len(second) == size
    table = list(first)
    stop = threading.Event()

    def replace(index):
        while not stop.is_set():
            # Sleeping lets each state last long enough to be seen.
            if index == 0:
                table[:] = first
                time.sleep(0)
                table[:] = second
                time.sleep(0)
            else:
                # Other names come and go; the list object stays the same.
                keep = list(table)
                table[:] = [bytes(20)] * size
                time.sleep(0)
                table[:] = keep
                time.sleep(0)

    replacers = [threading.Thread(target=replace, args=(i,)) for i in range(2)]
    for thread in replacers:
        thread.start()
    outcomes = set()
    try:
        def work(index):
            for _ in range(200):
                result = _pack.bisect_find_sha(0, size - 1, wanted, lambda i: table[i])
                # A moving table may hide the name, never point elsewhere.
                assert result is None or result in positions, result
                outcomes.add(result)
        run_threads(work, 8)
    finally:
        stop.set()
        for thread in replacers:
            thread.join()
    assert outcomes <= positions | {None}
