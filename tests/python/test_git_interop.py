"""Interop with git, the other writer and reader of this delta format, run as
a black box: git reads packs of create_delta's deltas, and apply_delta
rebuilds what git's own deltas (in packs and in `git diff --binary`) encode."""

import hashlib
import os
import random
import shutil
import struct
import subprocess
import sysconfig
import zlib

import pytest

from vornish import _pack

OBJ_BLOB, OBJ_OFS_DELTA, OBJ_REF_DELTA = 3, 6, 7


@pytest.fixture
def git(tmp_path):
    """Runs git in a scratch repository under a clean environment."""
    assert shutil.which("git"), "git is not installed (scripts/test.sh installs it)"
    home = tmp_path / "home"
    home.mkdir()
    repo = tmp_path / "repo"
    # Only what git needs: no user or system configuration, and none of the
    # sanitizer runtimes that the suite may be preloaded with.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "LC_ALL": "C",
           "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.com",
           "GIT_COMMITTER_NAME": "Test", "GIT_COMMITTER_EMAIL": "test@example.com"}

    def run(*args, input=None, ok=(0,)):
        done = subprocess.run(["git", *args], cwd=repo, env=env, input=input, capture_output=True)
        assert done.returncode in ok, done.stderr.decode(errors="replace")
        return done.stdout

    subprocess.run(["git", "init", "-q", str(repo)], env=env, check=True)
    run.repo = repo
    return run


def blob_name(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).digest()


def stdlib_source(name):
    with open(os.path.join(sysconfig.get_paths()["stdlib"], name), "rb") as f:
        return f.read()


def moved_block(data):
    """A run of lines from the first third moved to the end."""
    lines = data.splitlines(keepends=True)
    start, stop = len(lines) // 6, len(lines) // 3
    return b"".join(lines[:start] + lines[stop:] + lines[start:stop])


def duplicated_lines(data):
    lines = data.splitlines(keepends=True)
    return b"".join(line * (2 if i % 7 == 3 else 1) for i, line in enumerate(lines))


def edited(data, seed, edits=40):
    rng = random.Random(seed)
    data = bytearray(data)
    for _ in range(edits):
        at = rng.randrange(len(data))
        n = rng.randrange(1, 30)
        data[at:at + rng.randrange(0, 30)] = bytes(rng.choice(b"abcxyz_ ()\n") for _ in range(n))
    return bytes(data)


def renamed(data):
    """A second version of a module, edited as a maintainer might."""
    return data.replace(b"self", b"this").replace(b"    def ", b"    # changed\n    def ")


def corpus():
    """(base, target) pairs: real source text, edited in the ways deltas meet."""
    os_py, textwrap_py = stdlib_source("os.py"), stdlib_source("textwrap.py")
    big = b"".join(stdlib_source(name) for name in ("typing.py", "inspect.py", "argparse.py"))
    rng = random.Random(5)
    noise = rng.randbytes(3000)
    return [
        (os_py, moved_block(os_py)),
        (os_py, duplicated_lines(os_py)),
        (textwrap_py, edited(textwrap_py, 1)),
        (textwrap_py, renamed(textwrap_py)),
        (big, moved_block(edited(big, 2, 200))),
        (noise, noise[1000:] + noise[:1000]),
        # No empty target: git refuses a delta shorter than four bytes,
        # which is what an empty target from a small base comes to.
        (b"", b"new file\n"),
    ]


def pack_header(kind, size):
    """An object's type and size: 4 bits of size in the first byte, then 7 a byte."""
    out = bytearray([(kind << 4) | (size & 0x0F)])
    size >>= 4
    while size:
        out[-1] |= 0x80
        out.append(size & 0x7F)
        size >>= 7
    return bytes(out)


def write_pack(objects):
    """A version 2 pack of (type, payload, base name or None) entries."""
    body = bytearray(b"PACK" + struct.pack(">II", 2, len(objects)))
    for kind, payload, base in objects:
        body += pack_header(kind, len(payload))
        if base is not None:
            body += base
        body += zlib.compress(payload)
    return bytes(body) + hashlib.sha1(body).digest()


def test_git_reads_a_pack_of_create_delta_deltas(git):
    pairs = corpus()
    objects, names = [], set()
    for base, target in pairs:
        for data, base_of in ((base, None), (target, base)):
            name = blob_name(data)
            if name in names:
                continue
            names.add(name)
            if base_of is None:
                objects.append((OBJ_BLOB, data, None))
            else:
                delta = _pack.create_delta(base_of, data)
                objects.append((OBJ_REF_DELTA, delta, blob_name(base_of)))
    git("index-pack", "--stdin", "--strict", input=write_pack(objects))

    stored = git("cat-file", "--batch",
                 input=b"".join(blob_name(t).hex().encode() + b"\n" for _, t in pairs))
    at = 0
    for _, target in pairs:
        header_end = stored.index(b"\n", at)
        name, kind, size = stored[at:header_end].split()
        assert (name, kind, int(size)) == (blob_name(target).hex().encode(), b"blob", len(target))
        assert stored[header_end + 1:header_end + 1 + len(target)] == target
        at = header_end + 1 + len(target) + 1

    # git resolved our deltas: every target is stored as a delta on its base.
    pack = next((git.repo / ".git" / "objects" / "pack").glob("*.pack"))
    listing = git("verify-pack", "-v", str(pack)).decode().splitlines()
    bases = {line.split()[0]: line.split()[6] for line in listing if len(line.split()) == 7}
    for base, target in pairs:
        assert bases[blob_name(target).hex()] == blob_name(base).hex()


def inflate(data, at):
    """The inflated stream at `at`, and where it ends."""
    stream = zlib.decompressobj()
    out = stream.decompress(data[at:])
    assert stream.eof
    return out, len(data) - len(stream.unused_data)


def read_pack(data):
    """{offset: (type, payload, base offset or base name or None)}."""
    assert data[:4] == b"PACK" and hashlib.sha1(data[:-20]).digest() == data[-20:]
    version, count = struct.unpack(">II", data[4:12])
    assert version == 2
    objects, at = {}, 12
    for _ in range(count):
        start = at
        byte = data[at]
        kind, size, shift = (byte >> 4) & 7, byte & 0x0F, 4
        while byte & 0x80:
            at += 1
            byte = data[at]
            size |= (byte & 0x7F) << shift
            shift += 7
        at += 1
        base = None
        if kind == OBJ_OFS_DELTA:
            byte = data[at]
            distance = byte & 0x7F
            while byte & 0x80:
                at += 1
                byte = data[at]
                distance = ((distance + 1) << 7) | (byte & 0x7F)
            at += 1
            base = start - distance
        elif kind == OBJ_REF_DELTA:
            base = data[at:at + 20]
            at += 20
        payload, at = inflate(data, at)
        assert len(payload) == size
        objects[start] = (kind, payload, base)
    assert at == len(data) - 20
    return objects


def related_blobs():
    """Versions of real files that git will store as deltas on one another."""
    rng = random.Random(9)
    versions = []
    for source in (stdlib_source("textwrap.py"), stdlib_source("shlex.py")):
        for step in range(5):
            source = edited(source, rng.random(), edits=15)
            versions.append(source)
        versions.append(moved_block(source))
    return versions


@pytest.mark.parametrize("offsets", [False, True], ids=["ref deltas", "offset deltas"])
def test_apply_delta_rebuilds_deltas_git_packs(git, tmp_path, offsets):
    blobs = related_blobs()
    paths = []
    for i, data in enumerate(blobs):
        paths.append(tmp_path / f"v{i}")
        paths[-1].write_bytes(data)
    names = git("hash-object", "-w", "--stdin-paths",
                input="".join(f"{p}\n" for p in paths).encode()).split()
    # One path hint for all, so that git tries them against one another.
    listing = b"".join(name + b" module.py\n" for name in names)
    options = ["--delta-base-offset"] if offsets else []
    pack_id = git("pack-objects", "--window=20", "--depth=10", *options, str(tmp_path / "out"),
                  input=listing).strip().decode()
    objects = read_pack((tmp_path / f"out-{pack_id}.pack").read_bytes())

    deltas = [o for o, (kind, _, _) in objects.items() if kind != OBJ_BLOB]
    assert {objects[o][0] for o in deltas} == {OBJ_OFS_DELTA if offsets else OBJ_REF_DELTA}
    assert len(deltas) >= len(blobs) // 2
    # Bases come before their deltas or are named by what they rebuild to;
    # chains resolve in as many passes as they are deep.
    resolved = {o: payload for o, (kind, payload, _) in objects.items() if kind == OBJ_BLOB}
    by_name = {blob_name(data): o for o, data in resolved.items()}
    pending = deltas
    while pending:
        waiting = []
        for offset in pending:
            _, payload, base = objects[offset]
            base = by_name.get(base) if isinstance(base, bytes) else base
            if base not in resolved:
                waiting.append(offset)
                continue
            [resolved[offset]] = _pack.apply_delta(resolved[base], payload)
            by_name[blob_name(resolved[offset])] = offset
        assert len(waiting) < len(pending), "a delta whose base is not in the pack"
        pending = waiting

    stored = {blob_name(data).hex().encode(): data for data in resolved.values()}
    assert set(stored) == set(names)
    for name in names:
        assert stored[name] == git("cat-file", "blob", name.decode())


BASE85 = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~"


def base85_line(line):
    """One line of a binary patch: a length letter (A-Z 1 to 26 bytes, a-z
    27 to 52), then groups of five base-85 digits for four bytes each."""
    length = line[0] - ord("A") + 1 if line[0] <= ord("Z") else line[0] - ord("a") + 27
    out = bytearray()
    for at in range(1, len(line), 5):
        value = 0
        for digit in line[at:at + 5]:
            value = value * 85 + BASE85.index(digit)
        out += value.to_bytes(4, "big")
    assert len(out) - length in range(4)
    return bytes(out[:length])


def binary_hunks(patch):
    """{file name: [(kind, size, payload)]}: the forward hunk, then the reverse."""
    files, lines, at = {}, patch.split(b"\n"), 0
    while at < len(lines):
        if lines[at].startswith(b"diff --git "):
            name = lines[at].rsplit(b"/", 1)[1].decode()
            files[name] = []
        elif lines[at] == b"GIT binary patch":
            for _ in range(2):
                at += 1
                kind, size = lines[at].split()
                data = bytearray()
                at += 1
                while lines[at]:
                    data += base85_line(lines[at])
                    at += 1
                payload = zlib.decompress(bytes(data))
                assert len(payload) == int(size)
                files[name].append((kind.decode(), payload))
        at += 1
    return files


def test_apply_delta_rebuilds_git_diff_binary_hunks(git, tmp_path):
    (git.repo / ".gitattributes").write_bytes(b"* binary\n")
    old, new = git.repo / "old", git.repo / "new"
    old.mkdir()
    new.mkdir()
    pairs = corpus()[:5] + [(random.Random(4).randbytes(500), random.Random(6).randbytes(700))]
    for i, (base, target) in enumerate(pairs):
        (old / f"f{i}").write_bytes(base)
        (new / f"f{i}").write_bytes(target)
    hunks = binary_hunks(git("diff", "--no-index", "--no-renames", "--binary", "old", "new",
                             ok=(1,)))

    assert sorted(hunks) == [f"f{i}" for i in range(len(pairs))]
    kinds = []
    for i, (base, target) in enumerate(pairs):
        (forward_kind, forward), (reverse_kind, reverse) = hunks[f"f{i}"]
        for kind, payload, source, result in ((forward_kind, forward, base, target),
                                              (reverse_kind, reverse, target, base)):
            kinds.append(kind)
            if kind == "delta":
                assert _pack.apply_delta(source, payload) == [result]
            else:
                assert (kind, payload) == ("literal", result)
    # Every related pair is a delta both ways; the unrelated one is literal.
    assert kinds == ["delta"] * 10 + ["literal"] * 2
