"""Running out of memory: targets too large to allocate, and every function
under a lowered address-space limit, after which the process carries on."""

import os
import subprocess
import sys
import textwrap

import pytest

from deltas import header, insert
from vornish import _pack

PY_SSIZE_T_MAX = sys.maxsize


@pytest.mark.parametrize("target_size", [PY_SSIZE_T_MAX, PY_SSIZE_T_MAX - 32, 2**56])
@pytest.mark.parametrize("source", [b"ab", [b"a", bytearray(b"b")]], ids=["bytes", "list"])
def test_target_beyond_what_a_bytes_object_can_hold(target_size, source):
    # Sizes the interpreter refuses with its own OverflowError; the caller
    # sees only the MemoryError.
    with pytest.raises(MemoryError) as info:
        _pack.apply_delta(source, header(2, target_size) + insert(b"x"))
    assert info.value.args == (f"unable to allocate {target_size} bytes for delta result",)
    assert info.value.__context__ is None and info.value.__cause__ is None


MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(_pack.__file__)))
HOST_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host")

# Everything the calls take is allocated first; only then is the address
# space capped at what is mapped now plus HEADROOM.
LIMITED = """
import os, resource, sys
from vornish import _pack
from vornish.errors import ApplyDeltaError

MiB = 1 << 20
HEADROOM = 64 * MiB
unrelated_base = os.urandom(96 * MiB)
unrelated_target = os.urandom(96 * MiB)
similar_base = os.urandom(100 * MiB)
similar_target = similar_base[:50 * MiB] + b"edit" + similar_base[50 * MiB + 10:]
one_mib = os.urandom(MiB)
many_bytes = [one_mib] * 128            # joins to twice the headroom
many_bytearrays = [bytearray(one_mib)] * 128
big_target_delta = bytes([0, 0x80, 0x80, 0x80, 0x80, 0x04]) + bytes([1, 0x78])  # 1 GiB
small_delta = _pack.create_delta(b"abcdef", b"abXdef")
names = [bytes([i]) * 20 for i in range(10)]
outcomes = []

def attempt(label, call):
    try:
        result = call()
    except MemoryError as e:
        outcomes.append(f"{label}: MemoryError: {e}")
    else:
        outcomes.append(f"{label}: ok")
        return result

similar_delta = []

with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + HEADROOM, resource.RLIM_INFINITY))

# Twice each: a failure that kept its memory would leave the second, and
# the calls after them, without room.
for _ in range(2):
    attempt("create unrelated", lambda: _pack.create_delta(unrelated_base, unrelated_target))
    attempt("apply 1 GiB target", lambda: _pack.apply_delta(b"", big_target_delta))
    attempt("apply joined source", lambda: _pack.apply_delta(many_bytes, small_delta))
    attempt("apply joined delta", lambda: _pack.apply_delta(b"", many_bytearrays))
    attempt("create joined base", lambda: _pack.create_delta(many_bytes, b"x"))
    attempt("create joined target", lambda: _pack.create_delta(b"x", many_bytearrays))
attempt("create similar",
        lambda: similar_delta.append(_pack.create_delta(similar_base, similar_target)))

print("\\n".join(outcomes))
# Still alive and working, under the same limit.
print(_pack.apply_delta(b"abcdef", small_delta)[0].decode())
print(_pack.bisect_find_sha(0, 9, names[7], names.__getitem__))
try:
    _pack.apply_delta(b"abc", b"")
except ApplyDeltaError as e:
    print(e)
print("sentinel")
# The target is too large to rebuild under the limit; check it without.
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
for delta in similar_delta:
    print(len(delta) < MiB, _pack.apply_delta(similar_base, delta) == [similar_target])
"""

EXPECTED = [
    "create unrelated: MemoryError: unable to allocate memory for delta",
    "apply 1 GiB target: MemoryError: unable to allocate 1073741824 bytes for delta result",
    "apply joined source: MemoryError: out of memory while joining chunks",
    "apply joined delta: MemoryError: out of memory while joining chunks",
    "create joined base: MemoryError: out of memory while joining chunks",
    "create joined target: MemoryError: out of memory while joining chunks",
] * 2


@pytest.mark.skipif(bool(os.environ.get("PACK_SANITIZED")),
                    reason="ASan reserves terabytes of shadow address space; RLIMIT_AS cannot apply")
def test_calls_under_an_address_space_limit():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([MODULE_DIR, HOST_DIR]))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(LIMITED)],
                            capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:len(EXPECTED)] == EXPECTED
    # Diffing inputs that share nearly everything fits; running short of
    # room there is allowed too, but nothing else.
    similar = lines[len(EXPECTED)]
    assert similar in ("create similar: ok",
                       "create similar: MemoryError: unable to allocate memory for delta")
    assert lines[len(EXPECTED) + 1:] == [
        "abXdef", "7", "delta truncated in size header", "sentinel",
    ] + (["True True"] if similar.endswith("ok") else [])
