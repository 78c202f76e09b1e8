#!/usr/bin/env bash
# Builds speed for any Linux on x86_64, aarch64, armhf (ARMv7, hard float)
# and armel (ARMv5TE, soft float: the Raspberry Pi Zero and 1, and every
# later 32-bit ARM): one fully static binary for each, which loads no shared library,
# and a tarball for users beside it:
#   build-portable/speed-VERSION-linux-ARCH.tar.gz and build-portable/SHA256SUMS
#
#   scripts/build-portable.sh [--tests] [--deps-only] [ARCH...]
#
# The libraries it links (curl, OpenSSL, nghttp2, c-ares, libidn2, ISA-L) are
# built here from Debian's source packages, with the Windows build's fetch,
# checks and cache (scripts/debian-sources.sh) and the same versions. --tests
# also builds each architecture's unit tests, with GoogleTest and zlib (the
# gzip decoder's reference) from Debian's sources too, for
# scripts/test-portable.sh. The architectures build side by side.
#   SPEED_PORTABLE_CACHE     cache directory (default ~/.cache/speed-portable)
#   SPEED_PORTABLE_BUILD     build directory (default build-portable)
#   SPEED_PORTABLE_UPSTREAM  as SPEED_WINDOWS_UPSTREAM for build-windows.sh,
#                            whose value it takes when unset
#   SPEED_PORTABLE_BACKPORTS as SPEED_WINDOWS_BACKPORTS, likewise
#   SPEED_WERROR             ON to treat warnings as errors
#   JOBS                     parallel jobs in all (default 2)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${SPEED_PORTABLE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/speed-portable}
build=${SPEED_PORTABLE_BUILD:-$root/build-portable}
toolchain=$root/cmake/portable-linux.cmake

with_tests=0 deps_only=0 archs=()
for argument in "$@"; do
  case "$argument" in
    --tests) with_tests=1 ;;
    --deps-only) deps_only=1 ;;
    x86_64 | aarch64 | armhf | armel) archs+=("$argument") ;;
    *) echo "usage: $0 [--tests] [--deps-only] [x86_64] [aarch64] [armhf] [armel]" >&2; exit 2 ;;
  esac
done
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 aarch64 armhf armel)
# Each architecture builds with its share of the jobs; their serial steps
# (configure scripts above all) overlap.
jobs=$(( ${JOBS:-2} / ${#archs[@]} ))
[ "$jobs" -ge 1 ] || jobs=1

# Fixed times and no build paths in what is built, so the same sources give
# the same bytes.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1700000000)}
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
# The recipes give each library its flags; none comes from outside.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS

arch=""
log() { printf 'build-portable: %s%s\n' "${arch:+[$arch] }" "$*" >&2; }
die() { log "$*"; exit 1; }
. "$root/scripts/debian-sources.sh"

for tool in cmake make nasm dpkg-source sha256sum file patch gzip; do
  command -v "$tool" >/dev/null || die "$tool is missing; run: sudo scripts/install-deps.sh --portable"
done

use_source_cache "$cache"
# The Windows build's choices, unless set apart: the same sources make one
# engine for both.
upstream_choices=${SPEED_PORTABLE_UPSTREAM-${SPEED_WINDOWS_UPSTREAM:-}} upstream_setting=SPEED_PORTABLE_UPSTREAM
backports_choices=${SPEED_PORTABLE_BACKPORTS-${SPEED_WINDOWS_BACKPORTS:-}}
version=$(sed -n 's/^project(speed VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || die "no version in CMakeLists.txt"

# --- Each architecture ---------------------------------------------------------

# What differs between the architectures, and the packages of the toolchain
# that builds for each: C library, compilers, and nasm for ISA-L on x86_64.
# The C library is Debian 12's own for each architecture, of the build
# machine's version: with multiarch, libc6-dev:arm64 and libc6-dev:armhf
# have the release's updates, where the cross compilers' own packages
# (libc6-dev-arm64-cross, libc6-dev-armhf-cross) stay at its first version.
# armel's comes from outside multiarch (fetch_private_c_library).
# What every 32-bit architecture builds with, the tool and each library
# alike: 64-bit file offsets and inode numbers, without which stat and
# readdir fail with EOVERFLOW on file systems with large inode numbers or
# directory offsets (a trust store there would go unseen), and 64-bit time
# (glibc 2.36 and later, which asks for the former), without which a file
# dated after January 2038 cannot be stat'ed either, and the clock wraps
# then. A type that crosses a library's interface (time_t, off_t, struct
# stat, struct timeval) is the same on both sides only when both are built
# so: check_time_bits checks each library's calls into the C library.
wide_types_32bit="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"

use_arch() {
  arch=$1 arch_defines="" libc_private=""
  # With multiarch, the build machine's own architecture named.
  local native
  native=$(dpkg --print-architecture)
  case "$arch" in
    x86_64)
      triplet=x86_64-linux-gnu openssl_target=linux-x86_64 file_arch="x86-64"
      isal_options=(host_cpu=x86_64 AS=nasm)
      libc_package=libc6-dev:$native kernel_headers_package=linux-libc-dev:$native
      toolchain_packages=(gcc-12 g++-12 "libstdc++-12-dev:$native" binutils nasm) ;;
    aarch64)
      triplet=aarch64-linux-gnu openssl_target=linux-aarch64 file_arch="ARM aarch64"
      # ISA-L assembles its arm64 code with the compiler and flags of its own.
      isal_options=(host_cpu=aarch64)
      libc_package=libc6-dev:arm64 kernel_headers_package=linux-libc-dev:arm64
      toolchain_packages=(gcc-12-aarch64-linux-gnu g++-12-aarch64-linux-gnu libstdc++-12-dev-arm64-cross
        binutils-aarch64-linux-gnu) ;;
    armhf)
      triplet=arm-linux-gnueabihf openssl_target=linux-armv4 file_arch="ARM, EABI5" arch_defines=$wide_types_32bit
      # ISA-L has no 32-bit ARM code: its portable C.
      isal_options=(host_cpu=base_aliases)
      libc_package=libc6-dev:armhf kernel_headers_package=linux-libc-dev:armhf
      toolchain_packages=(gcc-12-arm-linux-gnueabihf g++-12-arm-linux-gnueabihf libstdc++-12-dev-armhf-cross
        binutils-arm-linux-gnueabihf) ;;
    armel)
      # Debian's armel: ARMv5TE and soft float, the compilers' defaults, so
      # the ARMv6 cores of the Raspberry Pi Zero and 1 run it. 64-bit file
      # offsets and time as for armhf.
      triplet=arm-linux-gnueabi openssl_target=linux-armv4 file_arch="ARM, EABI5" arch_defines=$wide_types_32bit
      isal_options=(host_cpu=base_aliases)
      libc_package=libc6-dev:armel kernel_headers_package=linux-libc-dev:armel
      toolchain_packages=(gcc-12-arm-linux-gnueabi g++-12-arm-linux-gnueabi libstdc++-12-dev-armel-cross
        binutils-arm-linux-gnueabi) ;;
  esac
  # The C++ runtime (libstdc++, libgcc) is the compilers' own.
  cxx_runtime_package=${toolchain_packages[2]}
  command -v "$triplet-gcc" >/dev/null && command -v "$triplet-g++" >/dev/null ||
    die "$triplet-gcc is missing; run: sudo scripts/install-deps.sh --portable"
  host_libc_version=$(dpkg-query -W -f='${Version}' "libc6:$native")
  arch_build=$build/$arch
  if [ "$arch" = armel ]; then
    fetch_private_c_library
  else
    libc_version=$(dpkg-query -W -f='${Version}' "$libc_package" 2>/dev/null) ||
      die "$libc_package is missing; run: sudo scripts/install-deps.sh --portable"
    [ "$libc_version" = "$host_libc_version" ] ||
      die "$libc_package is $libc_version, the build machine's libc6 $host_libc_version: upgrade them to the same version"
  fi
  use_c_library
  # Every compiler call has the C library's flags: as part of the compiler
  # for the builds that call $CC and $CXX, in the -D options of every CMake
  # configure (given each time, since a tree configured before keeps its
  # cache) for the CMake ones, whose compilers the toolchain file names.
  export CC="$triplet-gcc${libc_cflags:+ $libc_cflags $libc_ldflags}"
  export CXX="$triplet-g++${libc_cxxflags:+ $libc_cxxflags $libc_ldflags}"
  export AR=$triplet-gcc-ar RANLIB=$triplet-gcc-ranlib
  toolchain_options=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DSPEED_PORTABLE_ARCH="$arch"
    -DSPEED_PORTABLE_C_LIBRARY="$libc_root" -DCMAKE_EXE_LINKER_FLAGS="$libc_ldflags")
  # The recipes read the variables above, and the helpers and files below,
  # which their text does not show: all of them are part of every key. The
  # C library's packages are among them, so that an update of either
  # rebuilds every library.
  toolchain_id=$({ printf '%s %s %s %s %s\n' "$arch" "$triplet" "$openssl_target" "${isal_options[*]}" "$arch_defines"
    "$triplet-gcc" --version | head -n1
    dpkg-query -W "$libc_package" "$kernel_headers_package" "${toolchain_packages[@]}" 2>/dev/null
    [ -z "$libc_private" ] || cut -d' ' -f1-3 <<<"$libc_private_debs"
    sha256sum <"$toolchain"
    sha256sum <"$root/packaging/linux/curl-idn2-utf8.patch"
    declare -f prepare_recipe use_c_library c_flags cmake_library; } | sha256sum)
}

# The cross compilers look for the C library in their own directory
# (/usr/TRIPLET/include and lib, the cross packages' old copy) before the
# multiarch ones, and the multiarch /usr/include and /usr/lib/TRIPLET hold
# every other package of the architecture too (libcurl.a, libssl.a, libz.a,
# their headers). So the aarch64 and armhf builds get a directory of links to
# the files of the C library's package and its kernel headers alone, and
# every compiler call, configure checks included, finds them there:
# -nostdinc and -isystem put its headers where the compiler's own C library
# stood, after GCC's and libstdc++'s; -B puts its start files and libraries
# ahead of the compiler's directory; --sysroot takes the multiarch
# directories out of the library search. x86_64 builds with the build
# machine's compiler, whose C library is the host's already.
use_c_library() {
  libc_root="" libc_cflags="" libc_cxxflags="" libc_ldflags=""
  [ "$arch" != x86_64 ] || return 0
  libc_root=$arch_build/c-library
  rm -rf "$libc_root"
  mkdir -p "$libc_root"
  local file files=()
  if [ -n "$libc_private" ]; then
    # The packages fetched, unpacked here: the shared C library too, which
    # the configure checks link with, through the linker script libc.so
    # that the linker reads inside the sysroot.
    local name
    while read -r name _; do
      dpkg-deb --extract "$libc_private/$name" "$libc_root"
    done <<<"$libc_private_debs"
  else
    while read -r file; do
      case "$file" in
        /usr/include/* | "/usr/lib/$triplet/"*) [ -d "$file" ] && [ ! -L "$file" ] || files+=("$file") ;;
      esac
    done < <(dpkg-query -L "$libc_package" "$kernel_headers_package")
    printf '%s\0' "${files[@]}" | xargs -0 cp -s --parents -t "$libc_root"
  fi
  local gcc_include cxx_includes
  gcc_include=$("$triplet-gcc" -print-file-name=include)
  # libstdc++'s directories, in the compiler's own order.
  cxx_includes=$("$triplet-g++" -x c++ -E -v /dev/null 2>&1 | sed -n 's|^ \(/.*/c++/.*\)$|-isystem\1|p' | paste -sd' ')
  [ -n "$cxx_includes" ] || die "$triplet-g++ names no directory of libstdc++'s headers"
  libc_cflags="-nostdinc -isystem$gcc_include -isystem$libc_root/usr/include/$triplet -isystem$libc_root/usr/include"
  libc_cxxflags="-nostdinc $cxx_includes ${libc_cflags#-nostdinc }"
  libc_ldflags="--sysroot=$libc_root/ -B$libc_root/usr/lib/$triplet/"
  # No header from the cross compiler's own copy, in C or in C++ (GCC names
  # each system header by its real path).
  local probe
  for probe in "$triplet-gcc $libc_cflags -x c" "$triplet-g++ $libc_cxxflags -x c++"; do
    while read -r file; do
      case "$file" in
        "/usr/$triplet/include/c++/"*) ;;
        "/usr/$triplet/"*) die "$probe reads $file, of the cross compiler's own C library" ;;
      esac
    done < <(printf '#include <stdlib.h>\n#include <sys/socket.h>\n' | $probe -M - | sed 's/\\$//' | tr -s ' ' '\n')
  done
}

# armel's C library, fetched outside dpkg. Debian 12's security suite builds
# no armel any more, so libc6:armel stays at the release's last point
# release, a version behind the build machine's libc6, and multiarch cannot
# install the two side by side. The newest the release offers for armel is
# taken, from a private apt configuration of the release's own suites for
# armel alone (the machine's dpkg gains no architecture), each package
# checked against the signed index on every build; use_c_library unpacks
# them afresh. Sets libc_version, libc_private (the directory of the
# packages) and libc_private_debs (the packages as the index lists them).
fetch_private_c_library() {
  local apt=$cache/apt-$arch codename stamp sources debs=$cache/c-library-$arch name size sha
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "/etc/os-release names no release"
  local private_apt=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources.list.d"
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Dir::State::status="$apt/status"
    -o APT::Architecture="${libc_package#*:}" -o APT::Architectures::="${libc_package#*:}"
    -o APT::Sandbox::User=root -o Debug::NoLocking=1)
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$debs"
  : >"$apt/status"
  # The release, its updates and its security suite, as the machine's own
  # sources give them; no other archive.
  {
    [ ! -f /etc/apt/sources.list ] ||
      awk -v release="$codename" '$1 == "deb" { suite = $3; if ($2 ~ /^\[/) for (i = 2; i <= NF; i++) if ($i ~ /\]$/) { suite = $(i + 2); break }
        if (suite ~ "^" release "(-updates|-security)?$") print }' /etc/apt/sources.list
  } >"$apt/sources.list"
  local file
  rm -f "$apt/sources.list.d/"*
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v release="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
      $0 ~ "(^|\n)Types:([^\n]* )?deb( |\n|$)" && $0 ~ "(^|\n)Suites:([^\n]* )?" release "(-updates|-security)?( |\n|$)"' \
      "$file" >"$apt/sources.list.d/$(basename "$file")"
  done
  stamp=$apt/updated
  sources=$(cat "$apt/sources.list" "$apt/sources.list.d/"* 2>/dev/null | sha256sum)
  if ! { [ -f "$stamp" ] && [ -n "$(find "$stamp" -mmin -1440)" ] && [ "$(cat "$stamp")" = "$sources" ]; }; then
    log "reading the package index for ${libc_package#*:}"
    if apt-get "${private_apt[@]}" -q update >/dev/null; then
      printf '%s\n' "$sources" >"$stamp"
    else
      log "some package indexes failed; going on with the rest"
    fi
  fi
  libc_version=$(apt-cache "${private_apt[@]}" policy "$libc_package" | sed -n 's/^ *Candidate: //p')
  [ -n "$libc_version" ] && [ "$libc_version" != "(none)" ] || die "the archive offers no $libc_package"
  local headers_version
  headers_version=$(apt-cache "${private_apt[@]}" policy "$kernel_headers_package" | sed -n 's/^ *Candidate: //p')
  local wanted=("$libc_package=$libc_version" "libc6:${libc_package#*:}=$libc_version"
    "$kernel_headers_package=$headers_version")
  libc_private_debs=$(index_files "$libc_package $libc_version" "${private_apt[@]}" download "${wanted[@]}")
  while read -r name size sha _; do
    matches "$debs/$name" "$size" "$sha" && continue
    rm -f "$debs/$name"
    (cd "$debs" && apt-get "${private_apt[@]}" -q download "${wanted[@]}" >/dev/null)
  done <<<"$libc_private_debs"
  while read -r name size sha _; do
    matches "$debs/$name" "$size" "$sha" || die "$name as fetched does not match the package index"
  done <<<"$libc_private_debs"
  libc_private=$debs
  [ "$libc_version" = "$host_libc_version" ] ||
    log "$libc_package is $libc_version, the newest the release offers for armel; the build machine's libc6 is $host_libc_version"
}

# Each library's own time, for what it records of its build (OpenSSL's
# "built on"): the date of its Debian changelog entry, as Debian's own
# builds take it, or of the newest file of an upstream tarball. Not the
# commit of speed that happened to build the cache, so that a library's
# bytes follow from its sources alone.
prepare_recipe() {
  if [ -f debian/changelog ]; then
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
  else
    SOURCE_DATE_EPOCH=$(find . -type f -printf '%T@\n' | sort -n | tail -n1 | cut -d. -f1)
  fi
  export SOURCE_DATE_EPOCH
}

# The flags every C library is built with: no build directory in the bytes.
c_flags() {
  printf '%s' "-O2 -ffile-prefix-map=$PWD=. $arch_defines"
}

cmake_library() {
  cmake -S . -B build -G "Unix Makefiles" "${toolchain_options[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$1" \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$PWD=. $arch_defines $libc_cflags" \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$PWD=. $arch_defines $libc_cxxflags" "${@:2}"
  cmake --build build -j"$jobs"
  cmake --install build
}

build_openssl() {
  # As for Windows, nothing is loaded from a path: no configuration file, no
  # engine, no module (no-dso). curl hands OpenSSL the connection's bytes
  # through a BIO of its own, so OpenSSL's socket BIOs, with the name
  # look-ups a static C library cannot serve, stay out (no-sock). The
  # default trust store is /etc/ssl's, where SSL_CERT_FILE or SSL_CERT_DIR
  # alone leaves the other one. Configure would take flags from the
  # environment in place of its own; none are set. OpenSSL compiles with
  # paths relative to its tree, and keeps its compiler flags in the library.
  # shellcheck disable=SC2086
  ./Configure "$openssl_target" no-shared no-tests no-autoload-config no-engine no-dso no-sock \
    --prefix="$1" --libdir=lib --openssldir=/etc/ssl $arch_defines
  # The engine and module directories would name the cache; nothing is ever
  # loaded from them. The compiler line it records would name the build
  # tree through the C library's directory of links: it names the C
  # library's own directories instead.
  sed -i -e "s|^ENGINESDIR=.*|ENGINESDIR=/etc/ssl/engines-3|" -e "s|^MODULESDIR=.*|MODULESDIR=/etc/ssl/ossl-modules|" Makefile
  if [ -n "$libc_root" ]; then
    sed -i "s|mkbuildinf\\.pl \"\\\$(CC) |mkbuildinf.pl \"\$(subst $libc_root,,\$(CC)) |" Makefile
    grep -q -F "mkbuildinf.pl \"\$(subst $libc_root,,\$(CC)) " Makefile ||
      { echo "OpenSSL's Makefile records its compiler line otherwise" >&2; return 1; }
  fi
  make -j"$jobs" build_libs
  make install_dev
  install -D -m 644 LICENSE.txt "$1/licenses/OpenSSL.txt"
}

build_nghttp2() {
  cmake_library "$1" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DBUILD_TESTING=OFF
  install -D -m 644 COPYING "$1/licenses/nghttp2.txt"
}

build_isal() {
  # Only the deflate decoder and the checksums it uses.
  make -f Makefile.unx -j"$jobs" "${isal_options[@]}" units="igzip crc" CC="$CC${arch_defines:+ $arch_defines}" AR="$AR" \
    DEBUG= DEBUG_nasm= lib
  install -D -m 644 bin/isa-l.a "$1/lib/libisal.a"
  install -D -m 644 include/igzip_lib.h "$1/include/isa-l/igzip_lib.h"
  install -m 644 include/crc.h include/types.h "$1/include/isa-l/"
  install -D -m 644 LICENSE "$1/licenses/isa-l.txt"
}

build_cares() {
  # The library alone: curl resolves names with it, reading /etc/hosts and
  # /etc/resolv.conf itself, where the C library's resolver would need the
  # host's NSS modules of its own version.
  cmake_library "$1" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
  install -D -m 644 LICENSE.md "$1/licenses/c-ares.txt"
}

build_idn2() {
  # libidn2's own copy of the parts of libunistring it uses, in place of a
  # libunistring of its own: that one's serial configure was most of the
  # build. No iconv: curl hands over UTF-8 (see build_curl).
  ./configure --host="$triplet" --prefix="$1" --disable-shared --enable-static --disable-doc --disable-nls \
    --disable-rpath --without-libiconv-prefix --without-libunistring-prefix --disable-valgrind-tests \
    ac_cv_libunistring=no CFLAGS="$(c_flags)"
  grep -q '^#define HAVE_LIBUNISTRING 1' config.h && { echo "libidn2 took a libunistring from outside" >&2; return 1; }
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
  local openssl=$openssl_prefix nghttp2=$nghttp2_prefix cares=$cares_prefix idn2=$idn2_prefix
  # Host names reach libidn2 as UTF-8, as on Windows: idn2_lookup_ul would
  # convert from the C library's locale, which a static program reads from
  # another C library's files or finds none of.
  patch -p1 <"$root/packaging/linux/curl-idn2-utf8.patch"
  # A stream reset before END_STREAM fails a body without length, as on Windows.
  patch -p1 <"$root/packaging/linux/curl-http2-reset.patch"
  # No zero-time poll after a read that emptied the socket: the loop's wait
  # comes next.
  patch -p1 <"$root/packaging/linux/curl-drained-socket.patch"
  # As for Windows: only HTTP and HTTPS, OpenSSL reads no configuration, no
  # CA file or directory of curl's own (the tool finds the host's), host
  # names through libidn2. Names resolve through c-ares. No zlib: the tool
  # decodes gzip itself. No .netrc, whose reader would look the user up.
  cmake -S . -B build -G "Unix Makefiles" "${toolchain_options[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$1" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_NTLM=ON -DCURL_USE_LIBSSH2=OFF \
    -DCURL_DISABLE_NETRC=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_LIBIDN2=ON -DCMAKE_LIBRARY_PATH="$idn2/lib" \
    -DENABLE_ARES=ON -DCARES_INCLUDE_DIR="$cares/include" -DCARES_LIBRARY="$cares/lib/libcares.a" \
    -DCURL_USE_OPENSSL=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_INCLUDE_DIR="$openssl/include" \
    -DOPENSSL_CRYPTO_LIBRARY="$openssl/lib/libcrypto.a" -DOPENSSL_SSL_LIBRARY="$openssl/lib/libssl.a" \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$nghttp2/include" -DNGHTTP2_LIBRARY="$nghttp2/lib/libnghttp2.a" \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB -DCARES_STATICLIB -DSPEED_IDN2_UTF8 -I$idn2/include -I$cares/include -ffile-prefix-map=$PWD=. $arch_defines $libc_cflags" \
    -DCMAKE_REQUIRED_LIBRARIES="$cares/lib/libcares.a;-pthread"
  # What curl found, not only that it built: it goes on quietly without any
  # of these.
  local feature
  for feature in HAVE_LIBIDN2 HAVE_IDN2_H USE_ARES USE_NGHTTP2 USE_OPENSSL; do
    grep -q "^#define $feature 1" build/lib/curl_config.h || { echo "curl was configured without $feature" >&2; return 1; }
  done
  ! grep -q '^#define HAVE_LIBZ 1' build/lib/curl_config.h || { echo "curl was configured with zlib" >&2; return 1; }
  cmake --build build -j"$jobs"
  cmake --install build
  local symbols
  symbols=$("$triplet-nm" "$1/lib/libcurl.a" 2>/dev/null)
  grep -q ' U idn2_lookup_u8$' <<<"$symbols" && ! grep -q ' U idn2_lookup_ul$' <<<"$symbols" ||
    { echo "curl does not hand libidn2 UTF-8" >&2; return 1; }
  install -D -m 644 COPYING "$1/licenses/curl.txt"
}

build_curl_inputs() { cat "$root/packaging/linux/curl-http2-reset.patch" "$root/packaging/linux/curl-drained-socket.patch"; }

# The unit tests' own libraries, never linked into speed.
build_zlib() {
  # zlib's file functions take their offsets from its own 64-bit calls,
  # undoing 64-bit file offsets, which 64-bit time needs: without it, since
  # only its decoder is used, which neither stats nor tells the time.
  CHOST=$triplet CFLAGS="$(c_flags | sed 's/ -D_TIME_BITS=64//')" ./configure --static --prefix="$1"
  make -j"$jobs" libz.a
  make install
}

build_gtest() {
  cmake_library "$1" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
}

# Static glibc warns of every function that needs the host's shared NSS
# modules at run time. These two are c-ares's look-ups of a service by name
# and by port: linked in, never called, since curl hands c-ares a numeric
# port and never asks for a name by address. Any other warning of the kind
# fails the build.
allowed_static_warnings=(getservbyname_r getservbyport_r)

# Builds the libraries of architecture $1, then speed with them, and stages
# its tarball.
build_arch() {
  use_arch "$1"
  plan openssl openssl
  plan nghttp2 nghttp2
  plan isal libisal
  plan cares c-ares
  plan idn2 libidn2
  plan curl curl openssl nghttp2 cares idn2
  versions[curl]+=" with the changes in curl-idn2-utf8.patch, curl-http2-reset.patch and curl-drained-socket.patch"
  local libraries=(openssl nghttp2 isal cares idn2 curl) library
  if [ "$with_tests" = 1 ]; then
    plan zlib zlib
    plan gtest googletest
  fi
  for library in "${libraries[@]}"; do
    build_once "$library"
  done
  if [ "$with_tests" = 1 ]; then
    build_once zlib
    build_once gtest
  fi
  mkdir -p "$arch_build"
  {
    for library in "${libraries[@]}"; do
      printf '%s\n' "${versions[$library]}"
    done
    # Linked as the packages ship them.
    printf 'glibc %s (%s, as shipped)\n' "$libc_version" "$libc_package"
    printf 'libstdc++ %s (%s, as shipped)\n' "$(dpkg-query -W -f='${Version}' "$cxx_runtime_package")" \
      "${cxx_runtime_package%:*}"
  } >"$arch_build/library-versions.txt"
  [ "$deps_only" = 0 ] || return 0

  local deps="$curl_prefix;$nghttp2_prefix;$cares_prefix;$openssl_prefix;$idn2_prefix;$isal_prefix"
  local tests=(-DSPEED_BUILD_TESTS=OFF)
  if [ "$with_tests" = 1 ]; then
    tests=(-DSPEED_BUILD_TESTS=ON -DGTest_DIR="$gtest_prefix/lib/cmake/GTest"
      -DZLIB_LIBRARY="$zlib_prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$zlib_prefix/include")
  fi
  # The flags are given at every configure, so that a tree configured before
  # builds with today's. The linker names every file it reads (--trace), for
  # the check of the C library.
  cmake -S "$root" -B "$arch_build" "${toolchain_options[@]}" -DCMAKE_EXE_LINKER_FLAGS="$libc_ldflags -Wl,--trace" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$arch_defines $libc_cflags" -DCMAKE_CXX_FLAGS="$arch_defines $libc_cxxflags" \
    -DSPEED_PORTABLE_DEPS="$deps" -DSPEED_WERROR="${SPEED_WERROR:-OFF}" "${tests[@]}" >"$arch_build/configure.log" ||
    { cat "$arch_build/configure.log" >&2; die "speed does not configure"; }
  # Linked afresh, so that its log holds the linker's warnings and the files
  # it read.
  rm -f "$arch_build/speed"
  build_targets speed speed_documents
  check_binary "$arch_build/speed" "$arch_build/speed.log"
  [ -z "$arch_defines" ] || check_wide_types "${libraries[@]}"
  stage_tarball
  [ "$with_tests" = 0 ] || build_targets speed_unit_tests
}

# Builds the CMake targets named, their output in a log named after the first.
build_targets() {
  local log_file=$arch_build/$1.log
  cmake --build "$arch_build" -j"$jobs" --target "$@" >"$log_file" 2>&1 ||
    { tail -n 40 "$log_file" >&2; die "$1 does not build; the whole log is $log_file"; }
}

# The binary is static, for its architecture, links the C library of
# $libc_package at the build machine's version, names no directory of this
# machine, and drew no warning of static glibc beyond the known ones.
check_binary() {
  local binary=$1 link_log=$2 described warning
  described=$(file -b "$binary")
  case "$described" in
    *"statically linked"*) ;;
    *) die "$binary is not statically linked: $described" ;;
  esac
  case "$described" in
    *"$file_arch"*) ;;
    *) die "$binary is not built for $arch: $described" ;;
  esac
  if [ "$arch" = armhf ]; then
    local header attributes
    header=$("$triplet-readelf" -h "$binary") attributes=$("$triplet-readelf" -A "$binary")
    grep -q 'hard-float ABI' <<<"$header" || die "$binary is not built for hard float"
    grep -q 'Tag_CPU_arch: v7$' <<<"$attributes" || die "$binary is not built for ARMv7"
  fi
  if [ "$arch" = armel ]; then
    "$triplet-readelf" -h "$binary" | grep -q 'soft-float ABI' || die "$binary is not built for soft float"
    # Every file the linker read is built for ARMv5TE or older, but GCC's
    # libatomic: it holds ARMv7 variants that it chooses at run time on a
    # core that has their instructions, and the binary's merged attributes
    # name ARMv7 for them.
    local input
    while read -r input; do
      [ "${input##*/}" != libatomic.a ] || continue
      ! (cd "$arch_build" && "$triplet-readelf" -A "$input") | grep -q 'Tag_CPU_arch: v\([6-9]\|[1-9][0-9]\)' ||
        die "$input, linked into $binary, is built for a later ARM than ARMv5TE"
    done < <(grep -E '^[^ []+\.(o|a)$' "$link_log" | sort -u)
  fi
  check_c_library "$binary" "$link_log"
  if grep -q -a -F -e "$cache" -e "$root" -e "$build" "$binary"; then
    die "$binary names a directory of the build machine"
  fi
  while read -r warning; do
    case " ${allowed_static_warnings[*]} " in
      *" $warning "*) ;;
      *) die "static glibc warns of $warning, which needs the host's shared libraries at run time (see $link_log)" ;;
    esac
  done < <(sed -n "s/.*warning: Using '\([a-z_]*\)' in statically linked.*/\1/p" "$link_log" | sort -u)
}

# On a 32-bit architecture, no library nor the tool calls the C library's
# functions of 32-bit time or file offsets (stat, time, clock_gettime,
# gettimeofday, select, lseek...): its headers name each of them and the
# wide one it stands for when $wide_types_32bit is given, and a call of the
# narrow one shows a part built without those flags, whose time_t, off_t or
# struct stat would differ from its callers'. The wide ones must be called.
check_wide_types() {
  local narrow library objects=() symbol bad=() wide_calls=0
  narrow=$(grep -RhE '^#[[:space:]]*define[[:space:]]+[a-z][a-z0-9_]*[[:space:]]+[a-z_][a-z0-9_]*64[a-z0-9_]*[[:space:]]*$' \
    "$libc_root/usr/include" | awk '$NF != "__int64" && $NF !~ /^__b64/ { print $(NF-1) }' | sort -u)
  grep -qx stat <<<"$narrow" && grep -qx clock_gettime <<<"$narrow" ||
    die "the C library's headers in $libc_root name no 32-bit time function: the check would read nothing"
  for library in "$@"; do
    eval "objects+=(\"\$${library}_prefix\"/lib/*.a)"
  done
  [ "$with_tests" = 0 ] || objects+=("$gtest_prefix"/lib/*.a)
  objects+=("$arch_build/libspeedcore.a")
  mapfile -t -O ${#objects[@]} objects < <(find "$arch_build/CMakeFiles/speed.dir" -name '*.o')
  while read -r symbol; do
    if grep -qx -F "$symbol" <<<"$narrow"; then
      bad+=("$symbol")
    elif [[ "$symbol" == __*time64 || "$symbol" == __clock_gettime64 ]]; then
      wide_calls=1
    fi
  done < <("$triplet-nm" -u "${objects[@]}" 2>/dev/null | awk 'NF == 2 && $1 == "U" { print $2 }' | sort -u)
  [ ${#bad[@]} -eq 0 ] || {
    local each
    for each in "${bad[@]}"; do
      log "calls $each: $("$triplet-nm" -A -u "${objects[@]}" 2>/dev/null | awk -v s="$each" '$NF == s { print $1 }' | sed 's|:.*||' | sort -u | paste -sd' ')"
    done
    die "a library or the tool calls the C library's 32-bit time or file offset functions: ${bad[*]}"
  }
  [ "$wide_calls" = 1 ] || die "no library nor the tool calls a 64-bit time function of the C library"
}

# Every file of a C library package that the linker read (its trace in the
# log) is one of $libc_package, whose version is the build machine's libc6,
# and they include the C library itself and its start file.
check_c_library() {
  local binary=$1 link_log=$2 read_files=() line owner file linked=() version
  mapfile -t read_files < <(grep -E '^/[^ ]+\.(o|a)$' "$link_log" | sort -u | xargs -r realpath)
  [ ${#read_files[@]} -gt 0 ] || die "the link of $binary names no file it read (see $link_log)"
  while read -r line; do
    owner=${line%%: /*} file=${line#*: }
    case "$owner" in
      libc6-dev*) ;;
      *) continue ;;
    esac
    [ "$owner" = "$libc_package" ] || die "$binary links $file of $owner, not the C library of $libc_package"
    linked+=("${file##*/}")
  done < <(dpkg-query -S "${read_files[@]}" 2>/dev/null)
  if [ -n "$libc_private" ]; then
    local unpacked
    unpacked=$(realpath "$libc_root")
    for file in "${read_files[@]}"; do
      [[ "$file" != "$unpacked/"* ]] || linked+=("${file##*/}")
    done
  fi
  for file in libc.a crt1.o; do
    [[ " ${linked[*]} " == *" $file "* ]] || die "$binary links no $file of $libc_package (see $link_log)"
  done
  # The unpacked C library is the one fetched for this build, by its index.
  [ -z "$libc_private" ] || return 0
  version=$(dpkg-query -W -f='${Version}' "$libc_package")
  [ "$version" = "$host_libc_version" ] ||
    die "$binary links the C library of $libc_package $version, not the build machine's $host_libc_version"
}

# The tarball's tree: one directory with the program, its manual page, how to
# use it, every licence it carries, install.sh, and the collector for the
# node exporter in collector/: the units and the manual page as templates
# that install.sh fills in with the paths of its prefix.
stage_tarball() {
  local name=speed-$version-linux-$arch stage=$arch_build/stage library
  rm -rf "$stage"
  mkdir -p "$stage/$name/licenses" "$stage/$name/collector"
  cp "$arch_build/speed" "$arch_build/dist/speed.1" "$root/LICENSE" "$root/packaging/linux/install.sh" "$stage/$name/"
  cp "$root"/packaging/prometheus/{speed-textfile,speed-textfile@.service.in,speed-textfile@.timer,speed-alerts.rules.yml} \
    "$root/docs/fleet.md" "$stage/$name/collector/"
  sed "s/@PROJECT_VERSION@/$version/g" "$root/docs/speed-textfile.8.in" >"$stage/$name/collector/speed-textfile.8.in"
  {
    sed '/^@LIBRARY_VERSIONS@$/,$d' "$root/packaging/linux/README-Linux.txt"
    sed 's/^/  /' "$arch_build/library-versions.txt"
    sed '1,/^@LIBRARY_VERSIONS@$/d' "$root/packaging/linux/README-Linux.txt"
  } >"$stage/$name/README-Linux.txt"
  cp "$arch_build/library-versions.txt" "$stage/$name/licenses/"
  for library in openssl nghttp2 isal cares idn2 curl; do
    eval "cp \"\$${library}_prefix\"/licenses/* \"\$stage/\$name/licenses/\""
  done
  # The C library and GCC's runtime libraries (libgcc, libstdc++) are linked in too.
  cp "${libc_private:+$libc_root}/usr/share/doc/${libc_package%:*}/copyright" "$stage/$name/licenses/glibc.txt"
  cp "/usr/share/doc/${cxx_runtime_package%:*}/copyright" "$stage/$name/licenses/gcc-runtime.txt"
  # Fixed times, modes, owners and order, so that two builds of the same
  # sources give the same tarball.
  find "$stage" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
  chmod 755 "$stage/$name/speed" "$stage/$name/install.sh" "$stage/$name/collector/speed-textfile"
  find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  tar -C "$stage" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -cf - "$name" | gzip -9n >"$build/$name.tar.gz"
  log "built $build/$name.tar.gz"
}

# --- All of them -----------------------------------------------------------------

refresh_source_index
# Every source is fetched and checked once, before the architectures build
# side by side from the cache.
packages=(openssl nghttp2 libisal c-ares libidn2 curl)
[ "$with_tests" = 0 ] || packages+=(zlib googletest)
for package in "${packages[@]}"; do
  read -r package source_version mode <<<"$(chosen_source "$package")"
  download_source "$package" "$source_version" "$mode"
done

mkdir -p "$build"
started=$SECONDS
pids=()
for each in "${archs[@]}"; do
  build_arch "$each" &
  pids+=($!)
done
failed=()
for i in "${!archs[@]}"; do
  wait "${pids[$i]}" || failed+=("${archs[$i]}")
done
[ ${#failed[@]} -eq 0 ] || die "the build for ${failed[*]} failed"
log "libraries inside: $(paste -sd';' "$build/${archs[0]}/library-versions.txt" | sed 's/;/; /g')"
[ "$deps_only" = 0 ] || exit 0

tarballs=()
for each in "${archs[@]}"; do
  tarballs+=("speed-$version-linux-$each.tar.gz")
done
(cd "$build" && sha256sum "${tarballs[@]}" >SHA256SUMS)
log "built ${tarballs[*]} and SHA256SUMS in $build in $((SECONDS - started)) s"
