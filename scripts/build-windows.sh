#!/usr/bin/env bash
# Cross-builds build-windows/speed.exe for 64-bit Windows consoles, statically
# linked (system DLLs only), and a zip for users beside it.
#
# The libraries it links are built here from Debian's source packages, static,
# into a cache outside the repository keyed by their versions, so a second
# build reuses them:
#   SPEED_WINDOWS_CACHE   cache directory (default ~/.cache/speed-windows)
#   SPEED_WINDOWS_BUILD   build directory (default build-windows)
#   JOBS                  parallel jobs (default 2)
# The machine's own apt sources stay untouched: source packages are found
# through a private apt configuration with deb-src lines.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${SPEED_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/speed-windows}
build=${SPEED_WINDOWS_BUILD:-$root/build-windows}
jobs=${JOBS:-2}
target=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake
# Raised whenever a recipe below changes, so older builds in the cache are not reused.
recipe=r2

export CC=$target-gcc-posix CXX=$target-g++-posix
export AR=$target-gcc-ar-posix RANLIB=$target-gcc-ranlib-posix RC=$target-windres

log() { printf 'build-windows: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

for tool in "$CC" "$CXX" cmake make nasm zip dpkg-source; do
  command -v "$tool" >/dev/null || die "$tool is missing; run: sudo scripts/install-deps.sh --windows"
done
[ -f /usr/$target/lib/libz.a ] || die "zlib for $target is missing; run: sudo scripts/install-deps.sh --windows"

mkdir -p "$cache"

# --- Source packages through a private apt configuration ---------------------

aptdir=$cache/apt
apt_opts=(
  -o Dir::Etc::SourceList="$aptdir/sources.list"
  -o Dir::Etc::SourceParts="$aptdir/sources.list.d"
  -o Dir::State::Lists="$aptdir/lists"
  -o Dir::Cache="$aptdir/cache"
  -o APT::Sandbox::User=root
  -o Debug::NoLocking=1
)

# The machine's binary sources, turned into source lines.
write_source_lines() {
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  : >"$aptdir/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$aptdir/sources.list"
  fi
  rm -f "$aptdir/sources.list.d/"*
  local file
  for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    case "$file" in
      *.list) sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >"$aptdir/sources.list.d/$(basename "$file")" ;;
      *.sources) sed 's/^Types:.*/Types: deb-src/' "$file" >"$aptdir/sources.list.d/$(basename "$file")" ;;
    esac
  done
}

refresh_source_index() {
  local stamp=$aptdir/updated
  # One index a day is plenty; versions only change with the archive.
  if [ -f "$stamp" ] && [ -n "$(find "$stamp" -mmin -1440)" ]; then
    return
  fi
  write_source_lines
  log "reading the source index"
  apt-get "${apt_opts[@]}" -q update >/dev/null || log "some source indexes failed; going on with the rest"
  touch "$stamp"
}

# Prints "version" of the source package apt would fetch.
source_version() {
  local dsc
  dsc=$(apt-get "${apt_opts[@]}" source --print-uris -q "$1" 2>/dev/null |
    sed -n "s/^'[^']*' \(${1}_[^ ]*\.dsc\) .*/\1/p" | head -n1)
  [ -n "$dsc" ] || die "no source package $1 in the archive"
  dsc=${dsc#"${1}_"}
  printf '%s\n' "${dsc%.dsc}"
}

# Unpacks source package $1 into directory $2 with Debian's patches applied.
# Where the patch set cannot be fetched, the upstream tarball alone is used.
fetch_source() {
  local package=$1 dest=$2 download=$cache/downloads/$1
  mkdir -p "$download"
  local uri name size hash have_debian=0 orig=""
  while read -r uri name size hash; do
    uri=${uri//\'/}
    if [ ! -s "$download/$name" ]; then
      if ! /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "$uri" "$download/$name" "$hash" >/dev/null; then
        case "$name" in
          *.orig.tar.*) die "cannot fetch $name" ;;
          *) log "cannot fetch $name"; rm -f "$download/$name"; continue ;;
        esac
      fi
    fi
    case "$name" in
      *.orig.tar.*.asc) ;;
      *.orig.tar.*) orig=$name ;;
      *.debian.tar.*|*.dsc) have_debian=$((have_debian + 1)) ;;
    esac
  done < <(apt-get "${apt_opts[@]}" source --print-uris -q "$package" 2>/dev/null | grep "^'")
  [ -n "$orig" ] || die "no upstream tarball for $package"
  rm -rf "$dest"
  if [ "$have_debian" -ge 2 ]; then
    (cd "$download" && dpkg-source --no-check -x ./*.dsc "$dest" >/dev/null)
  else
    log "$package: Debian's patch set is missing; building the upstream tarball"
    mkdir -p "$dest"
    tar -xf "$download/$orig" -C "$dest" --strip-components=1
  fi
}

# --- Libraries ---------------------------------------------------------------

work=$cache/work
mkdir -p "$work"

# Runs build function $2 for package $1 into $cache/$3 unless that is done.
build_once() {
  local package=$1 recipe_fn=$2 prefix=$cache/$3
  if [ -f "$prefix/.done" ]; then
    return
  fi
  local started=$SECONDS build_log=$cache/logs/$3.log
  log "building $3"
  rm -rf "$prefix"
  mkdir -p "$cache/logs"
  fetch_source "$package" "$work/$package"
  # The libraries' own warnings stay in the log unless the build fails.
  if ! (cd "$work/$package" && "$recipe_fn" "$prefix") >"$build_log" 2>&1; then
    tail -n 40 "$build_log" >&2
    die "building $3 failed; the whole log is $build_log"
  fi
  rm -rf "$work/$package"
  touch "$prefix/.done"
  log "built $3 in $((SECONDS - started)) s"
}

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

build_curl() {
  local openssl=$cache/$openssl_key nghttp2=$cache/$nghttp2_key
  # Only HTTP and HTTPS; OpenSSL reads no configuration; no CA file or
  # directory of its own: the Windows certificate store is asked instead.
  cmake -S . -B build -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$1" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_NTLM=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=ON -DCURL_USE_SCHANNEL=OFF -DCURL_USE_OPENSSL=ON \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_INCLUDE_DIR="$openssl/include" \
    -DLIB_EAY="$openssl/lib/libcrypto.a" -DSSL_EAY="$openssl/lib/libssl.a" \
    -DOPENSSL_CRYPTO_LIBRARY="$openssl/lib/libcrypto.a" -DOPENSSL_SSL_LIBRARY="$openssl/lib/libssl.a" \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$nghttp2/include" -DNGHTTP2_LIBRARY="$nghttp2/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR=/usr/$target/include -DZLIB_LIBRARY=/usr/$target/lib/libz.a \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" \
    -DCMAKE_REQUIRED_LIBRARIES="ws2_32;crypt32;bcrypt"
  cmake --build build -j"$jobs"
  cmake --install build
  install -D -m 644 COPYING "$1/licenses/curl.txt"
}

refresh_source_index
openssl_key=openssl-$(source_version openssl)-$recipe
nghttp2_key=nghttp2-$(source_version nghttp2)-$recipe
isal_key=isa-l-$(source_version libisal)-$recipe
curl_key=curl-$(source_version curl)-$recipe+${openssl_key%-"$recipe"}+${nghttp2_key%-"$recipe"}

build_once openssl build_openssl "$openssl_key"
build_once nghttp2 build_nghttp2 "$nghttp2_key"
build_once libisal build_isal "$isal_key"
build_once curl build_curl "$curl_key"

if [ "${1:-}" = "--deps-only" ]; then
  exit 0
fi

# --- speed.exe -----------------------------------------------------------------

deps="$cache/$curl_key;$cache/$openssl_key;$cache/$nghttp2_key;$cache/$isal_key"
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

# The zip for users: the program, how to use it, and every licence it carries.
stage=$build/zip
rm -rf "$stage" "$build/speed-windows-x86_64.zip"
mkdir -p "$stage/licenses"
cp "$build/speed.exe" "$root/README.md" "$stage/"
if [ -f "$root/LICENSE" ]; then
  cp "$root/LICENSE" "$stage/"
fi
cp "$cache/$curl_key/licenses/curl.txt" "$cache/$openssl_key/licenses/OpenSSL.txt" \
  "$cache/$nghttp2_key/licenses/nghttp2.txt" "$cache/$isal_key/licenses/isa-l.txt" "$stage/licenses/"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$stage/licenses/zlib.txt"
# The MinGW-w64 runtime and winpthreads, and GCC's libgcc and libstdc++, are linked in too.
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licenses/mingw-w64.txt"
cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$stage/licenses/gcc-runtime.txt"
# Notepad before Windows 10 shows a bare line feed as nothing.
sed 's/$/\r/' "$root/packaging/windows/README-Windows.txt" >"$stage/README-Windows.txt"
(cd "$stage" && zip -q -r -X "$build/speed-windows-x86_64.zip" .)
log "built $build/speed.exe and $build/speed-windows-x86_64.zip"
