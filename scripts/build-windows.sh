#!/usr/bin/env bash
# Cross-builds build-windows/speed.exe for 64-bit Windows consoles, statically
# linked (system DLLs only), and a zip for users beside it.
#
# The libraries it links are built here from Debian's source packages, static,
# into a cache outside the repository. Each source file is checked against the
# signed source index apt verified, on download and again on every later use;
# each build is keyed by the exact source version, the recipe that built it and
# the libraries it was built against, so a second build reuses it and any
# change builds afresh (scripts/debian-sources.sh, which the static Linux
# builds share).
#   SPEED_WINDOWS_CACHE     cache directory (default ~/.cache/speed-windows)
#   SPEED_WINDOWS_BUILD     build directory (default build-windows)
#   SPEED_WINDOWS_UPSTREAM  source packages to build from the upstream tarball
#                           alone, without Debian's patches: space-separated
#                           "package" (any version) or "package=version" (that
#                           Debian version only); only by this choice does a
#                           build go without them
#   SPEED_WINDOWS_BACKPORTS source packages that may come from the release's
#                           backports (space-separated); all others never do
#   JOBS                    parallel jobs (default 2)
# The machine's own apt sources stay untouched: source packages are found
# through a private apt configuration with deb-src lines.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${SPEED_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/speed-windows}
build=${SPEED_WINDOWS_BUILD:-$root/build-windows}
jobs=${JOBS:-2}
target=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake

export CC=$target-gcc-posix CXX=$target-g++-posix
export AR=$target-gcc-ar-posix RANLIB=$target-gcc-ranlib-posix RC=$target-windres
# Fixed times and no build paths in what is built, so the same sources give
# the same bytes.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1700000000)}
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8

log() { printf 'build-windows: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
. "$root/scripts/debian-sources.sh"

for tool in "$CC" "$CXX" cmake make nasm zip dpkg-source sha256sum autoreconf libtoolize patch; do
  command -v "$tool" >/dev/null || die "$tool is missing; run: sudo scripts/install-deps.sh --windows"
done
[ -f /usr/$target/lib/libz.a ] || die "zlib for $target is missing; run: sudo scripts/install-deps.sh --windows"

use_source_cache "$cache"
upstream_choices=${SPEED_WINDOWS_UPSTREAM:-} upstream_setting=SPEED_WINDOWS_UPSTREAM
backports_choices=${SPEED_WINDOWS_BACKPORTS:-}

# --- Libraries ---------------------------------------------------------------

# What identifies the toolchain in each library's key.
toolchain_id=$({ $CC --version | head -n1; dpkg-query -W mingw-w64-x86-64-dev gcc-mingw-w64-x86-64-posix nasm 2>/dev/null; } | sha256sum)

build_openssl() {
  # No configuration file, engine or module is ever loaded from a path: the
  # directories compiled in would map to places such as C:\usr\local\ssl that
  # any user could create. So nothing is loaded unasked, and the directories
  # named are ones only administrators can write to. The trust store is the
  # Windows one, through curl.
  ./Configure mingw64 no-shared no-tests no-autoload-config no-engine no-dso --prefix="$1" --libdir=lib
  # Configure takes a Windows path for one relative to the prefix.
  local protected="C:/Program Files/Common Files/SSL"
  sed -i -e "s|^OPENSSLDIR=.*|OPENSSLDIR=$protected|" -e "s|^ENGINESDIR=.*|ENGINESDIR=$protected/engines-3|" \
    -e "s|^MODULESDIR=.*|MODULESDIR=$protected/ossl-modules|" Makefile
  make -j"$jobs" build_libs
  make install_dev
  install -D -m 644 LICENSE.txt "$1/licenses/OpenSSL.txt"
}

build_nghttp2() {
  cmake -S . -B build -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$1" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DBUILD_TESTING=OFF -DHAVE_CLOCK_GETTIME=0
  cmake --build build -j"$jobs"
  cmake --install build
  install -D -m 644 COPYING "$1/licenses/nghttp2.txt"
}

build_isal() {
  # Only the deflate decoder and the checksums it uses.
  make -f Makefile.unx -j"$jobs" arch=mingw host_cpu=x86_64 units="igzip crc" CC="$CC" AR="$AR" AS=nasm \
    DEBUG= DEBUG_nasm= lib
  install -D -m 644 bin/isa-l.a "$1/lib/libisal.a"
  install -D -m 644 include/igzip_lib.h "$1/include/isa-l/igzip_lib.h"
  install -m 644 include/crc.h include/types.h "$1/include/isa-l/"
  install -D -m 644 LICENSE "$1/licenses/isa-l.txt"
}

build_unistring() {
  # Debian's patches change configure.ac and Makefile.am; Debian regenerates
  # the build files, and so does this. Only the library: the programs and
  # tests are not needed. Windows threads, so no pthread library comes with it.
  autoreconf -f -i
  ./configure --host="$target" --prefix="$1" --disable-shared --enable-static --enable-threads=windows \
    --disable-rpath
  make -j"$jobs" -C lib
  make -C lib install
  # The GNU LGPL version 3, and the GNU GPL version 3 it builds on.
  mkdir -p "$1/licenses"
  cat COPYING.LIB COPYING >"$1/licenses/libunistring.txt"
}

build_idn2() {
  # libunistring from the cache; no iconv: curl hands over UTF-8 (see
  # build_curl), so no other character set is ever converted.
  ./configure --host="$target" --prefix="$1" --disable-shared --enable-static --disable-doc --disable-nls \
    --disable-rpath --without-libiconv-prefix --with-libunistring-prefix="$unistring_prefix" \
    --disable-valgrind-tests
  # unistring/ holds only what the installed libunistring lacks.
  make -j"$jobs" -C gl
  make -j"$jobs" -C unistring
  make -j"$jobs" -C lib
  make -C lib install
  # The GNU LGPL version 3, the GNU GPL version 3 it builds on, and the
  # licence of the Unicode data the tables come from.
  mkdir -p "$1/licenses"
  cat COPYING.LESSERv3 COPYING COPYING.unicode >"$1/licenses/libidn2.txt"
}

build_curl() {
  local openssl=$openssl_prefix nghttp2=$nghttp2_prefix
  # A stream reset before END_STREAM, NO_ERROR included, fails a body
  # without length, which curl would count whole (the patch says why).
  patch -p1 <"$root/packaging/linux/curl-http2-reset.patch"
  # The tool connects itself and hands curl the connected socket.
  patch -p1 <"$root/packaging/windows/curl-already-connected.patch"
  # No zero-time poll after a read that emptied the socket: the loop's wait
  # comes next.
  patch -p1 <"$root/packaging/linux/curl-drained-socket.patch"
  # Only HTTP and HTTPS; OpenSSL reads no configuration; no CA file or
  # directory of its own: the Windows certificate store is asked instead.
  # Host names convert with libidn2 (IDNA2008 with UTS #46), as curl does on
  # Linux; Windows' own IdnToAscii is IDNA2003 and would turn faß into fass.
  # UNICODE makes curl hand libidn2 the name as UTF-8 rather than in the ANSI
  # code page.
  cmake -S . -B build -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$1" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_NTLM=ON -DCURL_USE_LIBSSH2=OFF \
    -DUSE_LIBIDN2=ON -DUSE_WIN32_IDN=OFF -DENABLE_UNICODE=ON \
    -DCMAKE_LIBRARY_PATH="$idn2_prefix/lib" \
    -DCURL_USE_SCHANNEL=OFF -DCURL_USE_OPENSSL=ON \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_INCLUDE_DIR="$openssl/include" \
    -DLIB_EAY="$openssl/lib/libcrypto.a" -DSSL_EAY="$openssl/lib/libssl.a" \
    -DOPENSSL_CRYPTO_LIBRARY="$openssl/lib/libcrypto.a" -DOPENSSL_SSL_LIBRARY="$openssl/lib/libssl.a" \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$nghttp2/include" -DNGHTTP2_LIBRARY="$nghttp2/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR=/usr/$target/include -DZLIB_LIBRARY=/usr/$target/lib/libz.a \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB -I$idn2_prefix/include" \
    -DCMAKE_REQUIRED_LIBRARIES="$unistring_prefix/lib/libunistring.a;ws2_32;crypt32;bcrypt"
  # Without both, curl would quietly build with no conversion at all.
  grep -q '^#define HAVE_LIBIDN2 1' build/lib/curl_config.h && grep -q '^#define HAVE_IDN2_H 1' build/lib/curl_config.h ||
    { echo "curl did not find libidn2" >&2; return 1; }
  cmake --build build -j"$jobs"
  cmake --install build
  install -D -m 644 COPYING "$1/licenses/curl.txt"
}

build_curl_inputs() {
  cat "$root/packaging/linux/curl-http2-reset.patch" "$root/packaging/windows/curl-already-connected.patch" \
    "$root/packaging/linux/curl-drained-socket.patch"
}

refresh_source_index
plan openssl openssl
plan nghttp2 nghttp2
plan isal libisal
plan unistring libunistring
plan idn2 libidn2 unistring
plan curl curl openssl nghttp2 idn2
versions[curl]+=" with the changes in curl-http2-reset.patch, curl-already-connected.patch and curl-drained-socket.patch"

libraries=(openssl nghttp2 isal unistring idn2 curl)
for library in "${libraries[@]}"; do
  build_once "$library"
done

# Which versions went in, for the log and for the zip.
mkdir -p "$build"
for library in "${libraries[@]}"; do
  printf '%s\n' "${versions[$library]}"
done >"$build/library-versions.txt"
log "libraries from Debian's source packages: $(paste -sd';' "$build/library-versions.txt" | sed 's/;/; /g')"

if [ "${1:-}" = "--deps-only" ]; then
  exit 0
fi

# --- speed.exe -----------------------------------------------------------------

deps="$curl_prefix;$openssl_prefix;$nghttp2_prefix;$idn2_prefix;$unistring_prefix;$isal_prefix"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DSPEED_BUILD_TESTS=OFF -DSPEED_WINDOWS_DEPS="$deps" ${SPEED_WERROR:+-DSPEED_WERROR=ON} >/dev/null
cmake --build "$build" -j"$jobs"

# Only system DLLs may be imported: anything else would have to ship beside it.
imports=$($target-objdump -p "$build/speed.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for dll in $imports; do
  case "$dll" in
    kernel32.dll|user32.dll|advapi32.dll|ws2_32.dll|crypt32.dll|bcrypt.dll|normaliz.dll|shell32.dll|msvcrt.dll|gdi32.dll|iphlpapi.dll|secur32.dll|wldap32.dll|api-ms-win-crt-*) ;;
    *) die "speed.exe imports $dll, which is not part of Windows" ;;
  esac
done
# Names convert with libidn2 as on Linux, never with Windows' IdnToAscii
# (IDNA2003, which kernel32 offers too).
if $target-objdump -p "$build/speed.exe" | grep -qw IdnToAscii; then
  die "speed.exe calls IdnToAscii: curl was built without libidn2"
fi

# The zip for users: the program, how to use it, and every licence it carries.
# The README's pages go beside it, so that its links lead somewhere.
stage=$build/zip
rm -rf "$stage" "$build/speed-windows-x86_64.zip"
mkdir -p "$stage/licenses" "$stage/docs"
cp "$build/speed.exe" "$root/README.md" "$stage/"
cp "$root"/docs/*.md "$root"/docs/*.png "$stage/docs/"
if [ -f "$root/LICENSE" ]; then
  cp "$root/LICENSE" "$stage/"
fi
cp "$build/library-versions.txt" "$stage/licenses/"
for library in "${libraries[@]}"; do
  eval "cp \"\$${library}_prefix\"/licenses/* \"\$stage/licenses/\""
done
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$stage/licenses/zlib.txt"
# The MinGW-w64 runtime and winpthreads, and GCC's libgcc and libstdc++, are linked in too.
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licenses/mingw-w64.txt"
cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$stage/licenses/gcc-runtime.txt"
# Notepad before Windows 10 shows a bare line feed as nothing.
sed 's/$/\r/' "$root/packaging/windows/README-Windows.txt" >"$stage/README-Windows.txt"
# Fixed times, modes and order, and no extra attributes, so two builds of the
# same sources give the same zip.
find "$stage" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
chmod 755 "$stage/speed.exe"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$stage" && find . -mindepth 1 -print | LC_ALL=C sort | zip -q -X -D -@ "$build/speed-windows-x86_64.zip")
log "built $build/speed.exe and $build/speed-windows-x86_64.zip"
