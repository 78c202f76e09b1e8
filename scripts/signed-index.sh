# shellcheck shell=bash
# Sourced by the build scripts that fetch from Debian's archive: what apt's
# signed index says of a file, and whether a file on disk is that file. The
# script that sources it defines die.

# The files that `apt-get ARGS... --print-uris` would fetch, as the signed
# index lists them: "name size sha256 uri" per line. $1 names them in
# messages; the rest are apt-get's arguments. apt leaves out files already in
# the current directory, so it is asked from an empty one.
index_files() {
  local what=$1 scratch lines line
  shift
  scratch=$(mktemp -d)
  lines=$(cd "$scratch" && apt-get "$@" --print-uris -q 2>/dev/null | grep "^'") || true
  rmdir "$scratch"
  [ -n "$lines" ] || die "$what is not in the index"
  while read -r line; do
    [[ "$line" =~ ^\'([^\']+)\'\ ([^ /]+)\ ([0-9]+)\ SHA256:([0-9a-f]{64})$ ]] ||
      die "the index gives no SHA-256 for a file of $what: $line"
    printf '%s %s %s %s\n' "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}" "${BASH_REMATCH[4]}" "${BASH_REMATCH[1]}"
  done <<<"$lines"
}

# Whether file $1 exists with size $2 and SHA-256 $3.
matches() {
  [ -f "$1" ] && [ "$(stat -c %s "$1")" = "$2" ] &&
    printf '%s  %s\n' "$3" "$1" | sha256sum --quiet --strict -c - >/dev/null 2>&1
}
