#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ tests of the
# codec and the diff, then the Python suite against the installed module.
source "$(dirname "$0")/setup.sh"

# Disk on a CI machine can be scarce; a run that fills it fails oddly late.
free_disk() { df -h --output=avail "$ROOT" | tail -1 | tr -d " "; }
echo "disk: $(free_disk) free at the start"

ensure_debian_packages cmake g++ libgtest-dev zlib1g-dev git
setup_venv
install_module

cmake -S "$ROOT" -B "$ROOT/build/core" -DPACK_BUILD_MODULE=OFF -DPACK_BUILD_TESTS=ON >/dev/null
cmake --build "$ROOT/build/core" -j"$(nproc)" >/dev/null
(cd "$ROOT/build/core" && ctest --output-on-failure -j"$(nproc)")

cd "$ROOT"
"$PY" -m pytest -q tests/python "$@"

# Run on their own too, so that their check lines below stand on runs of
# exactly these files, whatever "$@" selected above.
"$PY" -m pytest -q -p no:cacheprovider tests/python/test_stress.py
"$PY" -m pytest -q -p no:cacheprovider tests/python/test_concurrency.py
"$PY" -m pytest -q -p no:cacheprovider tests/python/test_detach.py

# The same suite against an ASan and UBSan build, the fuzz targets for a
# bounded time, and memcheck; each stops the script on a failure.
bash "$ROOT/scripts/sanitize.sh"
CHECKS=$(mktemp)
trap 'rm -f "$CHECKS"' EXIT
bash "$ROOT/scripts/fuzz.sh" 20 | tee "$CHECKS"
bash "$ROOT/scripts/valgrind.sh" | tee -a "$CHECKS"
# The suite on a free-threaded interpreter, and the threaded tests under
# ThreadSanitizer; both build their CPython once into build/cpython.
bash "$ROOT/scripts/freethreaded.sh" | tee -a "$CHECKS"
bash "$ROOT/scripts/tsan.sh" | tee -a "$CHECKS"
# A CI run starts from a clean clone and builds everything once: the
# interpreters above are not needed again, and the sid root needs the disk.
if [ "${CI:-}" = true ]; then rm -rf "$ROOT/build/cpython" "$ROOT"/build/venv-* "$ROOT"/build/module-*; fi
# The suite on Debian sid's newer CPythons, and the C++ tests built by its GCC.
bash "$ROOT/scripts/sid.sh" | tee -a "$CHECKS"
echo "disk: $(du -sh "$ROOT/build" | cut -f1) in build/ at the end, $(free_disk) free"

echo "check: sanitizer suite passed"
sed -n 's/^fuzz \([a-z_]*\): \(.*\)$/check: fuzz \1 \2/p' "$CHECKS"
echo "check: leak and reference stress flat"
echo "check: concurrency tests passed"
echo "check: detached calls let other threads run, and threads at once match serial calls"
sed -n 's/^valgrind: \([0-9]* errors, [0-9]* bytes lost in _pack\).*$/check: valgrind \1/p' "$CHECKS"
sed -n 's/^freethreaded: \(.*\)$/check: free-threaded \1/p' "$CHECKS"
sed -n 's/^tsan: \(.*\) (log kept.*$/check: tsan \1/p' "$CHECKS"
sed -n 's/^sid \(.*\)$/check: sid \1/p' "$CHECKS"
