#!/usr/bin/env bash
# Runs the in-process part of the pytest suite under valgrind's memcheck
# against the module installed in .venv, and fails on any error or any
# definite or indirect loss with a stack frame in the _pack shared object.
# Prints: valgrind: N errors, M bytes lost in _pack
source "$(dirname "$0")/setup.sh"

ensure_debian_packages valgrind
setup_venv
[ -n "$("$PY" -c 'import importlib.util as u; print(u.find_spec("vornish._pack") or "")' 2>/dev/null)" ] \
    || install_module

SO=$("$PY" -c 'import sys; sys.path.insert(0, "'"$ROOT"'/tests/python/host"); from vornish import _pack; print(_pack.__file__)')
SO_NAME=$(basename "$SO")
LOG_DIR=$(mktemp -d)
trap 'rm -rf "$LOG_DIR"' EXIT
LOG="$LOG_DIR/memcheck.log"

# Tests that start interpreters of their own are left out (their children
# would run outside valgrind), and so are the slowest loops; the stress test
# runs at a fraction of its rounds.
TESTS=(tests/python/test_apply_delta.py tests/python/test_create_delta.py
       tests/python/test_bisect.py tests/python/test_buffer.py
       tests/python/test_stress.py tests/python/test_memory_limits.py
       tests/python/test_detach.py)
DESELECT="not mutated_deltas and not text_with_rewritten_lines and not shared_stretches"
DESELECT+=" and not address_space_limit and not finds_every_sha256"
# Memcheck runs one thread at a time, switching when it chooses, so whether
# another thread gets a turn during a detached call is up to it; the calls
# themselves run detached in test_detach.py's threaded tests.
DESELECT+=" and not progresses_during"

# The exec step reads each function's __name__ and sets it on the module;
# the interpreter interns that string and keeps it until exit without
# freeing it, which memcheck sees as one loss per name at import. Once per
# process, never per call (test_stress.py shows that).
cat >"$LOG_DIR/pack.supp" <<SUPP
{
   interned function names of the exec step
   Memcheck:Leak
   match-leak-kinds: definite
   fun:malloc
   fun:PyUnicode_New
   ...
   fun:PyObject_GetAttrString
   obj:*/$SO_NAME
   fun:PyModule_ExecDef
}
SUPP

cd "$ROOT"
status=0
# PYTHONMALLOC=malloc: every object goes through malloc, where memcheck
# tracks it, instead of pymalloc's arenas, which it cannot see into.
PYTHONMALLOC=malloc PACK_VALGRIND=1 PACK_STRESS_SCALE=${PACK_STRESS_SCALE:-0.02} \
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --num-callers=50 --log-file="$LOG" \
    --suppressions="$LOG_DIR/pack.supp" \
    "$PY" -m pytest -q -p no:cacheprovider "${TESTS[@]}" -k "$DESELECT" "$@" || status=$?

# Each report is a block of "==PID== " lines ending at a blank one; a block
# counts when one of its frames is in the module.
summary=$(awk -v so="$SO_NAME" '
    function flush() {
        if (block != "" && index(block, so) > 0) {
            if (lost) { bytes += lost_bytes; losses++ } else { errors++ }
            print block > "/dev/stderr"
        }
        block = ""; lost = 0
    }
    {
        line = $0
        sub(/^==[0-9]+== ?/, "", line)
        if (line == "") { flush(); next }
        if (block == "") {
            lost = 0
            if (match(line, /^[0-9,]+ (\([0-9,]+ direct, [0-9,]+ indirect\) )?bytes in [0-9,]+ blocks are (definitely|indirectly) lost/)) {
                lost = 1
                # "N (D direct, I indirect) bytes": the I bytes have records of their own.
                n = line
                if (n ~ /^[0-9,]+ \(/) { sub(/^[0-9,]+ \(/, "", n) }
                sub(/ .*/, "", n); gsub(/,/, "", n); lost_bytes = n + 0
            } else if (line !~ /^(Invalid|Conditional|Use of uninitialised|Syscall param|Mismatched|Source and destination overlap|Argument .* of function)/ &&
                       line !~ /^(Process terminating|Jump to the invalid)/) {
                next
            }
        }
        block = block line "\n"
    }
    END { flush(); printf "%d %d %d\n", errors + 0, bytes + 0, losses + 0 }
' "$LOG")
read -r errors bytes losses <<<"$summary"
total=$(grep -o 'ERROR SUMMARY: [0-9,]*' "$LOG" | tail -1 | grep -o '[0-9,]*$' | tr -d ,)
echo "valgrind: $errors errors, $bytes bytes lost in _pack (memcheck total: ${total:-?} errors; log kept at $ROOT/build/valgrind.log)"
mkdir -p "$ROOT/build"
cp "$LOG" "$ROOT/build/valgrind.log"
[ "$status" -eq 0 ] || { echo "valgrind: pytest failed with status $status" >&2; exit "$status"; }
[ "$errors" -eq 0 ] && [ "$bytes" -eq 0 ] && [ "$losses" -eq 0 ]
