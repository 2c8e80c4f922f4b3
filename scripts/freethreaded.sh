#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 from Debian's python3.13 source (once,
# cached in build/cpython), builds the module for it, and runs the whole
# pytest suite with the GIL disabled, then the threaded tests on their own.
# Ends with: freethreaded: ...
source "$(dirname "$0")/setup.sh"
source "$ROOT/scripts/cpython.sh"

ensure_debian_packages cmake g++
INTERPRETER=$(build_cpython freethreaded --disable-gil)
FT=$(module_venv freethreaded "$INTERPRETER")
cd "$ROOT"

# Without PYTHON_GIL the interpreter turns the GIL back on for any extension
# that does not declare it needless: importing the module, and the first
# ApplyDeltaError (which imports the host's errors module), must not.
env -u PYTHON_GIL PYTHONPATH="$ROOT/tests/python/host" "$FT" - <<'PYEOF'
import sys, sysconfig
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1, "not a free-threaded build"
assert not sys._is_gil_enabled(), "GIL enabled at start"
from vornish import _pack
assert not sys._is_gil_enabled(), "GIL enabled by importing _pack"
try:
    _pack.apply_delta(b"", b"\x00\x00\x00")
except Exception as e:
    assert type(e).__module__ == "vornish.errors", type(e)
else:
    raise AssertionError("no ApplyDeltaError")
assert not sys._is_gil_enabled(), "GIL enabled by the first ApplyDeltaError"
PYEOF

export PYTHON_GIL=0
"$FT" -m pytest -q -p no:cacheprovider tests/python "$@"
# The tests that start threads, again on their own.
mapfile -t THREADED < <(threaded_test_files)
"$FT" -m pytest -q -p no:cacheprovider "${THREADED[@]}"
echo "freethreaded: $("$FT" -c 'import sys; print(sys.version.split()[0])') with the GIL off: suite and ${#THREADED[@]} threaded test files passed, GIL still off after import and the first ApplyDeltaError"
