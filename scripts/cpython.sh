# Sourced by freethreaded.sh and tsan.sh, after setup.sh: fetches CPython 3.13's source from
# Debian's python3.13 source package and builds free-threaded interpreters
# from it into build/cpython, each once (a stamp records source and flags).

CPYTHON_DIR="$ROOT/build/cpython"
# Debian 13's suite, named by codename so that it does not move.
CPYTHON_SUITE=trixie

# The mirror the machine's own apt uses, read from its deb822 or one-line files.
debian_mirror() {
    local mirror
    mirror=$(grep -hs -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | awk '{print $2}' | grep -v -- '-security' | head -1 || true)
    if [ -z "$mirror" ]; then
        mirror=$(grep -hs -E '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
            | sed -E 's/^deb (\[[^]]*\] )?//' | awk '{print $1}' | grep -v -- '-security' | head -1 || true)
    fi
    [ -n "$mirror" ] || { echo "cpython: no Debian mirror in /etc/apt" >&2; return 1; }
    echo "${mirror%/}"
}

# Prints the path of the unpacked upstream tree, fetching it when absent.
cpython_source() {
    local fetch="$CPYTHON_DIR/fetch"
    local tree
    tree=$(compgen -G "$fetch/Python-3.13.*/configure" | head -1 || true)
    if [ -n "$tree" ]; then dirname "$tree"; return; fi
    ensure_debian_packages xz-utils gpgv >&2
    mkdir -p "$fetch/apt/state/lists/partial" "$fetch/apt/cache/archives/partial" "$fetch/download"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(debian_mirror) $CPYTHON_SUITE main" \
        >"$fetch/apt/sources.list"
    # Private state and cache: the machine's own apt setup is left untouched.
    local apt_options=(-o Dir::State="$fetch/apt/state" -o Dir::Cache="$fetch/apt/cache"
                       -o Dir::Etc::SourceList="$fetch/apt/sources.list"
                       -o Dir::Etc::SourceParts=/dev/null -o Debug::NoLocking=1
                       -o APT::Sandbox::User=root)
    apt-get "${apt_options[@]}" -qq update >&2
    (cd "$fetch/download" && apt-get "${apt_options[@]}" -qq source --download-only python3.13 >&2)
    local orig
    orig=$(compgen -G "$fetch/download/python3.13_3.13.*.orig.tar.*" | head -1)
    [ -n "$orig" ] || { echo "cpython: no upstream tarball in the source package" >&2; return 1; }
    # The upstream tree as released; Debian's patches are not needed to build
    # it. Unpacked aside first, so that an interrupted unpack is not reused.
    rm -rf "$fetch/unpack"
    mkdir "$fetch/unpack"
    tar -xf "$orig" -C "$fetch/unpack"
    tree=$(compgen -G "$fetch/unpack/Python-3.13.*/configure" | head -1)
    [ -n "$tree" ] || { echo "cpython: $orig holds no Python-3.13 tree" >&2; return 1; }
    tree=$(dirname "$tree")
    mv "$tree" "$fetch/"
    rmdir "$fetch/unpack"
    # Only the tree is used from here on; disk on a CI machine can be scarce.
    rm -rf "$fetch/apt" "$fetch/download"
    echo "$fetch/$(basename "$tree")"
}

# build_cpython NAME [configure options...]: prints the interpreter's path.
build_cpython() {
    local name=$1
    shift
    local prefix="$CPYTHON_DIR/$name"
    local source
    source=$(cpython_source)
    local stamp
    stamp="$(basename "$source") $*"
    if [ -x "$prefix/bin/python3.13t" ] && [ "$(cat "$prefix/.stamp" 2>/dev/null)" = "$stamp" ]; then
        echo "$prefix/bin/python3.13t"
        return
    fi
    ensure_debian_packages make libssl-dev zlib1g-dev libffi-dev liblzma-dev libbz2-dev >&2
    local build="$CPYTHON_DIR/$name-build"
    rm -rf "$build" "$prefix"
    mkdir -p "$build"
    # Lean on purpose: CI builds it on every run, so no PGO, no LTO, no tests.
    (cd "$build" && "$source/configure" -q --prefix="$prefix" "$@" >&2 \
        && make -s -j"$(nproc)" >"$build/make.log" 2>&1 \
        && make -s install >>"$build/make.log" 2>&1) \
        || { echo "cpython: building $name failed; log: $build/make.log" >&2; tail -30 "$build/make.log" >&2; return 1; }
    # The build tree, the interpreter's own test package and its static
    # library (installed twice) are never used again: extensions link no
    # libpython, and the C test modules, _testcapi among them, stay.
    # Together they are most of the disk a build takes.
    rm -rf "$build" "$prefix"/lib/python3.13*/test
    rm -f "$prefix"/lib/libpython3.13*.a "$prefix"/lib/python3.13*/config-*/libpython3.13*.a
    echo "$stamp" >"$prefix/.stamp"
    echo "$prefix/bin/python3.13t"
}

# module_venv NAME INTERPRETER [pip options...]: a virtual environment of that
# interpreter in build/venv-NAME with the test requirements and the module
# built for it (in build/module-NAME); prints its python. A rebuilt
# interpreter gets a fresh environment.
module_venv() {
    local name=$1 interpreter=$2
    shift 2
    local venv="$ROOT/build/venv-$name"
    local stamp
    stamp=$(cat "$(dirname "$interpreter")/../.stamp")
    if [ "$(cat "$venv/.stamp" 2>/dev/null)" != "$stamp" ]; then
        rm -rf "$venv" "$ROOT/build/module-$name"
    fi
    setup_venv "$venv" "$interpreter" >&2
    echo "$stamp" >"$venv/.stamp"
    install_module "$venv" "$ROOT/build/module-$name" "$@" >&2
    echo "$venv/bin/python"
}

# The test files that start threads.
threaded_test_files() {
    grep -l '^import threading' "$ROOT"/tests/python/test_*.py
}
