#!/usr/bin/env bash
# make install and make uninstall.
#
#   scripts/install.sh install   BUILD_DIR PREFIX [DESTDIR]
#   scripts/install.sh uninstall BUILD_DIR PREFIX [DESTDIR]
#
# install runs `cmake --install` and keeps a record of it beside the files
# it installs, in DESTDIR/PREFIX/lib/speed/make-install (record.txt): where
# the files went (PREFIX and DESTDIR), each file with the SHA-256 of what was
# installed, taken from CMake's manifest right after the install, and which
# directories did not exist before. A file that stood at one of the paths
# before, and was not put there by an earlier install recorded there, is
# copied to make-install/saved first: make install overwrites, as
# everywhere, but the uninstall puts it back. Installing again to the same
# place keeps what the earlier installs created and saved. PREFIX=/ is
# refused.
#
# The record and the saved copies live with the installed files, as a
# package manager keeps its state outside the source tree, so that neither
# make clean nor a new build tree can lose the only copy of a file that an
# install replaced. An older make install kept them in BUILD_DIR
# (install_record.txt, install_saved, install_left): uninstall still reads
# such a record, and the next install to its place moves it beside the files.
#
# uninstall undoes that, only when given the same PREFIX and DESTDIR, and only
# under PREFIX: a file that still holds what was installed is removed, or
# replaced by the copy of the file that stood there before; a file that
# changed since is kept (and the copy of what it replaced moves to
# make-install/left, which stays), and so is one that a Debian package owns
# under any of its names; then the directories the installs created go, when
# they are empty.
#
# CMake's manifest itself is no record of the install: every CPack run in the
# build tree (make package, the packaging tests) rewrites it with the
# package's files under /usr.
set -euo pipefail

die() { echo "$0: $*" >&2; exit 1; }

[ $# -ge 3 ] && [ $# -le 4 ] || die "usage: $0 install|uninstall BUILD_DIR PREFIX [DESTDIR]"
action=$1 build=$2 prefix=$3 destdir=${4:-}
manifest=$build/install_manifest.txt
# Where an older make install kept its record and copies.
build_record=$build/install_record.txt
build_saved=$build/install_saved
build_left=$build/install_left

case "$prefix$destdir" in *$'\n'*) die "PREFIX and DESTDIR may not hold a line break" ;; esac
[[ $prefix == /* ]] || die "PREFIX must be an absolute path, not '$prefix'"
# One spelling for each place, so that /usr/local/ and /usr/local, a relative
# DESTDIR and its absolute form, or DESTDIR=/ and none, compare equal.
# Symbolic links stay.
prefix=$(realpath -m -s -- "$prefix")
[ -z "$destdir" ] || destdir=$(realpath -m -s -- "$destdir")
[ "$destdir" != / ] || destdir=

state=$destdir${prefix%/}/lib/speed/make-install
record=$state/record.txt
saved=$state/saved
left=$state/left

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
  done
}

# What stands at a path, without following it when it is a link: the
# SHA-256 of a file's bytes or of a link's target, "other" for anything
# else, nothing when the path is free.
fingerprint() {
  if [ -L "$1" ]; then
    printf 'symlink:%s\n' "$(readlink -- "$1" | sha256sum | cut -c1-64)"
  elif [ -f "$1" ]; then
    printf 'sha256:%s\n' "$(sha256sum <"$1" | cut -c1-64)"
  elif [ -e "$1" ]; then
    echo other
  fi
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

# Reads the record into recorded_prefix, recorded_destdir, created (the
# directories), files (path -> fingerprint, "unknown" in a record of an older
# make install, which kept none) and replaced (the paths whose earlier file
# is in $saved).
recorded_prefix='' recorded_destdir=''
created=()
declare -A files=() replaced=()
file_order=()
read_record() {
  local line entry
  while IFS= read -r line; do
    case "$line" in
    "prefix "*) recorded_prefix=${line#prefix } ;;
    "destdir "*) recorded_destdir=${line#destdir } ;;
    "created "*) created+=("${line#created }") ;;
    "saved "*) replaced[${line#saved }]=1 ;;
    "file /"*)
      entry=${line#file }
      [ -n "${files[$entry]+set}" ] || file_order+=("$entry")
      files[$entry]=unknown
      ;;
    "file "*)
      entry=${line#file * }
      [ -n "${files[$entry]+set}" ] || file_order+=("$entry")
      files[$entry]=${line#file }
      files[$entry]=${files[$entry]%% *}
      ;;
    esac
  done <"$record"
}

# Moves a saved file that can no longer be put back, because its path has
# changed hands since the install, into a directory of its own under $left:
# it is the only copy of what stood there, and no later install may take its
# place in $saved.
left_here=''
leave_copy() {
  local file=$1 target=$2
  if [ -z "$left_here" ]; then
    mkdir -p -- "$left"
    left_here=$(mktemp -d "$left/$(date +%Y%m%d-%H%M%S).XXXXXX")
  fi
  mkdir -p -- "$(dirname -- "$left_here$file")"
  mv -T -- "$saved$file" "$left_here$file"
  echo "left $left_here$file: the file make install replaced at $target" >&2
}

write_record() {
  local file dir
  {
    printf 'prefix %s\n' "$prefix"
    printf 'destdir %s\n' "$destdir"
    for dir in "${created[@]}"; do printf 'created %s\n' "$dir"; done | LC_ALL=C sort -u -r
    for file in "${file_order[@]}"; do
      printf 'file %s %s\n' "${files[$file]}" "$file"
      [ -z "${replaced[$file]:-}" ] || printf 'saved %s\n' "$file"
    done
  } >"$record.new"
  mv -f -- "$record.new" "$record"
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

  # The record an older make install kept in the build tree, of an install
  # to this place, moves beside the files with the copies it names.
  if [ -f "$build_record" ] && [ ! -e "$record" ] && [ ! -e "$saved" ] &&
    [ "$(sed -n 's/^prefix //p' "$build_record")" = "$prefix" ] &&
    [ "$(sed -n 's/^destdir //p' "$build_record")" = "$destdir" ]; then
    mkdir -p -- "$state"
    [ ! -e "$build_saved" ] || mv -T -- "$build_saved" "$saved"
    mv -- "$build_record" "$record"
    echo "moved the record of the earlier make install from $build to $state"
  fi

  if [ -f "$record" ]; then
    read_record
    if [ "$recorded_prefix" != "$prefix" ] || [ "$recorded_destdir" != "$destdir" ]; then
      # The record came here with a copy of the tree it describes. It goes,
      # but the files it saved must not go with it.
      if [ ${#replaced[@]} -gt 0 ]; then
        echo "$0: $record is the record of an install to PREFIX=$recorded_prefix DESTDIR=$recorded_destdir," >&2
        echo "with the files it replaced in $saved, the only copies; nothing installed." >&2
        echo "Move $state elsewhere first." >&2
        exit 1
      fi
      created=() files=() replaced=() file_order=()
    fi
  fi

  # A first install into an empty staging tree names the files and the
  # directories this install will create, without touching the destination.
  stage=$(mktemp -d "${TMPDIR:-/tmp}/speed-install.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
  staged=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort)
  while IFS= read -r dir; do created+=("$dir"); done < <(printf '%s\n' "$staged" | missing_directories)
  mkdir -p -- "$state"

  # Whatever stands at an install path and is not what an earlier install
  # here left there is someone else's: it is kept, to be put back.
  while IFS= read -r file; do
    target=$destdir$file
    current=$(fingerprint "$target")
    case "$current" in "" | other) continue ;; esac
    if [ -n "${files[$file]+set}" ] && { [ "${files[$file]}" = "$current" ] || [ "${files[$file]}" = unknown ]; }; then
      continue
    fi
    # A copy of these same bytes is one that an install stopped before it
    # replaced the file made (perhaps as another user): it is made afresh.
    if [ -e "$saved$file" ] || [ -L "$saved$file" ]; then
      if [ "$(fingerprint "$saved$file")" = "$current" ]; then
        rm -f -- "$saved$file"
      else
        leave_copy "$file" "$target"
      fi
    fi
    mkdir -p -- "$(dirname -- "$saved$file")"
    cp -a -- "$target" "$saved$file"
    replaced[$file]=1
  done <<<"$staged"

  # The record names what is about to be installed before anything is, so
  # that an install stopped half-way (no permission, a full disk) still has
  # a record of what it saved.
  while IFS= read -r file; do
    [ -n "${files[$file]+set}" ] || file_order+=("$file")
    files[$file]=$(fingerprint "$stage$file")
  done <<<"$staged"
  write_record

  DESTDIR=$destdir cmake --install "$build" --prefix "$prefix"
  # The manifest names the files without DESTDIR; its last line has no line feed.
  while IFS= read -r file; do
    [ -n "$file" ] || continue
    [ -n "${files[$file]+set}" ] || file_order+=("$file")
    files[$file]=$(fingerprint "$destdir$file")
  done < <(awk 1 "$manifest")
  # A file of an older install's record that this install did not put in
  # place again has no checksum, and no way to get one.
  kept=()
  for file in "${file_order[@]}"; do
    if [ "${files[$file]}" = unknown ]; then unset 'files[$file]'; else kept+=("$file"); fi
  done
  file_order=("${kept[@]}")
  write_record
  ;;
uninstall)
  if [ ! -f "$record" ] && [ -f "$build_record" ]; then
    # An older make install's record, in the build tree.
    record=$build_record saved=$build_saved left=$build_left
  fi
  [ -f "$record" ] || die "nothing to uninstall at PREFIX=$prefix DESTDIR=$destdir: $record is missing (no make install to that place); nothing removed"
  read_record
  if [ "$recorded_prefix" != "$prefix" ] || [ "$recorded_destdir" != "$destdir" ]; then
    echo "$0: the install that $record records went to PREFIX=$recorded_prefix DESTDIR=$recorded_destdir," >&2
    echo "not to PREFIX=$prefix DESTDIR=$destdir; nothing removed. Run instead:" >&2
    make_command uninstall "$recorded_prefix" "$recorded_destdir" >&2
    exit 1
  fi

  # Every path must lie under PREFIX, spelt plainly (no . or .. that could
  # lead out of it); one that does not makes the record untrustworthy, and
  # nothing is removed.
  [ ${#file_order[@]} -gt 0 ] || die "$record names no files; nothing removed"
  for file in "${file_order[@]}" "${!replaced[@]}"; do
    if [[ $file != "${prefix%/}"/?* ]] || [ "$(realpath -m -s -- "$file")" != "$file" ]; then
      die "$record names $file, which is not under PREFIX=$prefix; nothing removed"
    fi
  done
  for file in "${file_order[@]}"; do
    if [ "${files[$file]}" = unknown ]; then
      echo "$0: $record was written by an older make install, which kept no checksums: whether the" >&2
      echo "files still hold what it installed is unknown; nothing removed. Install again, then uninstall:" >&2
      make_command install "$prefix" "$destdir" >&2
      make_command uninstall "$prefix" "$destdir" >&2
      exit 1
    fi
  done

  declare -A owner=()
  targets=()
  for file in "${file_order[@]}"; do targets+=("$destdir$file"); done
  while IFS=$'\t' read -r path package; do owner[$path]=$package; done \
    < <(owned_by_packages "${targets[@]}" "${created[@]}")

  for file in "${file_order[@]}"; do
    target=$destdir$file
    current=$(fingerprint "$target")
    copy=''
    if [ -n "${replaced[$file]:-}" ] && { [ -e "$saved$file" ] || [ -L "$saved$file" ]; }; then
      copy=$saved$file
    fi
    if [ "$current" != "${files[$file]}" ]; then
      if [ -n "$copy" ] && [ "$(fingerprint "$copy")" = "$current" ]; then
        # An install that stopped before it replaced the file: what stood
        # there still does.
        rm -f -- "$copy"
      else
        # Someone put something of their own there since, or removed it.
        [ -z "$current" ] || echo "kept $target: it changed since make install put it there" >&2
        [ -z "$copy" ] || leave_copy "$file" "$target"
      fi
    elif [ -n "$copy" ]; then
      mv -f -T -- "$copy" "$target"
      echo "restored $target: the file that was there before make install"
    elif [ -n "${replaced[$file]:-}" ]; then
      echo "kept $target: the file it replaced, to be put back from $saved$file, is missing" >&2
    elif [ -n "${owner[$target]:-}" ]; then
      echo "kept $target: it belongs to the Debian package ${owner[$target]}" >&2
    else
      rm -f -- "$target"
      echo "removed $target"
    fi
  done
  # The record goes before the directories it lies in; copies that could
  # not go back stay in $left.
  rm -f -- "$record"
  [ ! -d "$saved" ] || find "$saved" -depth -type d -empty -delete
  rmdir -- "$state" 2>/dev/null || true
  for dir in "${created[@]}"; do
    if [ -z "${owner[$dir]:-}" ] && [ -d "$dir" ] && [ ! -L "$dir" ] && rmdir -- "$dir" 2>/dev/null; then
      echo "removed $dir/"
    fi
  done
  ;;
*)
  die "unknown action '$action': install or uninstall"
  ;;
esac
