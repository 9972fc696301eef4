#!/bin/sh
# Installs what the build and the tests need, and nothing that is present.
# Checks each package with dpkg-query; apt-get runs only when something is
# missing, and then "apt-get update" runs once.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
list="$here/packages.list"

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

if grep -q ':armhf$' "$list" && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "deps: adding the armhf architecture"
    $SUDO dpkg --add-architecture armhf
fi

# A name without an architecture means the machine's own (or an
# architecture-independent package); once the armhf instance of the same
# package is installed too, dpkg -s finds the bare name ambiguous, so every
# installed instance is listed and the right one looked for.
native=$(dpkg --print-architecture)
missing=
for p in $(sed -e 's/#.*//' "$list"); do
    case "$p" in
        *:*) want="${p#*:}" ;;
        *) want="$native|all" ;;
    esac
    if ! dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null |
         grep -Eq "^($want) install ok installed$"; then
        missing="$missing $p"
    fi
done

# The image's packages: fetched, not installed.
debs="$here/../build/debs"
fetch=
for p in $(sed -e 's/#.*//' "$here/image-packages.list"); do
    name="${p%%:*}"
    arch="${p#*:}"
    if ! ls "$debs/${name}_"*"_$arch.deb" >/dev/null 2>&1; then
        fetch="$fetch $p"
    fi
done

# The browser tests' driver, pinned by tests/browser/package-lock.json;
# it brings no browser of its own (chromium comes from the list above).
browser_deps() {
    dir="$here/../tests/browser"
    stamp="$dir/node_modules/.package-lock.json"
    if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
        echo "deps: npm ci in tests/browser"
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
}

if [ -z "$missing" ] && [ -z "$fetch" ]; then
    browser_deps
    echo "deps: everything is installed"
    exit 0
fi

$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
if [ -n "$missing" ]; then
    echo "deps: installing$missing"
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi
if [ -n "$fetch" ]; then
    echo "deps: fetching$fetch"
    mkdir -p "$debs"
    # shellcheck disable=SC2086
    (cd "$debs" && apt-get download -qq $fetch)
fi
browser_deps
