"""create_delta on real data, against the diff's exact mode and xdelta3.

The corpus is every pair of the same top-level standard-library module in
two consecutive installed Python versions (pyenv's). For the whole corpus
and its five largest pairs it prints create time and delta size of:
  - the module's create_delta (bounded diff), timed from Python;
  - the codec in bounded and in exact mode (bench/create_delta_bench);
  - `xdelta3 -e -0 -N -D -R`, per pair as users run it, with and without
    its process start-up (the time of encoding an empty pair).
Then two hard cases (unrelated 4 MiB random inputs; a 4 MiB text against a
copy with every tenth line rewritten), and a plot of create time against
input size for both modes into docs/create_time.png.

Run through scripts/bench.sh, which builds what this needs.
"""

import argparse
import glob
import os
import random
import subprocess
import tempfile
import time

from common import ROOT, best_of
from vornish import _pack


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


def codec_figures(bench, mode, pairs_file):
    out = subprocess.run([bench, "pairs", mode, pairs_file], capture_output=True, text=True,
                         check=True).stdout
    rows = []
    for line in out.splitlines():
        seconds, delta, peak = line.split("\t")
        rows.append((float(seconds), int(delta), int(peak)))
    return rows


def xdelta3(base_path, target_path, workdir):
    out = os.path.join(workdir, "out.vcdiff")
    command = ["xdelta3", "-e", "-0", "-N", "-D", "-R", "-f", "-s", base_path, target_path, out]
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        subprocess.run(command, check=True)
        best = min(best, time.perf_counter() - start)
    return best, os.path.getsize(out)


def summary(label, rows):
    seconds = sum(r[0] for r in rows)
    size = sum(r[1] for r in rows)
    return f"  {label:<34} {seconds * 1e3:>10.1f} ms {size:>12} B"


def xdelta3_startup(workdir):
    """xdelta3's time for an empty pair: its process start-up."""
    empty = os.path.join(workdir, "empty")
    open(empty, "wb").close()
    return xdelta3(empty, empty, workdir)[0]


def run_corpus(bench, workdir, startup):
    pairs = corpus_pairs()
    if not pairs:
        print("no pairs of standard-library versions found")
        return
    pairs_file = os.path.join(workdir, "pairs.tsv")
    with open(pairs_file, "w") as f:
        for base, target in pairs:
            f.write(f"{base}\t{target}\n")

    module_rows, xdelta_rows = [], []
    for base_path, target_path in pairs:
        base, target = read(base_path), read(target_path)
        delta = _pack.create_delta(base, target)
        assert _pack.apply_delta(base, delta) == [target]
        module_rows.append((best_of(lambda: _pack.create_delta(base, target)), len(delta)))
        xdelta_rows.append(xdelta3(base_path, target_path, workdir))
    bounded = codec_figures(bench, "bounded", pairs_file)
    exact = codec_figures(bench, "exact", pairs_file)
    xdelta_net = [(max(0.0, s - startup), n) for s, n in xdelta_rows]

    total_input = sum(os.path.getsize(b) + os.path.getsize(t) for b, t in pairs)
    print(f"corpus: {len(pairs)} pairs, {total_input / 1e6:.1f} MB of input")
    print(f"  {'':<34} {'create time':>13} {'delta size':>14}")
    print(summary("create_delta (module)", module_rows))
    print(summary("codec, bounded diff", bounded))
    print(summary("codec, exact diff", exact))
    print(summary("xdelta3 -0 (per process)", xdelta_rows))
    print(summary("xdelta3 -0 (less start-up)", xdelta_net))
    module_time = sum(r[0] for r in module_rows)
    print(f"  time: module / xdelta3 {module_time / sum(r[0] for r in xdelta_rows):.3f}, "
          f"module / xdelta3 less start-up {module_time / max(1e-9, sum(r[0] for r in xdelta_net)):.3f}")
    print(f"  delta bytes: bounded / exact {sum(r[1] for r in bounded) / sum(r[1] for r in exact):.4f}")
    print(f"  peak working memory: {max(r[2] / (os.path.getsize(b) + os.path.getsize(t) or 1) for r, (b, t) in zip(bounded, pairs)):.2f}"
          " bytes per input byte at most (bounded)")

    largest = sorted(range(len(pairs)), key=lambda i: -(os.path.getsize(pairs[i][0]) + os.path.getsize(pairs[i][1])))[:5]
    print("five largest pairs: create ms and delta bytes, module | exact | xdelta3 less start-up")
    for i in largest:
        older, newer = (os.path.basename(os.path.dirname(p))[len("python"):] for p in pairs[i])
        name = f"{os.path.basename(pairs[i][1])} {older}->{newer}"
        print(f"  {name:<28} {module_rows[i][0] * 1e3:>8.2f} {module_rows[i][1]:>8} | "
              f"{exact[i][0] * 1e3:>8.2f} {exact[i][1]:>8} | {xdelta_net[i][0] * 1e3:>8.2f} {xdelta_net[i][1]:>8}")


def hard_cases(bench, workdir, startup):
    rng = random.Random(11)
    size = 4 << 20
    lines, length = [], 0
    while length < size:
        line = f"{rng.getrandbits(64):x} {' '.join(str(rng.random()) for _ in range(3))}\n".encode()
        lines.append(line)
        length += len(line)
    text = b"".join(lines)
    for i in range(0, len(lines), 10):
        lines[i] = f"rewritten line {rng.random()}\n".encode()
    cases = [
        ("unrelated random 4 MiB", rng.randbytes(size), rng.randbytes(size)),
        ("4 MiB text, every 10th line rewritten", text, b"".join(lines)),
    ]
    print("hard cases: create ms and delta bytes, module | xdelta3 less start-up; peak working memory")
    for label, base, target in cases:
        base_path, target_path = os.path.join(workdir, "base"), os.path.join(workdir, "target")
        with open(base_path, "wb") as f:
            f.write(base)
        with open(target_path, "wb") as f:
            f.write(target)
        delta = _pack.create_delta(base, target)
        assert _pack.apply_delta(base, delta) == [target]
        seconds = best_of(lambda: _pack.create_delta(base, target))
        x_seconds, x_size = xdelta3(base_path, target_path, workdir)
        x_seconds = max(1e-9, x_seconds - startup)
        pair_file = os.path.join(workdir, "hard.tsv")
        with open(pair_file, "w") as f:
            f.write(f"{base_path}\t{target_path}\n")
        peak = codec_figures(bench, "bounded", pair_file)[0][2] / (len(base) + len(target))
        print(f"  {label:<40} {seconds * 1e3:>8.1f} {len(delta):>9} | {x_seconds * 1e3:>8.1f} {x_size:>9}"
              f"   time ratio {seconds / x_seconds:.2f}; {peak:.2f} bytes per input byte")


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
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--plot-only", action="store_true")
    args = parser.parse_args()
    if not args.plot_only:
        with tempfile.TemporaryDirectory() as workdir:
            startup = xdelta3_startup(workdir)
            run_corpus(args.codec_bench, workdir, startup)
            hard_cases(args.codec_bench, workdir, startup)
    if not args.no_plot:
        scaling_plot(args.codec_bench, args.plot)


if __name__ == "__main__":
    main()
