#!/usr/bin/env bash
# Installs what the benchmarks need, builds, and runs them all; figures only.
source "$(dirname "$0")/setup.sh"

ensure_debian_packages cmake g++ git
setup_venv
"$PY" -m pip install -q --disable-pip-version-check matplotlib
install_module

cmake -S "$ROOT" -B "$ROOT/build/bench" -DPACK_BUILD_MODULE=OFF -DPACK_BUILD_BENCH=ON >/dev/null
cmake --build "$ROOT/build/bench" -j"$(nproc)" >/dev/null
# The same benchmark with each stage of create_delta timed, for the stage profile.
cmake -S "$ROOT" -B "$ROOT/build/bench-stages" -DPACK_BUILD_MODULE=OFF -DPACK_BUILD_BENCH=ON -DPACK_TIME_STAGES=ON >/dev/null
cmake --build "$ROOT/build/bench-stages" -j"$(nproc)" --target create_delta_bench >/dev/null

echo "== apply_delta"
"$PY" "$ROOT/bench/bench_apply.py"
echo "== create_delta"
"$PY" "$ROOT/bench/bench_create.py" --codec-bench "$ROOT/build/bench/create_delta_bench" \
    --stage-bench "$ROOT/build/bench-stages/create_delta_bench" "$@"
echo "== threads"
"$PY" "$ROOT/bench/bench_threads.py" --copy-bench "$ROOT/build/bench/copy_bandwidth" \
    --create-bench "$ROOT/build/bench/create_threads"
echo "== bytearray chunks"
"$PY" "$ROOT/bench/bench_bytearray.py"
# The free-threaded build reads bytearray chunks twice; its module, where
# freethreaded.sh has built it.
FT="$ROOT/build/venv-freethreaded/bin/python"
[ -x "$FT" ] && PYTHON_GIL=0 "$FT" "$ROOT/bench/bench_bytearray.py"
if [ -f "$ROOT/bench/bench_bisect.py" ]; then
    echo "== bisect_find_sha"
    "$PY" "$ROOT/bench/bench_bisect.py"
fi
