#!/usr/bin/env bash
# usage: check_install.sh BUILD_DIR HOST_PROGRAM_DIR [SANITIZER_FLAGS]
# Installs the build into a temporary prefix and builds the host program
# against it twice: with pkg-config and with find_package(zelkoraconn).
set -euo pipefail
build=$1 src=$2 san=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
lib=$(find "$tmp/prefix" -name 'libzelkoraconn.so.0.1.0' | head -n1)
[ -n "$lib" ] || { echo "libzelkoraconn.so.0.1.0 not installed"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libzelkoraconn.so.0 ] || { echo "SONAME is '$soname'"; exit 1; }
libdir=$(dirname "$lib")
[ -e "$libdir/libzelkoraconn.so.0" ] && [ -e "$libdir/libzelkoraconn.so" ] || { echo "missing symlinks"; exit 1; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion zelkoraconn)" = 0.1.0 ]
# shellcheck disable=SC2046
cc $san -o "$tmp/host_pc" "$src/host.c" $(pkg-config --cflags --libs zelkoraconn)
LD_LIBRARY_PATH="$libdir" "$tmp/host_pc" | grep -qx 'host ok 0 900150983cd24fb0d6963f7d28e17f72'

cmake -S "$src" -B "$tmp/cm" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
cmake --build "$tmp/cm" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cm/host" | grep -qx 'host ok 0 900150983cd24fb0d6963f7d28e17f72'
echo "install ok"
