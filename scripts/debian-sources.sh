# shellcheck shell=bash
# Sourced by the build scripts that build libraries from Debian's source
# packages (build-windows.sh, build-portable.sh): finding each package's
# newest version in the signed source index, fetching and checking its
# files, unpacking it with Debian's patches, and building each library once
# into a cache, keyed by its source version, its recipe, the toolchain and
# the libraries it was built against.
#
# The script that sources it defines log and die, calls use_source_cache
# with its cache directory, and sets:
#   jobs               parallel jobs of a recipe
#   toolchain_id       what identifies the toolchain (compilers and tools
#                      whose versions change what is built)
#   upstream_choices   packages to build from the upstream tarball alone:
#                      "package" or "package=version", space-separated
#   upstream_setting   the variable a user sets for that, for messages
#   backports_choices  packages that may come from the release's backports
# Recipes are functions build_<name>, run in the unpacked source with the
# prefix to install into as $1.

# shellcheck source=signed-index.sh
. "$(dirname "${BASH_SOURCE[0]}")/signed-index.sh"

# The cache: apt/ (a private apt configuration with deb-src lines, so the
# machine's own apt sources stay untouched), downloads/ (per exact source
# version), lib/ (built libraries by key), work/ and logs/.
use_source_cache() {
  cache=$1
  aptdir=$cache/apt
  apt_opts=(
    -o Dir::Etc::SourceList="$aptdir/sources.list"
    -o Dir::Etc::SourceParts="$aptdir/sources.list.d"
    -o Dir::State::Lists="$aptdir/lists"
    -o Dir::Cache="$aptdir/cache"
    -o APT::Sandbox::User=root
    -o Debug::NoLocking=1
  )
  work=$cache/work
  mkdir -p "$cache" "$work" "$cache/lib" "$cache/logs"
}

# --- Source packages through a private apt configuration ---------------------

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
  # The release's backports, from the archive that serves the release, when
  # a package may come from there.
  local codename
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  if [ -n "${backports_choices:-}" ] && [ -n "$codename" ]; then
    local lists=("$aptdir/sources.list") deb822=()
    rm -f "$aptdir/backports.sources"
    for file in "$aptdir/sources.list.d/"*; do
      case "$file" in
        *.list) lists+=("$file") ;;
        *.sources) deb822+=("$file") ;;
      esac
    done
    awk -v release="$codename" '$1 == "deb-src" && $3 == release { $3 = release "-backports"; print }' \
      "${lists[@]}" >"$aptdir/backports.list"
    [ ${#deb822[@]} -eq 0 ] || awk -v release="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
        $0 ~ "(^|\n)Suites:([^\n]* )?" release "( |\n|$)" {
          sub("(^|\n)Suites:[^\n]*", "\nSuites: " release "-backports"); print }' \
      "${deb822[@]}" >"$aptdir/backports.sources"
    mv "$aptdir/backports.list" "$aptdir/sources.list.d/backports.list"
    [ ! -f "$aptdir/backports.sources" ] || mv "$aptdir/backports.sources" "$aptdir/sources.list.d/backports.sources"
  fi
}

refresh_source_index() {
  local stamp=$aptdir/updated sources
  write_source_lines
  sources=$(cat "$aptdir/sources.list" "$aptdir/sources.list.d/"* 2>/dev/null | sha256sum)
  # One index a day is plenty, as long as the sources stay the same; versions
  # only change with the archive.
  if [ -f "$stamp" ] && [ -n "$(find "$stamp" -mmin -1440)" ] && [ "$(cat "$stamp")" = "$sources" ]; then
    return
  fi
  log "reading the source index"
  # A refresh that failed in part is tried again on the next build: only a
  # whole one is good for the day.
  if apt-get "${apt_opts[@]}" -q update >/dev/null; then
    printf '%s\n' "$sources" >"$stamp"
  else
    log "some source indexes failed; going on with the rest"
  fi
}

# The newest version of source package $1 that the index offers, whichever
# suite (release, updates, security) it comes from; from backports only for
# the packages chosen.
newest_version() {
  local newest="" version backports=0 choice choices
  read -ra choices <<<"${backports_choices:-}"
  for choice in "${choices[@]}"; do
    [ "$choice" != "$1" ] || backports=1
  done
  while read -r version; do
    case "$backports:$version" in
      0:*~bpo*) continue ;;
    esac
    if [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; then
      newest=$version
    fi
  done < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  [ -n "$newest" ] || die "no source package $1 in the archive"
  printf '%s\n' "$newest"
}

# The files of source package $1 at version $2 as the signed index lists
# them: "name size sha256 uri" per line.
source_files() {
  index_files "source package $1 $2" "${apt_opts[@]}" source "$1=$2"
}

# Fetches the files of source package $1 at version $2 into
# $cache/downloads/$1_$2: every file the .dsc names ($3 = debian), or the
# upstream tarball alone ($3 = upstream). Every file is checked against the
# index, whether just fetched or already in the cache. Sets downloaded_orig
# to the upstream tarball's name.
download_source() {
  local package=$1 version=$2 mode=$3 download=$cache/downloads/$1_$2
  local files name size sha uri missing=()
  downloaded_orig=""
  files=$(source_files "$package" "$version")
  mkdir -p "$download"
  while read -r name size sha uri; do
    # The upstream build needs the tarball alone; Debian's needs every file
    # the .dsc names, the tarball's signature too.
    case "$mode:$name" in
      upstream:*.orig.tar.*.asc | upstream:*.dsc | upstream:*.debian.tar.*) continue ;;
    esac
    local file=$download/$name
    if [ -e "$file" ] && ! matches "$file" "$size" "$sha"; then
      log "$name in the cache does not match the source index; fetching it again"
      rm -f "$file"
    fi
    if [ ! -e "$file" ]; then
      rm -f "$file.part"
      if ! /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "$uri" "$file.part" "SHA256:$sha" >/dev/null 2>&1; then
        rm -f "$file.part"
        missing+=("$name")
        continue
      fi
      matches "$file.part" "$size" "$sha" || die "$name as fetched does not match the source index"
      mv "$file.part" "$file"
    fi
    case "$name" in
      *.asc) ;;
      *.orig.tar.*) downloaded_orig=$name ;;
    esac
  done <<<"$files"
  if [ ${#missing[@]} -ne 0 ]; then
    case "$mode:${missing[*]}" in
      debian:*.orig.tar.*) die "$package $version: the archive did not deliver ${missing[*]}" ;;
      debian:*)
        die "$package $version: the archive did not deliver ${missing[*]}, Debian's patch set, although" \
          "the signed source index lists it. Building without Debian's patches is a choice: to build the" \
          "upstream tarball of this version alone, set $upstream_setting=$package=$version" ;;
      *) die "$package $version: the archive did not deliver ${missing[*]}" ;;
    esac
  fi
  [ -n "$downloaded_orig" ] || die "$package $version: the source index lists no upstream tarball"
}

# Fetches source package $1 at version $2 (download_source) and unpacks it
# into directory $4 (its messages to log file $5): with Debian's patches
# applied ($3 = debian), or the upstream tarball alone ($3 = upstream).
fetch_source() {
  local package=$1 version=$2 mode=$3 dest=$4 unpack_log=$5 download=$cache/downloads/$1_$2
  download_source "$package" "$version" "$mode"
  rm -rf "$dest"
  if [ "$mode" = debian ]; then
    # dpkg-source checks each file against the checksums in the .dsc, which
    # was itself checked against the index above.
    dpkg-source -x "$download/${package}_${version#*:}.dsc" "$dest" >>"$unpack_log" 2>&1 ||
      die "$package $version does not unpack; see $unpack_log"
  else
    mkdir -p "$dest"
    tar -xf "$download/$downloaded_orig" -C "$dest" --strip-components=1
  fi
}

# --- Libraries ---------------------------------------------------------------

# What identifies how a library is built: its recipe, the toolchain, and
# the files the recipe reads beyond its source, which a function
# <recipe>_inputs prints where it has any (a patch of its own).
recipe_id() {
  { declare -f "$1"; printf '%s\n' "$toolchain_id"; ! declare -F "$1_inputs" >/dev/null || "$1_inputs"; } |
    sha256sum | cut -c1-10
}

# The version of source package $1 to build, and how ("package version
# mode"): the newest the index offers, with Debian's patches unless
# upstream_choices names it.
chosen_source() {
  local package=$1 version mode=debian choice choices
  version=$(newest_version "$package")
  read -ra choices <<<"${upstream_choices:-}"
  for choice in "${choices[@]}"; do
    case "$choice" in
      "$package" | "$package=$version") mode=upstream ;;
    esac
  done
  printf '%s %s %s\n' "$package" "$version" "$mode"
}

# Sets <name>_key and <name>_prefix for source package $2, built by recipe
# function build_<name>, after the libraries named in $3.. it is built against.
# Library keys read "<package>-<version>[-upstream]-<recipe>[+<dependency key>...]".
declare -A versions
plan() {
  local name=$1 package version mode key choice
  choice=$(chosen_source "$2")
  read -r package version mode <<<"$choice"
  shift 2
  # No epoch: a key is a path, and a colon in it would split search paths.
  key=$package-${version#*:}
  if [ "$mode" = upstream ]; then
    # The upstream version: no epoch, no Debian revision.
    local upstream=${version#*:}
    key=$package-${upstream%-*}-upstream
  fi
  key=$key-$(recipe_id "build_$name")
  local dependency
  for dependency in "$@"; do
    key=$key+$(eval "printf %s \"\$${dependency}_key\"")
  done
  eval "${name}_key=\$key ${name}_prefix=\$cache/lib/\$key ${name}_package=\$package ${name}_version=\$version ${name}_mode=\$mode"
  versions[$name]="$package $version$([ "$mode" = debian ] || printf ' (upstream tarball alone, by choice)')"
}

# Builds library $1 as plan() set it up, unless the cache holds it whole: a
# finished build carries a list of its files' checksums, checked before use.
build_once() {
  local name=$1 key prefix package version mode
  eval "key=\$${name}_key prefix=\$${name}_prefix package=\$${name}_package version=\$${name}_version mode=\$${name}_mode"
  if [ -f "$prefix/.sha256sums" ] && (cd "$prefix" && sha256sum --quiet --strict -c .sha256sums >/dev/null 2>&1); then
    return
  fi
  [ ! -d "$prefix" ] || log "$key in the cache is incomplete or altered; building it again"
  local started=$SECONDS build_log=$cache/logs/$key.log src=$work/$key
  log "building $key"
  rm -rf "$prefix"
  : >"$build_log"
  fetch_source "$package" "$version" "$mode" "$src" "$build_log"
  # The libraries' own warnings stay in the log unless the build fails. The
  # recipe runs apart and is waited for, so that its first failing command
  # stops it (a condition would switch that off). A script may prepare each
  # recipe's environment in the source first (prepare_recipe).
  (cd "$src" && { ! declare -F prepare_recipe >/dev/null || prepare_recipe; } && "build_$name" "$prefix") \
    >>"$build_log" 2>&1 &
  if ! wait $!; then
    tail -n 40 "$build_log" >&2
    die "building $key failed; the whole log is $build_log"
  fi
  rm -rf "$src"
  (cd "$prefix" && find . -type f ! -name .sha256sums -print0 | LC_ALL=C sort -z | xargs -0 sha256sum >.sha256sums)
  log "built $key in $((SECONDS - started)) s"
}
