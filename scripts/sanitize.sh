#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/asan and runs the whole pytest suite against that build. Any sanitizer
# report or test failure makes it exit non-zero.
source "$(dirname "$0")/setup.sh"

ensure_debian_packages cmake g++
setup_venv

BUILD="$ROOT/build/asan"
cmake -S "$ROOT" -B "$BUILD" -DPACK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target _pack >/dev/null

SUFFIX=$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
SO="$BUILD/_pack$SUFFIX"
[ -f "$SO" ] || { echo "sanitize: $SO was not built" >&2; exit 1; }

# A directory that shadows the installed module: vornish/_pack is the asan
# build, and vornish.errors still comes from the test host (conftest.py).
# No __init__.py, so vornish stays a namespace package across both.
SHADOW=$(mktemp -d)
trap 'rm -rf "$SHADOW"' EXIT
mkdir "$SHADOW/vornish"
ln -s "$SO" "$SHADOW/vornish/_pack$SUFFIX"

# The interpreter is not instrumented, so the runtimes are preloaded ahead of
# everything it links. PYTHONMALLOC=malloc routes every object (the bytes a
# delta is written into among them) through ASan's allocator instead of
# pymalloc's arenas, where overruns would go unseen.
LIBASAN=$(g++ -print-file-name=libasan.so)
LIBUBSAN=$(g++ -print-file-name=libubsan.so)
export LD_PRELOAD="$LIBASAN:$LIBUBSAN"
export PYTHONMALLOC=malloc
# Leak detection is off: an uninstrumented interpreter keeps interned strings,
# type caches and module state alive until exit by design, thousands of
# reports with no frame of ours to filter on reliably. Leaks of the module are
# covered by tests/python/test_stress.py (RSS and reference counts) and by
# scripts/valgrind.sh, which attributes losses to the _pack object.
# allocator_may_return_null: a huge declared target must come back as
# MemoryError, as without ASan, not as an allocator report. Reports go to
# files as well as stderr, since pytest captures stderr and loses it on abort.
REPORTS="$SHADOW/reports"
mkdir "$REPORTS"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0:allocator_may_return_null=1:log_path=$REPORTS/asan:verify_asan_link_order=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
export PACK_SANITIZED=1

cd "$ROOT"
PYTHONPATH="$SHADOW${PYTHONPATH:+:$PYTHONPATH}" "$PY" - <<PYEOF
import sys
from vornish import _pack
assert _pack.__file__.startswith("$SHADOW"), _pack.__file__
PYEOF
status=0
PYTHONPATH="$SHADOW${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q -p no:cacheprovider tests/python "$@" || status=$?
# Refused huge allocations leave warnings there too; only errors count.
faults=$(grep -l -E 'ERROR: (Address|Undefined|Leak)Sanitizer|runtime error:|SUMMARY: ' "$REPORTS"/* 2>/dev/null || true)
if [ -n "$faults" ]; then
    for report in $faults; do
        echo "sanitize: report $report:" >&2
        cat "$report" >&2
    done
    exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
echo "sanitize: suite passed under ASan and UBSan"
