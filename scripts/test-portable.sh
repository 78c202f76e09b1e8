#!/usr/bin/env bash
# Runs the unit suite, the integration suite and the checks of the static
# builds themselves (tests/portable) against build-portable: the x86_64
# binary natively, the aarch64, armhf and armel ones under qemu-user, which a
# static program needs no sysroot for; armel on the ARMv6 core of the
# Raspberry Pi Zero and 1 (arm1176), which has no ARMv7 instruction and no
# AES instructions. Every run of a binary goes through
# tests/integration/without_libraries.py, where no shared library, NSS or
# gconv module or locale file can be found. Needs root (mount namespaces)
# and the unit tests: scripts/build-portable.sh --tests.
#   scripts/test-portable.sh [ARCH...]
#   JOBS    modules run at a time (default 2)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${SPEED_PORTABLE_BUILD:-$root/build-portable}
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 aarch64 armhf armel)
version=$(sed -n 's/^project(speed VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")

die() { echo "test-portable: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root, for the mount namespaces the binaries run in"
for arch in "${archs[@]}"; do
  for file in "$arch/speed" "$arch/tests/speed_unit_tests" "$arch/library-versions.txt" \
    "speed-$version-linux-$arch.tar.gz"; do
    [ -f "$build/$file" ] || die "no $build/$file; build it with: scripts/build-portable.sh --tests"
  done
done

# One job per architecture and suite: the unit suite, then each module.
jobs_wanted=()
for arch in "${archs[@]}"; do
  jobs_wanted+=("$arch unit")
  for module in "$root"/tests/integration/test_*.py "$root"/tests/portable/test_*.py; do
    jobs_wanted+=("$arch $module")
  done
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/speed-portable-logs-XXXXXX")
trap 'rm -rf "$logs"' EXIT
started=$SECONDS
run_job() {
  local arch=$1 module=$2 launcher="" curl
  case "$arch" in
    aarch64) launcher=qemu-aarch64-static ;;
    armhf) launcher=qemu-arm-static ;;
    armel) launcher="qemu-arm-static -cpu arm1176" ;;
  esac
  # The libcurl inside, for the outcomes that differ by version.
  curl=$(sed -n 's/^curl \([0-9.]*\)-.*/\1/p' "$build/$arch/library-versions.txt")
  export SPEED_BINARY=$build/$arch/speed SPEED_LAUNCHER=$launcher SPEED_WITHOUT_LIBRARIES=1
  export SPEED_LIBCURL_VERSION=$curl SPEED_PORTABLE_TARBALL=$build/speed-$version-linux-$arch.tar.gz
  export SPEED_PORTABLE_VERSIONS=$build/$arch/library-versions.txt
  if [ "$module" = unit ]; then
    # shellcheck disable=SC2086
    timeout 900 /usr/bin/python3 "$root/tests/integration/without_libraries.py" $launcher \
      "$build/$arch/tests/speed_unit_tests" --gtest_brief=1
  else
    cd "$(dirname "$module")" &&
      PYTHONPATH="$root/tests/integration" timeout 900 /usr/bin/python3 -m run_tests "$(basename "$module" .py)"
  fi
}

names=()
for job in "${jobs_wanted[@]}"; do
  read -r arch module <<<"$job"
  name=$arch-$(basename "$module" .py)
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "${JOBS:-2}" ]; do
    wait -n || true
  done
  (
    status=0
    run_job "$arch" "$module" >"$logs/$name.log" 2>&1 || status=$?
    echo "$status" >"$logs/$name.status"
  ) &
done
wait
failed=()
for name in "${names[@]}"; do
  echo "=== $name" >&2
  cat "$logs/$name.log" >&2
  [ "$(cat "$logs/$name.status" 2>/dev/null)" = 0 ] || failed+=("$name")
done
echo "test-portable: finished in $((SECONDS - started)) s" >&2
[ ${#failed[@]} -eq 0 ] || die "failed: ${failed[*]}"
