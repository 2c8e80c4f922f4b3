"""create_delta beside git's delta engine, both in process, on real data and
hard cases.

git writes this very delta format. ../shared/tools/git-delta-engine (next to
this repository) is git's own engine compiled unchanged with a driver that
loads a list of pairs and times its delta calls alone; it runs here as a
black box. For every case both engines make one pass over all of the case's
pairs with the inputs loaded first, ours through the module from Python;
each takes ROUNDS passes, ours and git's in turns so that the machine's
drifts in load touch both alike, and the best pass of each is kept.

The cases:
- the corpus: every changed pair of the same top-level standard-library
  module in two consecutive installed Python versions (pyenv's);
- unrelated pairs: the running interpreter's top-level standard-library
  modules in sorted order, module k against module k + 1;
- history: each change of a text file that changed at least three times
  in this repository's own git history (left out without git or history);
- hard cases generated from a fixed seed, their text from the running
  interpreter's standard library;
- long runs and short periods at 1 and 4 MiB, with the growth of time
  between the two sizes.

For each case it prints time ours / git's, raw delta bytes ours / git's and
stored bytes ours / git's: zlib level 6 of each delta, summed, as a pack
stores them. Where git makes no delta its raw figure is the target's size
and its stored figure the target's own zlib. Then peak working memory per
input byte (bench/create_delta_bench), and the goals beside the figures
with a pass or miss word; it never fails on a figure. Every delta, ours and
git's, is checked to rebuild its target.

With --stage-bench (create_delta_bench built with PACK_TIME_STAGES on) it
prints each stage's share of the time on every case, the long runs at
4 MiB.

Then large inputs, 4, 16 and 64 MiB a side: dense edits, unrelated text
and few edits, each base and target written to files. Here each run is a
process of its own that reads both files and makes one delta, ours
create_delta_bench and git's its engine, 9 runs of each at 4 MiB, 5 at 16
and 3 at 64, taken in turns; the time is the best run's delta call, and
the working memory the peak resident size (GNU time's) of a run making
the delta less that of the same program reading the same two files and
making none. It prints time
ours / git's, the growth of each one's time from the smallest size to the
largest as a power of the size, and both working memories per input byte;
`--no-large` leaves them out, `--quick` stops them at 16 MiB.

The full run adds the codec's exact mode on the corpus and the plot of
create time against input size (docs/create_time.png): ours in both modes
and git's engine on the same generated pairs, each run a process of its
own, the best of three taken in turns. `--quick` leaves both out.

Run through scripts/bench.sh, which builds what this needs.
"""

import argparse
import collections
import functools
import glob
import math
import os
import random
import subprocess
import sys
import sysconfig
import tempfile
import time
import zlib

from common import ROOT
from vornish import _pack

MIB = 1 << 20
GIT_ENGINE = os.path.join(os.path.dirname(ROOT), "shared", "tools", "git-delta-engine")
# Passes of each engine over a case, taken in turns.
ROUNDS = 9
# For the long runs, whose calls take a few milliseconds: there the drifts
# of the machine's load weigh the most, and a pass costs little.
LONG_RUN_ROUNDS = 25
# A file is in the history case once it has changed this many times.
HISTORY_MIN_CHANGES = 3

# The goals, as ratios of ours to git's in the same run.
CORPUS_TIME_GOAL = 0.5
CASE_TIME_GOAL = 1.0
CORPUS_RAW_GOAL = 0.85
CORPUS_STORED_GOAL = 0.93
CASE_STORED_GOAL = 0.98
LONG_RUN_TIME_GOAL = 2.0
LONG_RUN_STORED_GOAL = 1.0
# Time from 1 to 4 MiB, as a power of the size.
LONG_RUN_GROWTH_GOAL = 1.1
# Peak working bytes per input byte.
PEAK_GOAL = 16.0
PEAK_32_MIB_GOAL = 0.65
LONG_RUN_PEAK_GOAL = 3.0
# Large inputs: bytes a side, and the goals: time ours / git's at the
# largest size, growth of our time from the smallest size to the largest as
# a power of the size, and working memory (peak resident bytes) per input
# byte at every size.
LARGE_SIZES = (4 * MIB, 16 * MIB, 64 * MIB)
LARGE_QUICK_SIZES = (4 * MIB, 16 * MIB)
# Runs of each engine at each size, taken in turns: more where a run is
# short and the machine's drifts weigh more on it.
LARGE_ROUNDS = {4 * MIB: 9, 16 * MIB: 5, 64 * MIB: 3}
LARGE_TIME_GOAL = 1.0
LARGE_GROWTH_GOAL = 1.15
LARGE_MEMORY_GOAL = 3.0
# GNU time, which reports the peak resident size of the program it starts.
TIME = "/usr/bin/time"
# The plot: runs of each engine at every size, taken in turns; an engine's
# line ends after the first size where its best run takes longer than this.
PLOT_ROUNDS = 3
PLOT_LAST_SECONDS = 2.0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_pairs_file(path, pairs):
    with open(path, "w") as f:
        for base, target in pairs:
            f.write(f"{base}\t{target}\n")


def written_pairs(directory, pairs):
    """(base path, target path) of each (base, target) pair of bytes, written
    under `directory` for the programs that read pairs from files."""
    paths = []
    for k, (base, target) in enumerate(pairs):
        base_path, target_path = os.path.join(directory, f"{k}.a"), os.path.join(directory, f"{k}.b")
        write(base_path, base)
        write(target_path, target)
        paths.append((base_path, target_path))
    return paths


def corpus_pairs():
    root = os.path.expanduser(os.environ.get("PYENV_ROOT", "~/.pyenv"))
    libs = {}
    for lib in glob.glob(os.path.join(root, "versions", "3.*", "lib", "python3.*")):
        minor = int(os.path.basename(lib).split(".")[1])
        libs.setdefault(minor, lib)
    pairs = []
    minors = sorted(libs)
    for older, newer in zip(minors, minors[1:]):
        if newer != older + 1:
            continue
        for path in sorted(glob.glob(os.path.join(libs[older], "*.py"))):
            other = os.path.join(libs[newer], os.path.basename(path))
            if os.path.exists(other):
                pairs.append((path, other))
    return pairs


def unrelated_pairs():
    modules = sorted(glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "*.py")))
    return list(zip(modules, modules[1:]))


def git_blobs(ids):
    """{blob id: bytes} for the given blobs of the repository at ROOT."""
    out = subprocess.run(["git", "-C", ROOT, "cat-file", "--batch"], input="".join(f"{i}\n" for i in ids).encode(),
                         capture_output=True, check=True).stdout
    blobs, at = {}, 0
    while at < len(out):
        header_end = out.index(b"\n", at)
        blob_id, _, size = out[at:header_end].decode().split()
        blobs[blob_id] = out[header_end + 1:header_end + 1 + int(size)]
        at = header_end + 1 + int(size) + 1
    return blobs


def history_pairs(directory):
    """Each change, oldest first, of the text files that changed at least
    HISTORY_MIN_CHANGES times in the history of the repository at ROOT, as
    (older version's path, newer version's path) written under `directory`;
    empty without git or history."""
    try:
        log = subprocess.run(["git", "-C", ROOT, "log", "--format=", "--raw", "--no-abbrev", "--no-renames",
                              "--diff-filter=M"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    changes = []
    for line in reversed(log.splitlines()):
        if line.startswith(":"):
            fields, path = line.split("\t", 1)
            older, newer = fields.split()[2:4]
            if older != newer:
                changes.append((path, older, newer))
    counts = collections.Counter(path for path, _, _ in changes)
    changes = [c for c in changes if counts[c[0]] >= HISTORY_MIN_CHANGES]
    if not changes:
        return []
    blobs = git_blobs({blob for _, older, newer in changes for blob in (older, newer)})
    pairs = [(blobs[older], blobs[newer]) for _, older, newer in changes]
    return written_pairs(directory, [p for p in pairs if b"\0" not in p[0] + p[1]])


def git_engine(list_path, dump=False):
    """One pass of git's engine over the pairs listed: seconds of its delta
    calls, and with `dump` each delta (None where it made none)."""
    dump_path = list_path + ".dump"
    out = subprocess.run([GIT_ENGINE, "--reps", "1", *(["--dump", dump_path] if dump else []), list_path],
                         capture_output=True, text=True, check=True).stdout
    seconds = float(out.split()[-3])
    if not dump:
        return seconds, None
    data, deltas, at = read(dump_path), [], 0
    while at < len(data):
        size = int.from_bytes(data[at:at + 4], "little")
        at += 4
        if size == 0xFFFFFFFF:
            deltas.append(None)
        else:
            deltas.append(data[at:at + size])
            at += size
    return seconds, deltas


def race(list_path, inputs, rounds=ROUNDS):
    """create_delta and git's engine on `inputs`, the pairs of bytes that
    list_path lists: `rounds` turns of one pass of each over all the pairs.
    Returns the best pass of each, in seconds, and each one's deltas."""
    ours = [_pack.create_delta(base, target) for base, target in inputs]
    our_seconds = git_seconds = float("inf")
    for turn in range(rounds):
        start = time.perf_counter()
        for base, target in inputs:
            _pack.create_delta(base, target)
        our_seconds = min(our_seconds, time.perf_counter() - start)
        seconds, dumped = git_engine(list_path, dump=turn == 0)
        git_seconds = min(git_seconds, seconds)
        if dumped is not None:
            theirs = dumped
    for (base, target), mine, git_delta in zip(inputs, ours, theirs, strict=True):
        assert _pack.apply_delta(base, mine) == [target]
        assert git_delta is None or _pack.apply_delta(base, git_delta) == [target]
    return our_seconds, git_seconds, ours, theirs


def raw(delta, target):
    return len(delta) if delta is not None else len(target)


def stored(delta, target):
    """What a pack stores: the delta deflated, or the target itself where
    no delta was made."""
    return len(zlib.compress(delta if delta is not None else target, 6))


def codec_figures(bench, mode, pairs_file):
    """(seconds, delta bytes, peak working bytes) per pair of the file."""
    out = subprocess.run([bench, "pairs", mode, pairs_file], capture_output=True, text=True,
                         check=True).stdout
    rows = []
    for line in out.splitlines():
        seconds, delta, peak = line.split("\t")
        rows.append((float(seconds), int(delta), int(peak)))
    return rows


def stage_figures(stage_bench, pairs_file):
    """{stage: seconds a pass} over the pairs of the file, "total" included."""
    out = subprocess.run([stage_bench, "stages", "bounded", pairs_file], capture_output=True, text=True,
                         check=True).stdout
    return {name: float(seconds) for name, seconds in (line.split("\t") for line in out.splitlines())}


def ratio(ours, theirs):
    return ours / theirs if theirs else float("inf")


def verdict(value, goal):
    return "pass" if value <= goal else "miss"


Case = collections.namedtuple("Case", "label seconds git_seconds raw git_raw stored git_stored peak stages")


def measure_case(label, paths, list_path, bench, stage_bench):
    """Every figure of one case over the (base path, target path) pairs."""
    write_pairs_file(list_path, paths)
    inputs = [(read(b), read(t)) for b, t in paths]
    seconds, git_seconds, ours, theirs = race(list_path, inputs)
    rows = codec_figures(bench, "bounded", list_path)
    peaks = [row[2] / (len(b) + len(t) or 1) for row, (b, t) in zip(rows, inputs)]

    def each(size, deltas):
        return [size(delta, target) for delta, (_, target) in zip(deltas, inputs)]

    return Case(label, seconds, git_seconds, each(raw, ours), each(raw, theirs), each(stored, ours),
                each(stored, theirs), max(peaks), stage_figures(stage_bench, list_path) if stage_bench else None)


def print_case(case, time_goal, stored_goal, peak_goal, raw_goal=None):
    t = ratio(case.seconds, case.git_seconds)
    r = ratio(sum(case.raw), sum(case.git_raw))
    s = ratio(sum(case.stored), sum(case.git_stored))
    raw_verdict = verdict(r, raw_goal) if raw_goal is not None else "    "
    print(f"  {case.label:<48} {case.seconds * 1e3:>8.1f} | {case.git_seconds * 1e3:>7.1f} ms {t:>6.3f}"
          f" {verdict(t, time_goal)}   raw {r:.3f} {raw_verdict}   stored {s:.3f} {verdict(s, stored_goal)}"
          f"   peak {case.peak:>5.2f} {verdict(case.peak, peak_goal)}")
    sys.stdout.flush()


def print_header():
    print(f"time ours | git's engine, both in process, best of {ROUNDS} passes taken in turns (ratio);"
          " raw and stored (zlib 6) bytes, ours / git's; peak working bytes per input byte")
    print(f"  (goals: corpus time <= {CORPUS_TIME_GOAL:g}, raw <= {CORPUS_RAW_GOAL:g}, stored <="
          f" {CORPUS_STORED_GOAL:g}; every other case time <= {CASE_TIME_GOAL:g}, stored <= {CASE_STORED_GOAL:g};"
          f" peak <= {PEAK_GOAL:g}, and <= {PEAK_32_MIB_GOAL:g} on the 32 MiB case)")


def run_real_cases(bench, stage_bench, workdir, exact):
    """The corpus, unrelated pairs and history: the cases read from files."""
    cases = []
    corpus = [(b, t) for b, t in corpus_pairs() if read(b) != read(t)]
    if corpus:
        list_path = os.path.join(workdir, "corpus.tsv")
        case = measure_case(f"corpus: {len(corpus)} changed stdlib pairs", corpus, list_path, bench, stage_bench)
        print_case(case, CORPUS_TIME_GOAL, CORPUS_STORED_GOAL, PEAK_GOAL, CORPUS_RAW_GOAL)
        print_corpus_detail(case, corpus, bench, list_path, exact)
        cases.append(case)
    else:
        print("  corpus: no pairs of consecutive installed standard-library versions found")
    version = ".".join(map(str, sys.version_info[:2]))
    for name, what, paths in (("unrelated", f"neighbouring {version} stdlib modules", unrelated_pairs()),
                              ("history", "changes of this repository's files",
                               history_pairs(os.path.join(workdir, "history")))):
        if not paths:
            print(f"  {name}: no pairs found, left out")
            continue
        case = measure_case(f"{name}: {len(paths)} {what}", paths, os.path.join(workdir, f"{name}.tsv"),
                            bench, stage_bench)
        print_case(case, CASE_TIME_GOAL, CASE_STORED_GOAL, PEAK_GOAL)
        cases.append(case)
    return cases


def print_corpus_detail(case, pairs, bench, list_path, exact):
    def label(i):
        older, newer = (os.path.basename(os.path.dirname(p))[len("python"):] for p in pairs[i])
        return f"{os.path.basename(pairs[i][1])} {older}->{newer}"

    worst = sorted(range(len(pairs)), key=lambda i: case.git_stored[i] - case.stored[i])[:5]
    print("    the five pairs where ours stores the most bytes more than git's: stored ours | git's")
    for i in worst:
        print(f"      {label(i):<32} {case.stored[i]:>8} | {case.git_stored[i]:>8}")
    if exact:
        bounded = codec_figures(bench, "bounded", list_path)
        rows = codec_figures(bench, "exact", list_path)
        print(f"    codec alone, bounded: {sum(r[0] for r in bounded) * 1e3:.1f} ms, exact diff:"
              f" {sum(r[0] for r in rows) * 1e3:.1f} ms; raw bounded / exact"
              f" {sum(r[1] for r in bounded) / sum(r[1] for r in rows):.4f}")


def stdlib_files():
    """The running interpreter's own standard-library sources, in a fixed order."""
    stdlib = sysconfig.get_paths()["stdlib"]
    return sorted(glob.glob(os.path.join(stdlib, "**", "*.py"), recursive=True))


@functools.cache
def stdlib_text(size):
    """`size` bytes of real source text: concatenated standard-library files."""
    pieces, length = [], 0
    for path in stdlib_files():
        pieces.append(read(path))
        length += len(pieces[-1])
        if length >= size:
            break
    text = b"".join(pieces)
    if len(text) < size:
        raise SystemExit(f"the standard library has only {len(text)} bytes of source")
    return text[:size]


TEXT_ALPHABET = b"abcdefghijklmnopqrstuvwxyz_ ()=:.,0123456789\n"


def scattered_edits(rng, data, edits, longest, alphabet=None):
    """`edits` replacements, insertions and deletions of 1..longest bytes at
    random places, each new byte drawn from `alphabet` (any byte if None)."""
    def new_bytes(n):
        return bytes(rng.choice(alphabet) for _ in range(n)) if alphabet else rng.randbytes(n)

    pieces, at = [], 0
    for position in sorted(rng.randrange(len(data)) for _ in range(edits)):
        if position < at:
            continue
        pieces.append(data[at:position])
        n = rng.randint(1, longest)
        kind = rng.choice(("insert", "delete", "replace"))
        if kind != "delete":
            pieces.append(new_bytes(n))
        at = position if kind == "insert" else position + n
    pieces.append(data[at:])
    return b"".join(pieces)


def reordered_blocks(rng, data, block):
    blocks = [data[i:i + block] for i in range(0, len(data), block)]
    rng.shuffle(blocks)
    return b"".join(blocks)


def tenth_lines_rewritten(rng, text):
    lines = text.splitlines(keepends=True)
    for i in range(0, len(lines), 10):
        lines[i] = f"    value_{rng.getrandbits(32):08x} = compute({rng.random()!r})\n".encode()
    return b"".join(lines)


def files_reordered(rng, size):
    files = []
    for path in stdlib_files():
        files.append(read(path))
        if sum(map(len, files)) >= size:
            break
    shuffled = files[:]
    rng.shuffle(shuffled)
    return b"".join(files), b"".join(shuffled)


def block_duplicated(text, block):
    """The target repeats one block of the base at a far-away place."""
    start, at = len(text) // 5, len(text) * 7 // 10
    return text[:at] + text[start:start + block] + text[at:]


def hard_cases(only):
    """(label, peak goal, base, target) for every hard case whose label
    contains `only`; built lazily so that a filtered run is quick, each from
    a generator seeded by its label so that it is the same in every run."""
    makers = []
    rng = random.Random()

    def case(label, peak_goal=PEAK_GOAL):
        def register(make):
            makers.append((label, peak_goal, make))
        return register

    @case("4 MiB text, 64 KiB blocks reordered")
    def _():
        text = stdlib_text(4 * MIB)
        return text, reordered_blocks(rng, text, 64 << 10)

    @case("4 MiB text, every 10th line rewritten")
    def _():
        text = stdlib_text(4 * MIB)
        return text, tenth_lines_rewritten(rng, text)

    @case("4 MiB text, dense edits (~30% of bytes)")
    def _():
        text = stdlib_text(4 * MIB)
        # Edits of 8.5 bytes on average; deletions remove as much as the
        # others add, so about 30% of the bytes change.
        return text, scattered_edits(rng, text, int(0.3 * len(text) / 8.5), 16, TEXT_ALPHABET)

    @case("unrelated random 4 MiB")
    def _():
        return rng.randbytes(4 * MIB), rng.randbytes(4 * MIB)

    @case("32 MiB text, 2000 edits of up to 200 B", PEAK_32_MIB_GOAL)
    def _():
        text = stdlib_text(32 * MIB)
        return text, scattered_edits(rng, text, 2000, 200, TEXT_ALPHABET)

    @case("4 MiB zero bytes, 500 small edits")
    def _():
        zeros = bytes(4 * MIB)
        return zeros, scattered_edits(rng, zeros, 500, 16)

    @case("4 MiB 8-byte pattern, 500 small edits")
    def _():
        pattern = b"\x01\x23\x45\x67\x89\xab\xcd\xef" * (MIB // 2)
        return pattern, scattered_edits(rng, pattern, 500, 16)

    @case("4 MiB of stdlib files, reordered")
    def _():
        return files_reordered(rng, 4 * MIB)

    @case("4 MiB text, a 128 KiB block duplicated")
    def _():
        text = stdlib_text(4 * MIB)
        return text, block_duplicated(text, 128 << 10)

    for label, peak_goal, make in makers:
        if only in label:
            rng.seed(label)
            yield (label, peak_goal, *make())


def run_hard_cases(bench, stage_bench, workdir, only):
    cases = []
    for index, (label, peak_goal, base, target) in enumerate(hard_cases(only)):
        directory = os.path.join(workdir, "cases", str(index))
        paths = written_pairs(directory, [(base, target)])
        # Free the inputs before the next case is built: the case reads them back.
        del base, target
        case = measure_case(label, paths, os.path.join(directory, "pair.tsv"), bench, stage_bench)
        print_case(case, CASE_TIME_GOAL, CASE_STORED_GOAL, peak_goal)
        cases.append(case)
    return cases


def long_run_families():
    """(label, make(n)) for inputs of long runs, short periods and sparse
    edits: shapes where every hash bucket fills and a match can start at any
    of a million places."""
    def zeros_sparse(n):
        r = random.Random(1)
        t = bytearray(n)
        for _ in range(n // 10):
            i = r.randrange(n)
            t[i] = (t[i] + 1 + r.randrange(255)) & 255
        return bytes(n), bytes(t)

    def runs(run, fill=0):
        def make(n):
            r = random.Random(1)
            t = bytearray()
            while len(t) < n:
                t += bytes([fill]) * run
                t.append((fill + 1 + r.randrange(255)) & 255)
            return bytes(n), bytes(t[:n])
        return make

    def periods(base_period, target_period):
        def make(n):
            u = random.Random(1).randbytes(max(base_period, target_period))
            return (u[:base_period] * (n // base_period + 1))[:n], (u[:target_period] * (n // target_period + 1))[:n]
        return make

    def period_tenth(period):
        def make(n):
            r = random.Random(1)
            base = (r.randbytes(period) * (n // period + 1))[:n]
            t = bytearray(base)
            for _ in range(n // 10):
                i = r.randrange(n)
                t[i] = (t[i] + 1 + r.randrange(255)) & 255
            return base, bytes(t)
        return make

    def zero_pages(n):
        r = random.Random(1)
        t = bytearray(n)
        for page in range(0, n, 4096):
            for _ in range(4):
                t[page + r.randrange(4096)] = 1 + r.randrange(255)
        return bytes(n), bytes(t)

    def padding_swapped(n):
        text = stdlib_text(n // 2)
        return bytes(n // 2) + text, scattered_edits(random.Random(1), text, n // 2000, 8) + bytes(n // 2)

    return [
        ("zeros; a tenth of the target's bytes set", zeros_sparse),
        ("zeros; 16-byte zero runs between bytes", runs(16)),
        ("zeros; 40-byte zero runs between bytes", runs(40)),
        ("16-byte period; 32-byte period", periods(16, 32)),
        ("16-byte period; 48-byte period", periods(16, 48)),
        ("2-byte period; 3-byte period", periods(2, 3)),
        ("4-byte period, a tenth changed", period_tenth(4)),
        ("200-byte period, a tenth changed", period_tenth(200)),
        ("zero pages, 4 bytes set in each", zero_pages),
        ("half padding, halves swapped", padding_swapped),
    ]


def run_long_runs(bench, workdir, stage_bench):
    """Prints the figures; returns the stage rows (label, stages) at 4 MiB."""
    print(f"long runs and short periods: time ours | git's engine, best of {LONG_RUN_ROUNDS} passes taken in turns"
          f" (ratio, goal <= {LONG_RUN_TIME_GOAL:g});"
          f" growth of time from 1 to 4 MiB as a power of n, ours | git's (goal <= {LONG_RUN_GROWTH_GOAL:g} for"
          " ours); stored bytes ours |"
          f" git's (ratio, goal <= {LONG_RUN_STORED_GOAL:g}); peak working bytes per input byte"
          f" (goal <= {LONG_RUN_PEAK_GOAL:g})")
    stage_rows = []
    for index, (label, make) in enumerate(long_run_families()):
        times = {}
        for n in (MIB, 4 * MIB):
            pair = make(n)
            directory = os.path.join(workdir, "long", f"{index}-{n}")
            list_path = os.path.join(directory, "pair.tsv")
            write_pairs_file(list_path, written_pairs(directory, [pair]))
            ours, theirs, (delta,), (git_delta,) = race(list_path, [pair], LONG_RUN_ROUNDS)
            times[n] = ours, theirs
            ours_stored, git_stored = stored(delta, pair[1]), stored(git_delta, pair[1])
            peak = codec_figures(bench, "bounded", list_path)[0][2] / (len(pair[0]) + len(pair[1]))
            t = ratio(ours, theirs)
            s = ratio(ours_stored, git_stored)
            line = (f"  {label:<42} {n // MIB} MiB {ours * 1e3:>8.1f} | {theirs * 1e3:>7.1f} ms {t:>6.2f}"
                    f" {verdict(t, LONG_RUN_TIME_GOAL)}   stored {ours_stored:>8} | {git_stored:>8}"
                    f" {s:>6.3f} {verdict(s, LONG_RUN_STORED_GOAL)}   peak {peak:>5.2f}"
                    f" {verdict(peak, LONG_RUN_PEAK_GOAL)}")
            if n == 4 * MIB:
                growth, git_growth = (math.log(last / first, 4) for first, last in zip(times[MIB], times[4 * MIB]))
                line += f"   growth n^{growth:.2f} | n^{git_growth:.2f} {verdict(growth, LONG_RUN_GROWTH_GOAL)}"
                if stage_bench:
                    stage_rows.append((f"{label}, 4 MiB", stage_figures(stage_bench, list_path)))
            print(line)
            sys.stdout.flush()
            del pair, delta, git_delta
    return stage_rows


def library_dirs():
    """The running interpreter's standard library, then those of the other
    installed Python 3 versions (pyenv's), newest first."""
    dirs = [os.path.realpath(sysconfig.get_paths()["stdlib"])]
    root = os.path.expanduser(os.environ.get("PYENV_ROOT", "~/.pyenv"))
    others = glob.glob(os.path.join(root, "versions", "3.*", "lib", "python3.*"))
    for lib in sorted(others, key=lambda lib: int(os.path.basename(lib).split(".")[1]), reverse=True):
        if os.path.realpath(lib) not in dirs:
            dirs.append(os.path.realpath(lib))
    return dirs


@functools.cache
def module_text(half, size):
    """`size` bytes of standard-library source from one `half` (0 or 1) of
    the modules, split by a checksum of each module's path in its library,
    so that the two halves share no module in any version. The running
    interpreter's modules come first, then the older versions' of the same
    half; None if they hold fewer bytes."""
    pieces, length = [], 0
    for lib in library_dirs():
        for path in sorted(glob.glob(os.path.join(lib, "**", "*.py"), recursive=True)):
            relative = os.path.relpath(path, lib)
            if relative.startswith("site-packages") or zlib.crc32(relative.encode()) % 2 != half:
                continue
            data = read(path)
            if b"\0" in data:
                continue
            pieces.append(data)
            length += len(data)
            if length >= size:
                return b"".join(pieces)[:size]
    return None


def dense_edits(rng, text):
    """An edit of 1 to 6 bytes after every 7 to 26 untouched bytes, each a
    replacement, an insertion or a deletion, new bytes from TEXT_ALPHABET."""
    n = len(text)
    # New bytes take 7/3 bytes an edit on average, about n / 8 in all.
    fresh = bytes(rng.choices(TEXT_ALPHABET, k=n // 4))
    draws = rng.randbytes(3 * (n // 7 + 1))
    pieces, at, used = [], 0, 0
    for i in range(0, len(draws), 3):
        gap = 7 + draws[i] % 20
        pieces.append(text[at:at + gap])
        at += gap
        if at >= n:
            break
        length, kind = 1 + draws[i + 1] % 6, draws[i + 2] % 3
        if kind != 1:
            pieces.append(fresh[used:used + length])
            used += length
        if kind != 0:
            at += length
    return b"".join(pieces)


def large_kinds():
    """(label, make(rng, n)) for the pairs of n bytes a side; every base is
    the same n bytes of one half of the modules."""
    return [
        ("dense edits: 1-6 B every 7-26 B", lambda rng, n: (module_text(0, n), dense_edits(rng, module_text(0, n)))),
        ("unrelated: the other half's modules", lambda rng, n: (module_text(0, n), module_text(1, n))),
        ("few edits: one of 1-200 B a 16 KiB", lambda rng, n: (
            module_text(0, n), scattered_edits(rng, module_text(0, n), n >> 14, 200, TEXT_ALPHABET))),
    ]


def peak_rss(command):
    """Runs `command` under GNU time: its standard output, and its peak
    resident size in bytes."""
    with tempfile.NamedTemporaryFile("r") as report:
        out = subprocess.run([TIME, "-f", "%M", "-o", report.name, *command], capture_output=True, text=True,
                             check=True).stdout
        return out, int(report.read().split()[-1]) * 1024


def read_dump(path):
    """The deltas of a dump (each a 4-byte little-endian length, then its
    bytes), None where the length is 0xFFFFFFFF."""
    data, deltas, at = read(path), [], 0
    while at < len(data):
        size = int.from_bytes(data[at:at + 4], "little")
        at += 4
        deltas.append(None if size == 0xFFFFFFFF else data[at:at + size])
        at += 0 if size == 0xFFFFFFFF else size
    return deltas


Large = collections.namedtuple("Large", "seconds git_seconds memory git_memory counted")


def measure_large(bench, directory, base, target, rounds):
    """Both engines on one pair, each run a process of its own that reads
    the two files and makes one delta: the best time of `rounds` runs each,
    taken in turns, and each one's working memory per input byte: its
    lowest peak resident size making the delta less its lowest reading the
    same files and making none. `counted` is what the codec itself counts
    (operator new's peak during the call, and the delta) per input byte."""
    (paths,) = written_pairs(directory, [(base, target)])
    list_path, read_list = os.path.join(directory, "pair.tsv"), os.path.join(directory, "read.tsv")
    write_pairs_file(list_path, [paths])
    # git's engine reads every file listed before its first call, and from
    # an empty base it makes no delta: this list reads the same two files
    # and diffs nothing.
    empty = os.path.join(directory, "empty")
    write(empty, b"")
    write_pairs_file(read_list, [(empty, paths[0]), (empty, paths[1])])
    our_dump, git_dump = os.path.join(directory, "ours.dump"), os.path.join(directory, "git.dump")
    seconds = git_seconds = float("inf")
    making, reading, git_making, git_reading = [], [], [], []
    for turn in range(rounds):
        out, rss = peak_rss([bench, "pairs", "bounded", list_path, *([our_dump] if turn == 0 else [])])
        our_time, _, counted = out.split("\t")
        seconds = min(seconds, float(our_time))
        making.append(rss)
        reading.append(peak_rss([bench, "read", list_path])[1])
        out, rss = peak_rss([GIT_ENGINE, "--reps", "1", *(["--dump", git_dump] if turn == 0 else []), list_path])
        git_seconds = min(git_seconds, float(out.split()[-3]))
        git_making.append(rss)
        out, rss = peak_rss([GIT_ENGINE, "--reps", "1", read_list])
        if out.split()[3] != "0":
            raise SystemExit(f"git's engine made a delta from an empty base: {out.strip()}")
        git_reading.append(rss)
    ((mine,), (theirs,)) = read_dump(our_dump), read_dump(git_dump)
    assert _pack.apply_delta(base, mine) == [target]
    assert theirs is None or _pack.apply_delta(base, theirs) == [target]
    size = len(base) + len(target)
    return Large(seconds, git_seconds, (min(making) - min(reading)) / size,
                 (min(git_making) - min(git_reading)) / size, int(counted) / size)


def run_large(bench, workdir, sizes):
    if not os.access(TIME, os.X_OK):
        print(f"large inputs: left out, they need GNU time at {TIME}")
        return
    print(f"large inputs, {sizes[0] // MIB} to {sizes[-1] // MIB} MiB a side: time ours | git's engine, each run a"
          f" process that reads both files then makes one delta, the best of"
          f" {', '.join(str(LARGE_ROUNDS[n]) for n in sizes)} runs each taken in turns"
          f" (ratio, goal <= {LARGE_TIME_GOAL:g} at {sizes[-1] // MIB} MiB); working memory per input byte, peak"
          f" resident size making the delta less that of the same program reading the same files and making none,"
          f" ours | git's (goal <= {LARGE_MEMORY_GOAL:g} for ours), and ours as the codec counts its heap; growth of"
          f" time from {sizes[0] // MIB} to {sizes[-1] // MIB} MiB as a power of n (goal <= {LARGE_GROWTH_GOAL:g}"
          " for ours)")
    rng = random.Random()
    for index, (label, make) in enumerate(large_kinds()):
        rows = {}
        for n in sizes:
            rng.seed(f"{label} {n}")
            pair = make(rng, n)
            if pair[0] is None or pair[1] is None:
                print(f"  {label:<38} {n // MIB:>2} MiB: the standard libraries hold too little text, left out")
                break
            directory = os.path.join(workdir, "large", f"{index}-{n}")
            row = rows[n] = measure_large(bench, directory, *pair, LARGE_ROUNDS[n])
            del pair
            t = ratio(row.seconds, row.git_seconds)
            line = (f"  {label:<38} {n // MIB:>2} MiB {row.seconds * 1e3:>8.0f} | {row.git_seconds * 1e3:>7.0f} ms"
                    f" {t:>5.2f} {verdict(t, LARGE_TIME_GOAL) if n == sizes[-1] else '    '}"
                    f"   memory {row.memory:>5.2f} | {row.git_memory:>5.2f} {verdict(row.memory, LARGE_MEMORY_GOAL)}"
                    f"   counted {row.counted:>5.2f}")
            if n == sizes[-1]:
                growth, git_growth = (math.log(last / first, n / sizes[0]) for first, last in (
                    (rows[sizes[0]].seconds, row.seconds), (rows[sizes[0]].git_seconds, row.git_seconds)))
                line += f"   growth n^{growth:.2f} | n^{git_growth:.2f} {verdict(growth, LARGE_GROWTH_GOAL)}"
            print(line)
            sys.stdout.flush()
    module_text.cache_clear()


def print_stages(rows):
    """Each stage's share of create_delta's time in the codec, for each
    (label, {stage: seconds}) row."""
    names = [name for name in rows[0][1] if name != "total" and any(stages[name] for _, stages in rows)]
    print("stage profile: create_delta in the codec with each stage timed, ms a pass over the case, and each"
          " stage's share of it (%); other: what no stage covers")
    print(f"  {'case':<48} {'ms':>8} " + " ".join(f"{name:>7}" for name in names + ["other"]))
    for label, stages in rows:
        total = stages["total"]
        shares = [stages[name] / total * 100 for name in names]
        shares.append(100 - sum(shares))
        print(f"  {label:<48} {total * 1e3:>8.1f} " + " ".join(f"{share:>7.1f}" for share in shares))


def scaling_plot(bench, workdir, output):
    """Create time against input size, ours in both modes and git's engine,
    on the generated pairs of create_delta_bench: text-like lines with 1% or
    30% of their bytes rewritten, 16 KiB to 16 MiB a side. At every size
    each engine makes the delta in a process of its own, PLOT_ROUNDS runs
    each taken in turns, and the best run is drawn."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    engines = (("bounded", "-"), ("exact", "--"), ("git's engine", ":"))
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for percent, colour in ((1, "tab:blue"), (30, "tab:red")):
        lines = {engine: [] for engine, _ in engines}
        size = 16 << 10
        while size <= 16 * MIB:
            running = [e for e, _ in engines if not lines[e] or lines[e][-1][1] <= PLOT_LAST_SECONDS]
            if not running:
                break
            directory = os.path.join(workdir, "plot", f"{percent}-{size}")
            os.makedirs(directory, exist_ok=True)
            paths = (os.path.join(directory, "a"), os.path.join(directory, "b"))
            subprocess.run([bench, "generate", str(size), str(percent), *paths], check=True)
            list_path = os.path.join(directory, "pair.tsv")
            write_pairs_file(list_path, [paths])
            best = dict.fromkeys(running, float("inf"))
            for _ in range(PLOT_ROUNDS):
                for engine in running:
                    if engine == "git's engine":
                        seconds, _ = git_engine(list_path)
                    else:
                        seconds = codec_figures(bench, engine, list_path)[0][0]
                    best[engine] = min(best[engine], seconds)
            for engine in running:
                lines[engine].append((2 * size, best[engine]))
            size *= 2
        for engine, style in engines:
            sizes, seconds = zip(*lines[engine])
            axes.loglog(sizes, seconds, style, color=colour, marker="o", markersize=3,
                        label=f"{engine}, {percent}% changed")
            print(f"  scaling {engine:<12} {percent:>2}%: " + ", ".join(
                f"{s // 1024} KiB {t * 1e3:.1f} ms" for s, t in zip(sizes, seconds)))
    axes.set_xlabel("input size, base + target (bytes)")
    axes.set_ylabel("create time (s)")
    axes.set_title("create_delta, exact and bounded diff, beside git's delta engine")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(output, dpi=110)
    print(f"plot written to {os.path.relpath(output, ROOT)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codec-bench", required=True, help="path of create_delta_bench")
    parser.add_argument("--stage-bench", help="path of create_delta_bench built with PACK_TIME_STAGES on")
    parser.add_argument("--plot", default=os.path.join(ROOT, "docs", "create_time.png"))
    parser.add_argument("--quick", action="store_true",
                        help=f"no exact mode, no plot, large inputs at {LARGE_QUICK_SIZES[-1] // MIB} MiB at most")
    parser.add_argument("--only", default="", metavar="TEXT",
                        help="run only the hard cases whose label contains TEXT")
    parser.add_argument("--no-corpus", action="store_true", help="leave out the corpus, unrelated pairs and history")
    parser.add_argument("--no-long-runs", action="store_true")
    parser.add_argument("--no-large", action="store_true", help=f"leave out the large inputs, {LARGE_SIZES[0] // MIB}"
                        f" to {LARGE_SIZES[-1] // MIB} MiB a side")
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--plot-only", action="store_true")
    args = parser.parse_args()
    if not os.access(GIT_ENGINE, os.X_OK):
        raise SystemExit(f"git's engine is not at {GIT_ENGINE}")
    with tempfile.TemporaryDirectory() as workdir:
        if not args.plot_only:
            print_header()
            cases = [] if args.no_corpus else run_real_cases(args.codec_bench, args.stage_bench, workdir,
                                                             exact=not args.quick)
            cases += run_hard_cases(args.codec_bench, args.stage_bench, workdir, args.only)
            stage_rows = [(case.label, case.stages) for case in cases]
            if not args.no_long_runs:
                stage_rows += run_long_runs(args.codec_bench, workdir, args.stage_bench)
            if args.stage_bench and stage_rows:
                print_stages(stage_rows)
            if not args.no_large:
                run_large(args.codec_bench, workdir, LARGE_QUICK_SIZES if args.quick else LARGE_SIZES)
        if not (args.no_plot or args.quick):
            scaling_plot(args.codec_bench, workdir, args.plot)


if __name__ == "__main__":
    main()
