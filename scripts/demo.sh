#!/usr/bin/env bash
# Installs what is needed, builds the module, and runs it on built-in samples.
source "$(dirname "$0")/setup.sh"

ensure_debian_packages cmake g++
setup_venv
install_module
"$PY" "$ROOT/scripts/demo.py"
