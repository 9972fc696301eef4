#!/bin/sh
# Installs what the bus benchmark needs for its comparison peer: the other
# bus daemon and its client library with headers. Checks each package with
# dpkg -s; apt-get runs only when something is missing.
set -eu

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

missing=
for p in dbus-daemon libdbus-1-dev pkg-config; do
    if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "bench-qobi deps: everything is installed"
    exit 0
fi

echo "bench-qobi deps: installing$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
