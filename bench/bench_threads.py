"""What Python threads gain from the module: each job done serially, then
split over T = min(8, cores) threads.

Jobs:
  - create_delta over every pair of the same standard-library module in
    Python 3.12 and 3.13 (pyenv's), three rounds;
  - create_delta on a 4 MiB text pair (those modules joined, 3.12 against
    3.13), 8 times;
  - apply_delta rebuilding 8 MiB copy-heavy targets, 8 times, each from a
    source of its own.
The threads take the calls from one shared queue, largest first, as a
pool of workers would. For each job it prints the serial and threaded times
(best of 5 runs, more for short jobs), the speedup and the efficiency
(speedup / T). The memory
bandwidth that the machine gives T threads is measured alongside by
bench/copy_bandwidth, which makes the same number of 8 MiB copies, each from
a source of its own into a new buffer, in plain C++, serially and on T
threads; its speedup bounds apply_delta's, and the ratio of the two is
printed.

Beside each create job, bench/create_threads makes the same calls with the
codec alone, in plain C++, serially and on T threads taking them from one
queue: what the machine lets the codec itself gain, against which the
module's speedup is printed as a ratio.

Then, around the sizes from which calls detach (apply_delta targets of
1 MiB, create_delta inputs of 8 KiB together), the time per call of many
small calls, serially and on T threads: below the threshold the calls stay
attached and run one at a time; above it they hand the interpreter over and
back on every call.

Run through scripts/bench.sh, which builds copy_bandwidth and create_threads.
"""

import argparse
import os
import random
import subprocess
import tempfile
import threading
import time

from bench_apply import copy_heavy
from bench_create import corpus_pairs, read
from common import best_of
from vornish import _pack

REPEATS = 5


def threaded_seconds(calls, threads):
    """Wall time of `calls` taken by `threads` threads from one shared queue,
    as a pool of workers takes its jobs, from their common start to the last
    one's end. A fixed split would measure how evenly calls of unequal cost
    fell, more than the module."""
    barrier = threading.Barrier(threads + 1)
    lock = threading.Lock()
    queue = iter(calls)
    failures = []

    def body():
        barrier.wait()
        try:
            while True:
                with lock:
                    call = next(queue, None)
                if call is None:
                    return
                call()
        except BaseException as e:  # noqa: B036 - reported below
            failures.append(e)

    pool = [threading.Thread(target=body) for _ in range(threads)]
    for thread in pool:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in pool:
        thread.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise failures[0]
    return elapsed


def serial_seconds(calls):
    start = time.perf_counter()
    for call in calls:
        call()
    return time.perf_counter() - start


def measure(calls, threads):
    """Best serial and best threaded time, interleaved so that drifts in the
    machine's load touch both alike; short jobs are repeated more often."""
    serial = serial_seconds(calls)
    threaded = float("inf")
    for _ in range(max(REPEATS, min(100, int(0.5 / serial)))):
        serial = min(serial, serial_seconds(calls))
        threaded = min(threaded, threaded_seconds(calls, threads))
    return serial, threaded


def stdlib_pairs():
    pairs = [(read(b), read(t)) for b, t in corpus_pairs()
             if os.path.basename(os.path.dirname(b)) == "python3.12"]
    # Largest first, so that the calls the threads take last are small ones.
    pairs.sort(key=lambda p: -(len(p[0]) + len(p[1])))
    return pairs


def text_pair(pairs, size=4 << 20):
    """The modules of both versions joined in the same order, up to `size`
    bytes of base; their differences are those of real releases."""
    bases, targets, length = [], [], 0
    while length < size:
        for base, target in pairs:
            bases.append(base)
            targets.append(target)
            length += len(base)
            if length >= size:
                break
    return b"".join(bases)[:size], b"".join(targets)[:size]


def checked(call, check):
    assert check(call())
    return call


def jobs():
    pairs = stdlib_pairs()
    if pairs:
        creates = [checked(lambda b=b, t=t: _pack.create_delta(b, t),
                           lambda d, b=b, t=t: _pack.apply_delta(b, d) == [t])
                   for b, t in pairs]
        yield f"create_delta, {len(pairs)} stdlib pairs x 3", creates * 3, (pairs, 3)
        base, target = text_pair(pairs)
        yield "create_delta, 4 MiB text pair x 8", [checked(
            lambda: _pack.create_delta(base, target),
            lambda d: _pack.apply_delta(base, d) == [target])] * 8, ([(base, target)], 8)
    else:
        print("no Python 3.12 and 3.13 standard libraries found: create jobs left out")
    # A source of its own for each call, so that together they outgrow the
    # caches, as a host reading many objects does.
    rng = random.Random(7)
    yield "apply_delta, 8 MiB targets x 8", [checked(
        lambda source=source, delta=delta: _pack.apply_delta(source, delta),
        lambda r: len(r[0]) == 8 << 20) for source, delta in
        (copy_heavy(rng, 8 << 20) for _ in range(8))], None


def near_thresholds():
    rng = random.Random(5)
    for size in (256 << 10, 512 << 10, 1 << 20, 2 << 20):
        source, delta = copy_heavy(rng, size)
        yield f"apply_delta, {size >> 10} KiB target", \
            lambda source=source, delta=delta: _pack.apply_delta(source, delta)
    for size in (2 << 10, 4 << 10, 8 << 10, 16 << 10):
        base = rng.randbytes(size // 2)
        target = bytearray(base)
        target[::200] = bytes(len(target[::200]))
        target = bytes(target)
        yield f"create_delta, {size >> 10} KiB input", \
            lambda base=base, target=target: _pack.create_delta(base, target)


def codec_seconds(helper, threads, pairs, rounds):
    """Serial and threaded seconds of the same create calls made by the codec
    alone (bench/create_threads), from files of a scratch directory."""
    with tempfile.TemporaryDirectory() as scratch:
        lines = []
        for i, (base, target) in enumerate(pairs):
            paths = [os.path.join(scratch, f"{i}.{side}") for side in ("base", "target")]
            for path, data in zip(paths, (base, target)):
                with open(path, "wb") as f:
                    f.write(data)
            lines.append("\t".join(paths) + "\n")
        listing = os.path.join(scratch, "pairs.tsv")
        with open(listing, "w") as f:
            f.writelines(lines)
        out = subprocess.run([helper, str(threads), str(rounds), listing], capture_output=True,
                             text=True, check=True).stdout
    serial, threaded = (float(x) for x in out.split())
    return serial, threaded


def copy_speedup(helper, threads):
    out = subprocess.run([helper, str(threads), str(8 << 20), "8"], capture_output=True,
                         text=True, check=True).stdout
    serial, threaded = (float(x) for x in out.split())
    return serial, threaded


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--copy-bench", required=True, help="path of copy_bandwidth")
    parser.add_argument("--create-bench", required=True, help="path of create_threads")
    args = parser.parse_args()
    threads = min(8, os.cpu_count() or 1)
    print(f"T = {threads} threads")
    print(f"  {'job':<36} {'serial':>9} {'threaded':>9} {'speedup':>8} {'efficiency':>10}")
    apply_speedup = None
    def row(label, serial, threaded):
        speedup = serial / threaded
        print(f"  {label:<36} {serial * 1e3:>7.1f}ms {threaded * 1e3:>7.1f}ms {speedup:>8.2f} "
              f"{speedup / threads:>10.2f}")
        return speedup

    for label, calls, codec in jobs():
        speedup = row(label, *measure(calls, threads))
        if label.startswith("apply"):
            apply_speedup = speedup
        if codec is not None:
            alone = row("  the same calls, codec alone", *codec_seconds(args.create_bench, threads, *codec))
            print(f"  {'  module / codec alone':<36} {'':>9} {'':>9} {speedup / alone:>8.2f}")
    serial, threaded = copy_speedup(args.copy_bench, threads)
    bound = serial / threaded
    print(f"  {'plain C++ copies, 8 MiB x 8':<36} {serial * 1e3:>7.1f}ms {threaded * 1e3:>7.1f}ms {bound:>8.2f} "
          f"{bound / threads:>10.2f}")
    print(f"apply_delta speedup / copy speedup: {apply_speedup / bound:.2f}")

    print("near the thresholds: microseconds per call")
    print(f"  {'calls':<36} {'serial':>9} {'threaded':>9} {'speedup':>8}")
    for label, call in near_thresholds():
        one = best_of(call, 5)
        count = max(threads, int(0.05 / one) // threads * threads)
        serial, threaded = measure([call] * count, threads)
        print(f"  {label:<36} {serial / count * 1e6:>9.2f} {threaded / count * 1e6:>9.2f} "
              f"{serial / threaded:>8.2f}")


if __name__ == "__main__":
    main()
