# Sourced by the other scripts: finds CPython 3.13, installs what the build
# and the tests need, and builds and installs the module into .venv.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"

find_python() {
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.13.*/bin/python3.13; do
            [ -x "$candidate" ] && { echo "$candidate"; return; }
        done
    fi
    for candidate in python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
            command -v "$candidate"; return
        fi
    done
    echo "CPython 3.13 not found" >&2
    return 1
}

# Debian packages, installed only when missing.
ensure_debian_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "installing Debian packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

# setup_venv [VENV [INTERPRETER]]: the virtual environment (.venv and the
# CPython 3.13 found, by default) with the test requirements.
setup_venv() {
    local venv=${1:-$VENV}
    if [ ! -x "$venv/bin/python" ]; then
        "${2:-$(find_python)}" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-dev.txt"
}

# install_module [VENV BUILD_DIR [pip options...]]: builds the extension with
# the environment's interpreter and installs it there as vornish/_pack.
install_module() {
    local venv=${1:-$VENV} build=${2:-$ROOT/build/module}
    shift $(( $# < 2 ? $# : 2 ))
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
        -Cbuild-dir="$build" "$@" "$ROOT"
}

PY="$VENV/bin/python"
