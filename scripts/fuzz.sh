#!/usr/bin/env bash
# Builds the libFuzzer targets of the codec and the diff into build/fuzz and
# runs each for SECONDS (default 20): bash scripts/fuzz.sh 600 for a long run.
# Prints one line per target and exits non-zero if any target faulted.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_PER_TARGET=${1:-20}
source "$ROOT/scripts/setup.sh"
ensure_debian_packages clang-14 libfuzzer-14-dev libclang-rt-14-dev python3

CXX=clang++-14
BUILD="$ROOT/build/fuzz"
mkdir -p "$BUILD/obj" "$BUILD/artifacts"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all"
# FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION: the diff scales some of its
# tables down, so that small inputs reach the paths large ones take.
CXXFLAGS="-std=c++20 -O1 -g -fno-omit-frame-pointer -I$ROOT/src -Wall -Wextra -Werror -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"

# The core is compiled once with coverage hooks, then linked into each target.
core_objects=()
pids=()
for source in "$ROOT"/src/delta_apply.cpp "$ROOT"/src/delta_create.cpp "$ROOT"/src/diff/*.cpp; do
    [ -f "$source" ] || continue
    object="$BUILD/obj/$(echo "${source#$ROOT/src/}" | tr / _ | sed 's/\.cpp$/.o/')"
    $CXX $CXXFLAGS $SAN -fsanitize=fuzzer-no-link -c "$source" -o "$object" &
    pids+=($!)
    core_objects+=("$object")
done
for pid in "${pids[@]}"; do wait "$pid"; done

# The apply target needs only the reader; the others need the diff too, which
# may not be there yet.
targets=(apply_delta_fuzzer)
if compgen -G "$ROOT/src/diff/*.cpp" >/dev/null; then
    targets+=(round_trip_fuzzer diff_script_fuzzer plan_fuzzer work_bound_fuzzer)
else
    echo "fuzz: src/diff has no sources yet, building apply_delta_fuzzer only"
fi
pids=()
for target in "${targets[@]}"; do
    if [ "$target" = apply_delta_fuzzer ]; then
        objects=("$BUILD/obj/delta_apply.o")
    else
        objects=("${core_objects[@]}")
    fi
    $CXX $CXXFLAGS $SAN -fsanitize=fuzzer "$ROOT/fuzz/$target.cpp" "${objects[@]}" -o "$BUILD/$target" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

python3 "$ROOT/fuzz/make_corpus.py"

failed=0
summary=()
for target in "${targets[@]}"; do
    # New inputs go into the working corpus; the seeds stay as written.
    work="$BUILD/corpus/$target"
    log="$BUILD/$target.log"
    mkdir -p "$work"
    rm -f "$BUILD/artifacts/$target-"*
    status=0
    "$BUILD/$target" -max_len=4096 -max_total_time="$SECONDS_PER_TARGET" -timeout=30 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$target-" \
        "$work" "$ROOT/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    artifacts=$(compgen -G "$BUILD/artifacts/$target-*" || true)
    faults=$(printf '%s' "$artifacts" | grep -c . || true)
    if [ "$status" -ne 0 ] && [ "$faults" -eq 0 ]; then faults=1; fi
    line="fuzz $target: ${executions:-0} executions, $faults faults"
    echo "$line"
    summary+=("$line")
    if [ "$faults" -ne 0 ]; then
        failed=1
        echo "fuzz: $target exited with status $status; log: $log" >&2
        grep -m20 -E 'ERROR|runtime error|SUMMARY|deadly signal|Test unit written' "$log" >&2 || true
        for artifact in $artifacts; do echo "fuzz: crash artifact $artifact" >&2; done
    fi
done
exit "$failed"
