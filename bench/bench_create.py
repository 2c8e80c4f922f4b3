"""create_delta on real data and hard cases, beside git's delta engine.

git writes this very delta format. `git diff --no-index --binary`, run in a
scratch repository whose .gitattributes marks every file binary, prints one
`delta N` hunk per changed pair (N: the exact size of git's delta before
compression), or `literal N` where git made no delta. Its process time also
covers the reverse delta, compression and base85 encoding, so it is only a
loose time reference.

The corpus is every pair of the same top-level standard-library module in
two consecutive installed Python versions (pyenv's); git diffs it in one
process over two directories. The hard cases are generated here from a
fixed seed, their text from the running interpreter's own standard library,
and git diffs each in a process of its own.

For the corpus and each hard case it prints delta bytes ours against git's,
create time of the module (in process, best of three calls in a row)
against git's process time, in three rounds taken in turns with git's runs,
the best of each kept; peak working memory per input byte
(bench/create_delta_bench), and the goals beside them with a pass or miss
word; it never fails on a figure. Every delta is checked to rebuild its
target. The full run adds the codec's exact mode on the corpus and the
plot of create time against input size (docs/create_time.png);
`--quick` leaves both out.

Run through scripts/bench.sh, which builds what this needs.
"""

import argparse
import functools
import glob
import math
import os
import random
import re
import shutil
import subprocess
import sysconfig
import tempfile
import time
import zlib

from common import ROOT, best_of
from vornish import _pack

MIB = 1 << 20
# Timed runs of ours and of git's, taken in turns.
ROUNDS = 3

# The goals, as ratios of ours to git's in the same run.
CORPUS_BYTES_GOAL = 0.8
CORPUS_TIME_GOAL = 0.1
CASE_BYTES_GOAL = 1.0
MOVE_BYTES_GOAL = 2.0
CASE_TIME_GOAL = 1 / 3
PEAK_GOAL = 16.0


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


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def codec_figures(bench, mode, pairs_file):
    """(seconds, delta bytes, peak working bytes) per pair of the file."""
    out = subprocess.run([bench, "pairs", mode, pairs_file], capture_output=True, text=True,
                         check=True).stdout
    rows = []
    for line in out.splitlines():
        seconds, delta, peak = line.split("\t")
        rows.append((float(seconds), int(delta), int(peak)))
    return rows


def write_pairs_file(path, pairs):
    with open(path, "w") as f:
        for base, target in pairs:
            f.write(f"{base}\t{target}\n")


class Git:
    """git's delta engine as a black box, in a scratch repository."""

    HUNK = re.compile(r"(delta|literal) (\d+)")

    def __init__(self, workdir):
        self.repo = os.path.join(workdir, "git")
        home = os.path.join(workdir, "home")
        os.makedirs(home)
        os.makedirs(self.repo)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                    "GIT_CONFIG_NOSYSTEM": "1", "LC_ALL": "C"}
        subprocess.run(["git", "init", "-q", self.repo], env=self.env, check=True)
        write(os.path.join(self.repo, ".gitattributes"), b"* binary\n")

    def diff(self, old_dir, new_dir, repeats=3):
        """Best-of process time, and {file name: ("delta" or "literal", N)}
        for every file of old_dir that differs from new_dir's; files that are
        equal get no hunk."""
        command = ["git", "diff", "--no-index", "--no-renames", "--binary",
                   os.path.relpath(old_dir, self.repo), os.path.relpath(new_dir, self.repo)]
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            run = subprocess.run(command, cwd=self.repo, env=self.env, capture_output=True)
            best = min(best, time.perf_counter() - start)
            if run.returncode not in (0, 1):
                raise RuntimeError(f"git diff failed: {run.stderr.decode(errors='replace')}")
        hunks = {}
        name = None
        lines = run.stdout.decode("ascii", errors="replace").splitlines()
        for previous, line in zip([""] + lines, lines):
            if line.startswith("diff --git "):
                name = line.rsplit("/", 1)[1]
            elif previous == "GIT binary patch":
                # The first hunk after the marker is the forward one.
                kind, size = self.HUNK.fullmatch(line).groups()
                hunks[name] = (kind, int(size))
        return best, hunks


def ratio(ours, theirs):
    return ours / theirs if theirs else float("inf")


def verdict(value, goal):
    return "pass" if value <= goal else "miss"


def run_corpus(bench, workdir, git, exact):
    pairs = corpus_pairs()
    if not pairs:
        print("corpus: no pairs of consecutive installed standard-library versions found")
        return
    old_dir, new_dir = os.path.join(git.repo, "corpus", "a"), os.path.join(git.repo, "corpus", "b")
    names = [f"{i:04d}" for i in range(len(pairs))]
    for name, (base_path, target_path) in zip(names, pairs):
        for directory, path in ((old_dir, base_path), (new_dir, target_path)):
            os.makedirs(directory, exist_ok=True)
            shutil.copyfile(path, os.path.join(directory, name))
    pairs_file = os.path.join(workdir, "pairs.tsv")
    write_pairs_file(pairs_file, pairs)

    inputs = [(read(b), read(t)) for b, t in pairs]
    sizes_ours = []
    for base, target in inputs:
        delta = _pack.create_delta(base, target)
        assert _pack.apply_delta(base, delta) == [target]
        sizes_ours.append(len(delta))
    # Ours and git's in turns, ROUNDS times, so that the machine's drifts in
    # load touch both alike; each pair is timed best of three calls in a row.
    best = [float("inf")] * len(inputs)
    git_seconds = float("inf")
    for _ in range(ROUNDS):
        for i, (base, target) in enumerate(inputs):
            best[i] = min(best[i], best_of(lambda: _pack.create_delta(base, target)))
        seconds, hunks = git.diff(old_dir, new_dir, repeats=1)
        git_seconds = min(git_seconds, seconds)
    ours = list(zip(best, sizes_ours))
    bounded = codec_figures(bench, "bounded", pairs_file)

    sizes = [os.path.getsize(b) + os.path.getsize(t) for b, t in pairs]
    deltas = [i for i, name in enumerate(names) if hunks.get(name, ("",))[0] == "delta"]
    literals = [i for i, name in enumerate(names) if hunks.get(name, ("",))[0] == "literal"]
    equal = [i for i, name in enumerate(names) if name not in hunks]
    our_time = sum(r[0] for r in ours)
    our_bytes = sum(ours[i][1] for i in deltas)
    git_bytes = sum(hunks[names[i]][1] for i in deltas)
    peak = max(r[2] / (n or 1) for r, n in zip(bounded, sizes))

    print(f"corpus: {len(pairs)} pairs, {sum(sizes) / 1e6:.1f} MB of input; git made "
          f"{len(deltas)} deltas and {len(literals)} literals, and {len(equal)} pairs are equal")
    print(f"  delta bytes where git made a delta: ours {our_bytes:,}, git {git_bytes:,}, "
          f"ratio {ratio(our_bytes, git_bytes):.3f}   goal <= {CORPUS_BYTES_GOAL}: "
          f"{verdict(ratio(our_bytes, git_bytes), CORPUS_BYTES_GOAL)}")
    literal_ours = sum(ours[i][1] for i in literals)
    literal_git = sum(hunks[names[i]][1] for i in literals)
    print(f"  where git wrote literals: ours {literal_ours:,} B of delta against "
          f"{literal_git:,} B of target; equal pairs: ours {sum(ours[i][1] for i in equal):,} B")
    print(f"  all pairs: ours {sum(r[1] for r in ours):,} B (module), "
          f"{sum(r[1] for r in bounded):,} B (codec)")
    print(f"  time: ours {our_time * 1e3:.1f} ms in process (codec alone "
          f"{sum(r[0] for r in bounded) * 1e3:.1f} ms), git {git_seconds * 1e3:.1f} ms in one "
          f"process ({git_seconds / len(pairs) * 1e3:.3f} ms a pair), ratio "
          f"{ratio(our_time, git_seconds):.3f}   goal <= {CORPUS_TIME_GOAL}: "
          f"{verdict(ratio(our_time, git_seconds), CORPUS_TIME_GOAL)}")
    print(f"  peak working memory: {peak:.2f} bytes per input byte at most   goal <= "
          f"{PEAK_GOAL:g}: {verdict(peak, PEAK_GOAL)}")
    if exact:
        rows = codec_figures(bench, "exact", pairs_file)
        print(f"  codec, exact diff: {sum(r[0] for r in rows) * 1e3:.1f} ms, "
              f"{sum(r[1] for r in rows):,} B; bounded / exact bytes "
              f"{sum(r[1] for r in bounded) / sum(r[1] for r in rows):.4f}")

    def label(i):
        older, newer = (os.path.basename(os.path.dirname(p))[len("python"):] for p in pairs[i])
        return f"{os.path.basename(pairs[i][1])} {older}->{newer}"

    worst = sorted(deltas, key=lambda i: hunks[names[i]][1] - ours[i][1])[:5]
    print("  the five pairs where ours is larger than git's by the most bytes: ours | git")
    for i in worst:
        print(f"    {label(i):<32} {ours[i][1]:>8} | {hunks[names[i]][1]:>8}")
    largest = sorted(range(len(pairs)), key=lambda i: -sizes[i])[:5]
    print("  the five largest pairs: ms ours, bytes ours | git")
    for i in largest:
        kind, size = hunks.get(names[i], ("equal", 0))
        theirs = f"{size:>8}" if kind == "delta" else f"{kind} {size}"
        print(f"    {label(i):<32} {ours[i][0] * 1e3:>8.2f} {ours[i][1]:>8} | {theirs}")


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
    """(label, pure move, base, target) for every hard case whose label
    contains `only`; built lazily so that a filtered run is quick, each from
    a generator seeded by its label so that it is the same in every run."""
    makers = []
    rng = random.Random()

    def case(label, move=False):
        def register(make):
            makers.append((label, move, make))
        return register

    @case("4 MiB text, 64 KiB blocks reordered", move=True)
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

    @case("32 MiB text, 2000 edits of up to 200 B")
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

    @case("4 MiB of stdlib files, reordered", move=True)
    def _():
        return files_reordered(rng, 4 * MIB)

    @case("4 MiB text, a 128 KiB block duplicated", move=True)
    def _():
        text = stdlib_text(4 * MIB)
        return text, block_duplicated(text, 128 << 10)

    for label, move, make in makers:
        if only in label:
            rng.seed(label)
            yield (label, move, *make())


def run_hard_cases(bench, workdir, git, only):
    rows = []
    for index, (label, move, base, target) in enumerate(hard_cases(only)):
        directory = os.path.join(git.repo, "cases", str(index))
        base_path = os.path.join(directory, "a", "file")
        target_path = os.path.join(directory, "b", "file")
        write(base_path, base)
        write(target_path, target)
        delta = _pack.create_delta(base, target)
        assert _pack.apply_delta(base, delta) == [target], label
        seconds = git_seconds = float("inf")
        for _ in range(ROUNDS):  # in turns, as for the corpus
            seconds = min(seconds, best_of(lambda: _pack.create_delta(base, target)))
            git_once, hunks = git.diff(os.path.dirname(base_path), os.path.dirname(target_path), repeats=1)
            git_seconds = min(git_seconds, git_once)
        pair_file = os.path.join(workdir, "case.tsv")
        write_pairs_file(pair_file, [(base_path, target_path)])
        peak = codec_figures(bench, "bounded", pair_file)[0][2] / (len(base) + len(target))
        rows.append((label, move, len(delta), seconds, peak, git_seconds, hunks.get("file")))
        # Free the inputs before the next case is built.
        del base, target, delta

    print("hard cases: delta bytes ours | git (ratio, goal); time ours in process | git's process"
          " (ratio, goal); peak working bytes per input byte")
    for label, move, size, seconds, peak, git_seconds, hunk in rows:
        if hunk is None or hunk[0] != "delta":
            bytes_part = f"{size:>9} | {'no delta':>9} {'':>7}  {'goal n/a':<12}"
        else:
            goal = MOVE_BYTES_GOAL if move else CASE_BYTES_GOAL
            r = ratio(size, hunk[1])
            bytes_part = f"{size:>9} | {hunk[1]:>9} {r:>7.3f}  {'<=' + format(goal, 'g') + ' ' + verdict(r, goal):<12}"
        t = ratio(seconds, git_seconds)
        print(f"  {label:<40} {bytes_part} {seconds * 1e3:>8.1f} | {git_seconds * 1e3:>7.1f} ms"
              f" {t:>6.3f}  <=0.33 {verdict(t, CASE_TIME_GOAL)}   {peak:>5.2f}"
              f" {verdict(peak, PEAK_GOAL)}")
    print("  (goals: bytes at most git's where git makes a delta, pure moves within 2x; time at most"
          f" a third of git's process; peak at most {PEAK_GOAL:g} bytes per input byte)")


GIT_ENGINE = os.path.join(os.path.dirname(ROOT), "shared", "tools", "git-delta-engine")
ENGINE_REPS = 5
LONG_RUN_TIME_GOAL = 2.0
LONG_RUN_GROWTH_GOAL = 1.1
LONG_RUN_STORED_GOAL = 1.0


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

    def period4_tenth(n):
        r = random.Random(1)
        base = (r.randbytes(4) * (n // 4 + 1))[:n]
        t = bytearray(base)
        for _ in range(n // 10):
            i = r.randrange(n)
            t[i] = (t[i] + 1 + r.randrange(255)) & 255
        return base, bytes(t)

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
        ("4-byte period, a tenth changed", period4_tenth),
        ("zero pages, 4 bytes set in each", zero_pages),
        ("half padding, halves swapped", padding_swapped),
    ]


def git_engine(workdir, pairs):
    """git's engine in process on (base, target) pairs: best seconds of one
    pass over them all, and each delta (None where it made none)."""
    lines = []
    for k, (base, target) in enumerate(pairs):
        base_path, target_path = os.path.join(workdir, f"e{k}.a"), os.path.join(workdir, f"e{k}.b")
        write(base_path, base)
        write(target_path, target)
        lines.append(f"{base_path}\t{target_path}\n")
    list_path, dump_path = os.path.join(workdir, "engine.tsv"), os.path.join(workdir, "engine.dump")
    with open(list_path, "w") as f:
        f.writelines(lines)
    out = subprocess.run([GIT_ENGINE, "--reps", str(ENGINE_REPS), "--dump", dump_path, list_path],
                         capture_output=True, text=True, check=True).stdout
    seconds = float(out.split()[-3])
    dump, deltas, at = read(dump_path), [], 0
    for _ in pairs:
        size = int.from_bytes(dump[at:at + 4], "little")
        at += 4
        if size == 0xFFFFFFFF:
            deltas.append(None)
        else:
            deltas.append(dump[at:at + size])
            at += size
    return seconds, deltas


def stored(delta, target):
    """What a pack stores: the delta deflated, or the target itself where
    no delta was made."""
    return len(zlib.compress(delta if delta is not None else target, 6))


def run_long_runs(workdir):
    if not os.access(GIT_ENGINE, os.X_OK):
        print(f"long runs: {GIT_ENGINE} not found")
        return
    print("long runs and short periods: time ours | git's engine, both in process, best of"
          f" {ENGINE_REPS} taken in turns (ratio, goal <= {LONG_RUN_TIME_GOAL:g}); growth from 1 to"
          f" 4 MiB as a power of n (goal <= {LONG_RUN_GROWTH_GOAL:g}); stored bytes (zlib 6) ours |"
          f" git's (ratio, goal <= {LONG_RUN_STORED_GOAL:g})")
    for label, make in long_run_families():
        times = {}
        for n in (MIB, 4 * MIB):
            base, target = make(n)
            delta = _pack.create_delta(base, target)
            assert _pack.apply_delta(base, delta) == [target], label
            ours = theirs = float("inf")
            for _ in range(ROUNDS):
                ours = min(ours, best_of(lambda: _pack.create_delta(base, target), ENGINE_REPS))
                seconds, (git_delta,) = git_engine(workdir, [(base, target)])
                theirs = min(theirs, seconds)
            times[n] = ours
            ours_stored, git_stored = stored(delta, target), stored(git_delta, target)
            t = ratio(ours, theirs)
            s = ratio(ours_stored, git_stored)
            line = (f"  {label:<42} {n // MIB} MiB {ours * 1e3:>8.1f} | {theirs * 1e3:>7.1f} ms {t:>6.2f}"
                    f" {verdict(t, LONG_RUN_TIME_GOAL)}   stored {ours_stored:>8} | {git_stored:>8}"
                    f" {s:>6.3f} {verdict(s, LONG_RUN_STORED_GOAL)}")
            if n == 4 * MIB:
                growth = math.log(times[4 * MIB] / times[MIB], 4)
                line += f"   growth n^{growth:.2f} {verdict(growth, LONG_RUN_GROWTH_GOAL)}"
            print(line)
            del base, target, delta


def scaling_plot(bench, output):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(7, 4.5))
    for mode, style in (("bounded", "-"), ("exact", "--")):
        for percent, colour in ((1, "tab:blue"), (30, "tab:red")):
            out = subprocess.run([bench, "scaling", mode, str(percent)], capture_output=True,
                                 text=True, check=True).stdout
            rows = [line.split("\t") for line in out.splitlines()]
            sizes = [2 * int(r[0]) for r in rows]
            seconds = [float(r[1]) for r in rows]
            axes.loglog(sizes, seconds, style, color=colour, marker="o", markersize=3,
                        label=f"{mode}, {percent}% changed")
            print(f"  scaling {mode:<7} {percent:>2}%: " + ", ".join(
                f"{s // 1024} KiB {t * 1e3:.1f} ms" for s, t in zip(sizes, seconds)))
    axes.set_xlabel("input size, base + target (bytes)")
    axes.set_ylabel("create time (s)")
    axes.set_title("create_delta: exact and bounded diff")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(output, dpi=110)
    print(f"plot written to {os.path.relpath(output, ROOT)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codec-bench", required=True, help="path of create_delta_bench")
    parser.add_argument("--plot", default=os.path.join(ROOT, "docs", "create_time.png"))
    parser.add_argument("--quick", action="store_true",
                        help="corpus and hard cases only: no exact mode, no plot")
    parser.add_argument("--only", default="", metavar="TEXT",
                        help="run only the hard cases whose label contains TEXT")
    parser.add_argument("--no-corpus", action="store_true")
    parser.add_argument("--no-long-runs", action="store_true")
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--plot-only", action="store_true")
    args = parser.parse_args()
    if not args.plot_only:
        with tempfile.TemporaryDirectory() as workdir:
            git = Git(workdir)
            if not args.no_corpus:
                run_corpus(args.codec_bench, workdir, git, exact=not args.quick)
            run_hard_cases(args.codec_bench, workdir, git, args.only)
            if not args.no_long_runs:
                run_long_runs(workdir)
    if not (args.no_plot or args.quick):
        scaling_plot(args.codec_bench, args.plot)


if __name__ == "__main__":
    main()
