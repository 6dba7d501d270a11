#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the layout (the library
# with its soname, the header, the pkg-config file, the programs) and builds
# the plain C caller against the installed tree through pkg-config alone.
# Usage: install_test.sh BUILD_DIR CALLER_SOURCE RECORDING [CFLAGS]
set -euo pipefail
build=$1 source=$2 recording=$3 cflags=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name r26dec.pc -path '*/pkgconfig/*')
[[ -n $pc ]] || fail "no r26dec.pc under $prefix"
libdir=$(dirname "$(dirname "$pc")")
[[ -f $prefix/include/r26dec.h ]] || fail "no include/r26dec.h"
[[ -x $prefix/bin/Fileweld ]] || fail "no bin/Fileweld"
soname=$(readelf -d "$libdir/libR26DEC.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libR26DEC.so.4 ]] || fail "soname is '$soname'"
[[ -e $libdir/$soname ]] || fail "no $libdir/$soname"
[[ -e $libdir/libdvrplatform.so ]] || fail "no libdvrplatform.so beside the library"

export PKG_CONFIG_PATH=$(dirname "$pc")
[[ $(pkg-config --modversion r26dec) == 4.25.2 ]] || fail "pkg-config version $(pkg-config --modversion r26dec)"
cc -std=c99 -Wall -Wextra -Werror $cflags "$source" $(pkg-config --cflags --libs r26dec) \
   -Wl,-rpath,"$(pkg-config --variable=libdir r26dec)" -o "$prefix/caller"
# Only the installed library is loaded.
loaded=$(ldd "$prefix/caller" | sed -n 's/.*libR26DEC[^ ]* => \([^ ]*\) .*/\1/p')
[[ -n $loaded && $(realpath "$loaded") == $(realpath "$libdir/$soname") ]] ||
  fail "caller loads '$loaded', not the installed library"
out=$("$prefix/caller" "$recording")
echo "$out"
# cif_pal holds frames 0 to 49; the library counts the last frame number
# less one (48), as it does for every file.
[[ $out == "sdk 04250200 picture 352x288 frames 48" ]] || fail "caller printed '$out'"
