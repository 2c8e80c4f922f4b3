#!/usr/bin/env bash
# Builds the module from the working tree for Debian sid's newer CPythons and
# runs the whole pytest suite on each, then builds the C++ tests with sid's
# GCC (warnings are errors, as everywhere) and runs them. The sid root is made
# with debootstrap once, kept in build/sid (a stamp records the packages).
# Everything runs in a private mount namespace, so no mount outlives a run,
# and the machine's own apt state is never touched.
# Ends with one line per interpreter, "sid python3.X: ...", and "sid g++: ...".
source "$(dirname "$0")/setup.sh"
source "$ROOT/scripts/cpython.sh"  # debian_mirror

SID="$ROOT/build/sid"
SID_PYTHONS=(python3.14 python3.15)
SID_PACKAGES=(g++ cmake ninja-build git libgtest-dev zlib1g-dev ca-certificates)
for python in "${SID_PYTHONS[@]}"; do SID_PACKAGES+=("$python-dev" "$python-venv"); done

# A mount left below a folder would make rm -rf reach into what it shows.
refuse_mounted() {
    if awk '{print $2}' /proc/self/mounts | grep -E "^$1(/|$)" >/dev/null; then
        echo "sid: something is mounted under $1; not removing it" >&2
        return 1
    fi
}

make_root() {
    local stamp="sid ${SID_PACKAGES[*]}"
    [ "$(cat "$SID/.stamp" 2>/dev/null)" = "$stamp" ] && return
    ensure_debian_packages debootstrap
    refuse_mounted "$SID"
    refuse_mounted "$SID.new"
    rm -rf "$SID" "$SID.new"
    mkdir -p "$ROOT/build"
    local log="$ROOT/build/sid-debootstrap.log"
    # debootstrap mounts /proc and /sys in the root while it works: in the
    # namespace, those mounts go with it even if it dies.
    unshare --mount --propagation private \
        debootstrap --variant=minbase --include="$(IFS=,; echo "${SID_PACKAGES[*]}")" \
        sid "$SID.new" "$(debian_mirror)" >"$log" 2>&1 \
        || { echo "sid: debootstrap failed; log: $log" >&2; tail -20 "$log" >&2; return 1; }
    # The packages it fetched are installed; disk on a CI machine can be scarce.
    rm -f "$SID.new"/var/cache/apt/archives/*.deb
    mkdir -p "$SID.new/src"
    echo "$stamp" >"$SID.new/.stamp"
    mv "$SID.new" "$SID"
}

# in_root COMMAND...: runs COMMAND in the root with a clean environment, the
# working tree read-only at /src, and the machine's name resolution and CA
# certificates (pip reaches PyPI through them).
in_root() {
    unshare --mount --propagation private -- bash -euc '
        sid=$1 src=$2
        shift 2
        mount -t proc proc "$sid/proc"
        mount --bind "$src" "$sid/src"
        mount -o remount,bind,ro "$sid/src"
        mount --bind /etc/resolv.conf "$sid/etc/resolv.conf"
        if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
            mount --bind /etc/ssl/certs/ca-certificates.crt "$sid/etc/ssl/certs/ca-certificates.crt"
        fi
        exec chroot "$sid" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
            PIP_CERT=/etc/ssl/certs/ca-certificates.crt PIP_DISABLE_PIP_VERSION_CHECK=1 \
            PYTHONDONTWRITEBYTECODE=1 "$@"
    ' _ "$SID" "$ROOT" "$@"
}

make_root
# The root's own build folders live in its /opt, beside its interpreters.
in_root PYTHONS="${SID_PYTHONS[*]}" bash -s <<'INSIDE'
source /src/scripts/setup.sh
cd /src
for python in $PYTHONS; do
    venv=/opt/venv-$python
    [ "$(cat "$venv/.version" 2>/dev/null)" = "$($python -VV)" ] || rm -rf "$venv" "/opt/module-$python"
    setup_venv "$venv" "$python"
    $python -VV >"$venv/.version"
    install_module "$venv" "/opt/module-$python"
    log=$(mktemp)
    "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python | tee "$log"
    echo "sid $python: $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])') built with warnings as errors; suite: $(tail -1 "$log" | sed -E 's/^=+ //; s/ =+$//; s/ in [0-9.]+s.*$//')"
    rm -f "$log"
done
cmake -S /src -B /opt/core -G Ninja -DPACK_BUILD_MODULE=OFF -DPACK_BUILD_TESTS=ON >/dev/null
cmake --build /opt/core >/tmp/core.log 2>&1 || { cat /tmp/core.log; exit 1; }
ctest --test-dir /opt/core --output-on-failure -j"$(nproc)" | tee /tmp/ctest.log
echo "sid g++: $(g++ -dumpfullversion) built the C++ tests with warnings as errors; $(grep -E 'tests passed' /tmp/ctest.log)"
INSIDE
