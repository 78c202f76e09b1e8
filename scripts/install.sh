#!/usr/bin/env bash
# make install and make uninstall.
#
#   scripts/install.sh install   BUILD_DIR PREFIX [DESTDIR]
#   scripts/install.sh uninstall BUILD_DIR PREFIX [DESTDIR]
#
# install runs `cmake --install` and keeps a record of it: where the files
# went (PREFIX and DESTDIR), the files themselves, copied from CMake's
# manifest right after the install, and which directories did not exist
# before, by this install or an earlier one to the same place. PREFIX=/ is
# refused. uninstall removes the files of that record only when given the
# same PREFIX and DESTDIR, and only those under them, never a file that a
# Debian package owns under any of its names, and then the directories the
# installs created, when they are empty. CMake's manifest
# itself is no record of the install: every CPack run in the build tree (make
# package, the packaging tests) rewrites it with the package's files under
# /usr.
set -euo pipefail

die() { echo "$0: $*" >&2; exit 1; }

[ $# -ge 3 ] && [ $# -le 4 ] || die "usage: $0 install|uninstall BUILD_DIR PREFIX [DESTDIR]"
action=$1 build=$2 prefix=$3 destdir=${4:-}
manifest=$build/install_manifest.txt
record=$build/install_record.txt

case "$prefix$destdir" in *$'\n'*) die "PREFIX and DESTDIR may not hold a line break" ;; esac
[[ $prefix == /* ]] || die "PREFIX must be an absolute path, not '$prefix'"
# One spelling for each place, so that /usr/local/ and /usr/local, a relative
# DESTDIR and its absolute form, or DESTDIR=/ and none, compare equal.
# Symbolic links stay.
prefix=$(realpath -m -s -- "$prefix")
[ -z "$destdir" ] || destdir=$(realpath -m -s -- "$destdir")
[ "$destdir" != / ] || destdir=

# The command that repeats this one for another place, for messages.
make_command() {
  local command
  command=$(printf 'make %s BUILD_DIR=%q PREFIX=%q' "$1" "$build" "$2")
  [ -z "$3" ] || command+=$(printf ' DESTDIR=%q' "$3")
  printf '  %s\n' "$command"
}


# The missing ancestors of each file of an install, deepest first.
missing_directories() {
  local file dir
  while IFS= read -r file; do
    dir=$(dirname -- "$destdir$file")
    while [ "$dir" != / ] && [ ! -e "$dir" ]; do
      printf '%s\n' "$dir"
      dir=$(dirname -- "$dir")
    done
  done | sort -u -r
}

# The names under which dpkg may list what stands at a path. dpkg knows a
# file by the name its package gave it and resolves no link: on a merged /usr
# the package's /bin/speed is the file /usr/bin/speed, and an install to
# PREFIX=/ (or through any directory link, DESTDIR's own included) writes
# /usr/lib/speed as /lib/speed. So: the path as given; the path with its
# directory resolved through links (not the file itself, which may be a link
# and is then the file); and that with each link at the top of / (/bin, /sbin,
# /lib, /lib64, /lib32 ...) in place of the directory it points to.
dpkg_names() {
  local path=$1 resolved link target
  resolved=$(realpath -m -- "$(dirname -- "$path")")
  resolved=${resolved%/}/$(basename -- "$path")
  printf '%s\n' "$path" "$resolved"
  for link in /*; do
    [ -L "$link" ] && [ -d "$link" ] || continue
    target=$(realpath -- "$link")
    if [ "$target" != / ] && [[ $resolved == "$target"/* ]]; then
      printf '%s\n' "$link${resolved#"$target"}"
    fi
  done
}

# Those of the given paths that a Debian package owns under any of their
# names, as "path<TAB>package".
owned_by_packages() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  [ $# -gt 0 ] || return 0
  local path name line patterns=()
  local -A paths_of=()
  for path in "$@"; do
    while IFS= read -r name; do
      # dpkg-query reads its arguments as glob patterns.
      [ -n "${paths_of[$name]+set}" ] || patterns+=("$(printf '%s' "$name" | sed 's/[][*?\\]/\\&/g')")
      paths_of[$name]+=$path$'\n'
    done < <(dpkg_names "$path")
  done
  # It exits 1 when some path belongs to no package; its answers, "package[,
  # package...]: path", come all the same. Diversion lines are not ownership.
  { dpkg-query -S -- "${patterns[@]}" 2>/dev/null || true; } | while IFS= read -r line; do
    case "$line" in "diversion by "*) continue ;; *": "*) ;; *) continue ;; esac
    name=${line#*: }
    [ -n "${paths_of[$name]+set}" ] || continue
    while IFS= read -r path; do
      [ -z "$path" ] || printf '%s\t%s\n' "$path" "${line%%: *}"
    done <<<"${paths_of[$name]}"
  done
}

case "$action" in
install)
  # The root as PREFIX puts the files in bin/, lib/ and share/ at the top of
  # the tree: on a merged /usr the first two are links into /usr, where the
  # files then replace what dpkg knows under other names, and share/ is no
  # directory any system reads.
  if [ "$(realpath -m -- "$destdir$prefix")" = "$(realpath -m -- "${destdir:-/}")" ]; then
    echo "$0: PREFIX=$prefix is the top of the tree it installs to, whose bin and lib are links into" >&2
    echo "/usr on most systems and whose share no system reads; nothing installed. The system's own" >&2
    echo "directories are PREFIX=/usr; run instead:" >&2
    make_command install /usr "$destdir" >&2
    exit 1
  fi

  # Which directories this install will create: a first install into an empty
  # staging tree names the files without touching the destination.
  stage=$(mktemp -d "${TMPDIR:-/tmp}/speed-install.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
  created=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | missing_directories)
  # Installing again finds the directories an earlier install here created;
  # they are still the installs' to remove.
  if [ -f "$record" ] && [ "$(sed -n 's/^prefix //p' "$record")" = "$prefix" ] &&
    [ "$(sed -n 's/^destdir //p' "$record")" = "$destdir" ]; then
    created=$({ printf '%s\n' "$created"; sed -n 's/^created //p' "$record"; } | sed '/^$/d' | LC_ALL=C sort -u -r)
  fi
  DESTDIR=$destdir cmake --install "$build" --prefix "$prefix"
  {
    printf 'prefix %s\n' "$prefix"
    printf 'destdir %s\n' "$destdir"
    [ -z "$created" ] || printf '%s\n' "$created" | sed 's/^/created /'
    # The manifest names the files without DESTDIR; its last line has no line feed.
    awk 'length { print "file " $0 }' "$manifest"
  } > "$record"
  ;;
uninstall)
  [ -f "$record" ] || die "nothing to uninstall: $record is missing (no make install from $build)"
  recorded_prefix=$(sed -n 's/^prefix //p' "$record")
  recorded_destdir=$(sed -n 's/^destdir //p' "$record")
  if [ "$recorded_prefix" != "$prefix" ] || [ "$recorded_destdir" != "$destdir" ]; then
    echo "$0: the install from $build went to PREFIX=$recorded_prefix DESTDIR=$recorded_destdir," >&2
    echo "not to PREFIX=$prefix DESTDIR=$destdir; nothing removed. Run instead:" >&2
    printf '  make uninstall BUILD_DIR=%q PREFIX=%q DESTDIR=%q\n' "$build" "$recorded_prefix" "$recorded_destdir" >&2
    exit 1
  fi

  # Every file must lie under PREFIX, spelt plainly (no . or .. that could
  # lead out of it); one that does not makes the record untrustworthy, and
  # nothing is removed.
  files=()
  while IFS= read -r file; do
    if [[ $file != "${prefix%/}"/?* ]] || [ "$(realpath -m -s -- "$file")" != "$file" ]; then
      die "$record names $file, which is not under PREFIX=$prefix; nothing removed"
    fi
    files+=("$destdir$file")
  done < <(sed -n 's/^file //p' "$record")
  [ ${#files[@]} -gt 0 ] || die "$record names no files (written by an older make install?); nothing removed"
  directories=()
  while IFS= read -r dir; do directories+=("$dir"); done < <(sed -n 's/^created //p' "$record")

  declare -A owner=()
  while IFS=$'\t' read -r path package; do owner[$path]=$package; done \
    < <(owned_by_packages "${files[@]}" "${directories[@]}")

  for file in "${files[@]}"; do
    if [ -n "${owner[$file]:-}" ]; then
      echo "kept $file: it belongs to the Debian package ${owner[$file]}" >&2
    elif [ -L "$file" ] || [ -f "$file" ]; then
      rm -f -- "$file"
      echo "removed $file"
    fi
  done
  for dir in "${directories[@]}"; do
    if [ -z "${owner[$dir]:-}" ] && [ -d "$dir" ] && [ ! -L "$dir" ] && rmdir -- "$dir" 2>/dev/null; then
      echo "removed $dir/"
    fi
  done
  rm -f -- "$record"
  ;;
*)
  die "unknown action '$action': install or uninstall"
  ;;
esac
