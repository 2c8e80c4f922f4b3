#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 with ThreadSanitizer (clang, once, cached
# in build/cpython), builds the module with -fsanitize=thread for it, and runs
# the threaded tests with the GIL disabled. Any report with a frame in the
# module fails the run; reports wholly inside the interpreter are counted.
# Ends with: tsan: ...
source "$(dirname "$0")/setup.sh"
source "$ROOT/scripts/cpython.sh"

ensure_debian_packages cmake clang-14 libclang-rt-14-dev
INTERPRETER=$(build_cpython tsan --disable-gil --with-thread-sanitizer CC=clang-14 CXX=clang++-14)
SUPPRESSIONS="$(cpython_source)/Tools/tsan/suppressions_free_threading.txt"
[ -f "$SUPPRESSIONS" ] || { echo "tsan: $SUPPRESSIONS missing" >&2; exit 1; }
# The module must share the interpreter's runtime: clang's, not GCC's.
TS=$(CC=clang-14 CXX=clang++-14 module_venv tsan "$INTERPRETER" \
    -Ccmake.define.PACK_TSAN=ON -Ccmake.build-type=RelWithDebInfo)
SO=$(PYTHONPATH="$ROOT/tests/python/host" "$TS" -c 'from vornish import _pack; print(_pack.__file__)')
SO_NAME=$(basename "$SO")
# Not grep -q: it stops reading early, and nm, cut off, fails the pipeline.
nm "$SO" | grep __tsan_func_entry >/dev/null || { echo "tsan: $SO is not instrumented" >&2; exit 1; }

REPORTS=$(mktemp -d)
trap 'rm -rf "$REPORTS"' EXIT
# Reports go to files, one per process: the tests start interpreters of their
# own, and pytest captures stderr. exitcode=0: the reports decide below, and
# the tests' own children must not fail on them first.
export TSAN_OPTIONS="suppressions=$SUPPRESSIONS:halt_on_error=0:exitcode=0:second_deadlock_stack=1:log_path=$REPORTS/tsan"
export PYTHON_GIL=0
# Like ASan, TSan maps a huge shadow address space and grows the resident
# set: the tests that measure either know it by this.
export PACK_SANITIZED=1
cd "$ROOT"
mapfile -t THREADED < <(threaded_test_files)
# Left out: bytearrays that another thread resizes. 3.13's bytearray takes
# no lock, so copying one races with the resize whoever copies it (the
# interpreter's own bytes(bytearray) included); the free-threaded run checks
# what the module adds there: every join of a chunk shrunk in place holds
# bytes the chunk held, and joins of a chunk resized every way go wrong no
# more often than bytes(bytearray) does.
DESELECT="not bytearray_chunks"
status=0
"$TS" -m pytest -q -p no:cacheprovider "${THREADED[@]}" -k "$DESELECT" "$@" || status=$?

# A report runs from its WARNING line to its SUMMARY line. A data race is the
# module's when either racing access is made by the module's code: the top
# frame of its stack, or the caller of an interceptor such as memcpy there, is
# in the module's shared object. Races whose accesses are both the
# interpreter's (its list code racing with itself, say) are counted and
# filtered, also when the module called into it. Any other kind of report is
# the module's when any of its frames is.
summary=$(cat "$REPORTS"/tsan.* 2>/dev/null | awk -v so="$SO_NAME" '
    /^WARNING: ThreadSanitizer:/ {
        block = ""; inside = 1; mine = 0; top = 0
        race = ($0 ~ /data race/)
    }
    !inside { next }
    { block = block $0 "\n" }
    /^  (Previous )?([Aa]tomic )?([Rr]ead|[Ww]rite) of size/ { top = 1; next }
    top && /^ +#[0-9]+ / {
        if ($0 ~ / <null> \(/) next
        if (index($0, so) > 0) mine = 1
        top = 0
    }
    /^SUMMARY: ThreadSanitizer:/ {
        inside = 0
        if (!race && index(block, so) > 0) mine = 1
        if (mine) { ours++; printf "%s", block > "/dev/stderr" } else { theirs++ }
    }
    END { printf "%d %d\n", ours + 0, theirs + 0 }')
read -r ours theirs <<<"$summary"
mkdir -p "$ROOT/build"
cat "$REPORTS"/tsan.* >"$ROOT/build/tsan.log" 2>/dev/null || true
echo "tsan: ${#THREADED[@]} threaded test files, $ours reports in _pack, $theirs wholly in the interpreter filtered (log kept at $ROOT/build/tsan.log)"
[ "$status" -eq 0 ] || { echo "tsan: pytest failed with status $status" >&2; exit "$status"; }
[ "$ours" -eq 0 ]
