#!/bin/sh
# The web benchmark's tools, for the benchmark alone: Debian's wrk (with the
# LuaJIT library it loads) and nginx-light (its server binary comes in the
# package nginx), fetched with apt-get download and unpacked below the
# directory given (default build/bench/web-tools). Nothing is installed on
# the host and no service is started; a second run finds the tools there and
# fetches nothing.
set -eu

DIR=$(realpath -m "${1:-build/bench/web-tools}")
if [ -x "$DIR/usr/bin/wrk" ] && [ -x "$DIR/usr/sbin/nginx" ]; then
    echo "bench-web deps: wrk and nginx are in $DIR"
    exit 0
fi

mkdir -p "$DIR/debs"
cd "$DIR/debs"
PACKAGES="wrk libluajit-5.1-2 nginx-light nginx"
if ! apt-get download -q $PACKAGES; then
    echo "bench-web deps: updating the package lists"
    apt-get update -qq
    apt-get download -q $PACKAGES
fi
for deb in *.deb; do
    dpkg-deb -x "$deb" "$DIR"
done
[ -x "$DIR/usr/bin/wrk" ] && [ -x "$DIR/usr/sbin/nginx" ]
echo "bench-web deps: wrk and nginx unpacked in $DIR"
