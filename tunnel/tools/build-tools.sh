#!/usr/bin/env bash
# Builds libimobiledevice's iproxy.exe and idevice_id.exe, static and self-contained, from the
# pinned source tarballs, with the MinGW-w64 compiler given. The tarballs have been checked
# against their pinned SHA-256 by the caller (tunnel-tools.cmake).
#
#   build-tools.sh <sources folder> <work folder> <output folder> <C compiler> <ar> <ranlib> <strip>
#
# Everything is made inside the work folder, which is emptied first; the output folder gets the
# two programs, stripped, and the licence texts they ship with only when both were built.
set -euo pipefail

sources=$1 work=$2 out=$3 cc=$4 ar=$5 ranlib=$6 strip=$7
here=$(cd "$(dirname "$0")" && pwd)
host=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)

rm -rf "$work"
mkdir -p "$work/src" "$work/prefix"
prefix=$work/prefix
log=$work/build.log
: >"$log"

unpack() { tar -xzf "$sources/$1" -C "$work/src"; }
# git archive tarballs carry no .tarball-version, without which configure has no version.
autotools_tree() {
    local dir=$work/src/$1 version=$2
    echo "$version" >"$dir/.tarball-version"
    (cd "$dir" && NOCONFIGURE=1 ./autogen.sh) >>"$log" 2>&1
}
step() {
    echo "tunnel tools: $1" >&2
}
fail() {
    echo "tunnel tools: $1 failed; the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
}

export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH=
# The headers declare their API dllimport unless told the libraries are static.
static_defines="-DLIBPLIST_STATIC -DLIMD_GLUE_STATIC -DLIBUSBMUXD_STATIC -DLIBIMOBILEDEVICE_STATIC"
export CC=$cc AR=$ar RANLIB=$ranlib
export CFLAGS="-O2 $static_defines -I$prefix/include"
export LDFLAGS="-static -L$prefix/lib"
configure_flags=(--host="$host" --prefix="$prefix" --disable-shared --enable-static)

# MinGW's import library is libiphlpapi.a; the upstream makefiles name it as on Windows.
lower_iphlpapi() { sed -i 's/-lIphlpapi/-liphlpapi/g' "$work/src/$1/src/Makefile.am"; }

# mbedTLS has no configure step; it builds alongside the autotools chain below.
step "mbedTLS 3.6.6"
unpack mbedtls-v3.6.6.tar.gz
framework=mbedtls-framework-dff9da04438d712f7647fd995bc90fadd0c0e2ce.tar.gz
tar -xzf "$sources/$framework" -C "$work/src/mbedtls-v3.6.6/framework" --strip-components=1
(cd "$work/src/mbedtls-v3.6.6" && make -j"$jobs" -C library CC="$cc" AR="$ar" WINDOWS_BUILD=1 CFLAGS="-O2" \
    static && mkdir -p "$prefix/include" "$prefix/lib" && cp -r include/mbedtls include/psa "$prefix/include/" &&
    cp library/libmbedtls.a library/libmbedx509.a library/libmbedcrypto.a "$prefix/lib/") >"$work/mbedtls.log" 2>&1 &
mbedtls=$!
trap 'kill "$mbedtls" 2>/dev/null || true' EXIT

step "libplist 2.7.0"
unpack libplist-2.7.0.tar.gz
autotools_tree libplist-2.7.0 2.7.0 || fail "libplist autogen"
(cd "$work/src/libplist-2.7.0" && ./configure "${configure_flags[@]}" --without-cython --without-tools --without-tests &&
    make -j"$jobs" install) >>"$log" 2>&1 ||
    fail "libplist"

step "libimobiledevice-glue 1.3.2"
unpack libimobiledevice-glue-1.3.2.tar.gz
(cd "$work/src/libimobiledevice-glue-1.3.2" && patch -p1 <"$here/glue-winsock-connect.patch") >>"$log" 2>&1 ||
    fail "our patch of libimobiledevice-glue"
lower_iphlpapi libimobiledevice-glue-1.3.2
autotools_tree libimobiledevice-glue-1.3.2 1.3.2 || fail "libimobiledevice-glue autogen"
(cd "$work/src/libimobiledevice-glue-1.3.2" && ./configure "${configure_flags[@]}" && make -j"$jobs" install) >>"$log" 2>&1 ||
    fail "libimobiledevice-glue"

step "libusbmuxd 2.1.1 (iproxy)"
unpack libusbmuxd-2.1.1.tar.gz
(cd "$work/src/libusbmuxd-2.1.1" && patch -p1 <"$here/iproxy-owner-pid.patch" &&
    cp "$here/iproxy-owner.c" tools/) >>"$log" 2>&1 ||
    fail "our patch of iproxy"
lower_iphlpapi libusbmuxd-2.1.1
autotools_tree libusbmuxd-2.1.1 2.1.1 || fail "libusbmuxd autogen"
# glue starts Winsock from a constructor in glue.o, which a static link drops because nothing
# refers to it; pull it in when linking the programs (configure's own link tests fail with it).
glue_init="-Wl,-u,libimobiledevice_glue_version"
(cd "$work/src/libusbmuxd-2.1.1" && ./configure "${configure_flags[@]}" --without-inotify &&
    make -j"$jobs" -C src install && make -C include install &&
    make -j"$jobs" -C tools iproxy.exe LDFLAGS="$LDFLAGS $glue_init" LIBS="-lws2_32 -liphlpapi") >>"$log" 2>&1 ||
    fail "libusbmuxd"

if ! wait "$mbedtls"; then
    cat "$work/mbedtls.log" >>"$log"
    fail "mbedTLS"
fi
cat "$work/mbedtls.log" >>"$log"

step "libimobiledevice 1.4.0 (idevice_id)"
unpack libimobiledevice-1.4.0.tar.gz
autotools_tree libimobiledevice-1.4.0 1.4.0 || fail "libimobiledevice autogen"
# Only ideviceimagemounter needs libtatsu; presetting its pkg-config result skips the check.
(cd "$work/src/libimobiledevice-1.4.0" &&
    ./configure "${configure_flags[@]}" --without-cython --with-mbedtls --without-readline \
        mbedtls_INCLUDES="$prefix/include" mbedtls_LIBDIR="$prefix/lib" \
        libtatsu_CFLAGS=" " libtatsu_LIBS=" " &&
    make -j"$jobs" -C 3rd_party && make -j"$jobs" -C common && make -j"$jobs" -C src &&
    make -C tools idevice_id.exe LDFLAGS="$LDFLAGS $glue_init" \
        LIBS="-lmbedtls -lmbedx509 -lmbedcrypto -lbcrypt -lws2_32 -liphlpapi") >>"$log" 2>&1 ||
    fail "libimobiledevice"

mkdir -p "$out"
cp "$work/src/libusbmuxd-2.1.1/tools/iproxy.exe" "$work/src/libimobiledevice-1.4.0/tools/idevice_id.exe" "$out/"
"$strip" "$out/iproxy.exe" "$out/idevice_id.exe"
cp "$work/src/libimobiledevice-1.4.0/COPYING" "$out/COPYING-GPL-2.0.txt"
cp "$work/src/libimobiledevice-1.4.0/COPYING.LESSER" "$out/COPYING-LGPL-2.1.txt"
cp "$work/src/mbedtls-v3.6.6/LICENSE" "$out/LICENSE-mbedtls.txt"
step "built $out/iproxy.exe and $out/idevice_id.exe"
