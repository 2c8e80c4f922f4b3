#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ tests of the
# codec and the diff, then the Python suite against the installed module.
source "$(dirname "$0")/setup.sh"

ensure_debian_packages cmake g++ libgtest-dev
setup_venv
install_module

cmake -S "$ROOT" -B "$ROOT/build/core" -DPACK_BUILD_MODULE=OFF -DPACK_BUILD_TESTS=ON >/dev/null
cmake --build "$ROOT/build/core" -j"$(nproc)" >/dev/null
(cd "$ROOT/build/core" && ctest --output-on-failure -j"$(nproc)")

cd "$ROOT"
"$PY" -m pytest -q tests/python "$@"
