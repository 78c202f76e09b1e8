#!/usr/bin/env bash
# Drives the bash completion for speed the way bash does on <Tab>: fills
# COMP_WORDS and COMP_CWORD, calls the function that `complete` registered,
# and compares COMPREPLY.
#
# Usage: completion_test.sh <completion file>
set -u
# shellcheck source=/dev/null
source "$1"

failures=0

registered=$(complete -p speed 2>&1)
if [[ $registered != "complete -F _speed speed" ]]; then
    echo "FAIL: complete -p speed: got [$registered]"
    failures=$((failures + 1))
fi

all='-size -url -help --size --url --help'
# expected completions | the words on the line, the last one being completed.
# bash splits "-size=1" at the "=" into "-size", "=" and "1".
cases=(
    "$all|speed ''"
    "$all|speed -"
    "--size --url --help|speed --"
    "-size|speed -s"
    "--url|speed --u"
    "--help|speed --he"
    "|speed -x"
    "10 100|speed -size ''"
    "10 100|speed --size 1"
    "100|speed -size 100"
    "|speed -size 5"
    "10 100|speed -size ="
    "10 100|speed --size = 1"
    "|speed -url ''"
    "|speed --url = ''"
    "|speed -help ="
    "$all|speed -size 100 ''"
    "-url|speed -size = 10 -help -size 100 -u"
    "--url|speed -url x --u"
    "|speed -- ''"
    "|speed - ''"
    "|speed x ''"
    "|speed -size 10 x -"
)

for entry in "${cases[@]}"; do
    expected=${entry%%|*}
    eval "COMP_WORDS=(${entry#*|})"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _speed
    got="${COMPREPLY[*]}"
    if [[ $got != "$expected" ]]; then
        echo "FAIL: ${entry#*|}: expected [$expected], got [$got]"
        failures=$((failures + 1))
    fi
done

if ((failures > 0)); then
    echo "$failures completion cases failed"
    exit 1
fi
echo "${#cases[@]} completion cases passed"
