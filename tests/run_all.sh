#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the tests need and this machine lacks, builds every
# configuration of CMakePresets.json with warnings as errors, and runs every
# test, stage by stage: the main build (the POSIX program, TOVRIN.COM,
# tovrin.exe and the packages), its unit tests, the case tables and
# generated inputs on each host (POSIX, TOVRIN.COM in DOSBox, tovrin.exe
# under Wine), the fault sweeps and the package checks; the POSIX tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer; a bounded
# fuzz run; the default build with clang. Each stage prints a line as it
# starts and one with its outcome and time when done; every stage runs
# even after one fails.
#
# Where a tool the stages use is missing and cannot be installed, it names
# what is missing and stops with status 1 before any stage. A build that
# fails counts as one failed test and its tests as one more, each with a
# line that says so; so does a stage that finds no tests where its
# configuration has some. A stage this host cannot run at all (the x86
# programs on another processor) says so and counts as skipped. The last
# line counts the tests of all stages (a build counts as one):
#   N passed, N failed, N skipped
# and the exit status is 1 where any failed. TOVRIN_JOBS sets the number
# of parallel jobs (default: every processor). Any user may run it: only
# installing needs root or sudo, and the tests and cases that need root
# skip themselves without it, listed under their stage with the reason.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
. tests/install_missing.sh
# The tests run the system's tools by name, and a user's PATH on Debian
# lacks the folders of losetup, mkfs.fat and the like.
for folder in /usr/local/sbin /usr/sbin /sbin; do
  case :$PATH: in
    *:$folder:*) ;;
    *) PATH=$PATH:$folder ;;
  esac
done
export PATH

# TOVRIN.COM is built by the machine's own g++ for the 8086 family, and
# tovrin.exe runs under Wine: both only on an x86-64 host.
arch=$(uname -m)
x86_host=true
[ "$arch" = x86_64 ] || x86_host=false

# Every command the stages run that a bare Debian may lack, with its
# package.
tools=(cmake:cmake make:make g++:g++ clang++:clang python3:python3
  git:git strace:strace mandoc:mandoc lintian:lintian
  setfacl:acl getfacl:acl setfattr:attr getfattr:attr
  /usr/sbin/mkfs.xfs:xfsprogs mount:mount umount:mount losetup:mount
  setpriv:util-linux dpkg-deb:dpkg /usr/include/gtest/gtest.h:libgtest-dev
  bindfs:bindfs /usr/sbin/mount.exfat-fuse:exfat-fuse
  /usr/sbin/mkfs.exfat:exfatprogs fusefat:fusefat)
if $x86_host; then
  tools+=(dosbox:dosbox nasm:nasm /usr/sbin/mkfs.fat:dosfstools
    /usr/sbin/fsck.fat:dosfstools mcopy:mtools mdir:mtools mattrib:mtools
    x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
    x86_64-w64-mingw32-objdump:binutils-mingw-w64-x86-64
    "wine:wine wine64")
fi
# missing: the packages still wanted, libFuzzer's runtime included.
missing() {
  missing_packages "${tools[@]}"
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" \
    >/dev/null || echo libclang-rt-dev
}
# shellcheck disable=SC2207
need=($(missing))
if ((${#need[@]})); then
  if ! install_packages "${need[@]}"; then
    echo "tovrin: the tests cannot run without: ${need[*]}" >&2
    exit 1
  fi
  # shellcheck disable=SC2207
  need=($(missing))
  if ((${#need[@]})); then
    echo "tovrin: still missing after apt-get: ${need[*]}" >&2
    exit 1
  fi
fi

jobs=${TOVRIN_JOBS:-$(nproc)}
passed=0
failed=0
skipped=0
declare -A built
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# stage NAME COMMAND...: runs one stage, between its opening line and the
# line with its outcome and time. The command sets why_failed where it can
# say more than FAILED.
why_failed=""
stage() {
  local name=$1 start=$SECONDS outcome="done"
  shift
  echo "== $name"
  why_failed=""
  "$@" || outcome=FAILED
  echo "== $name: $outcome in $((SECONDS - start)) s${why_failed:+: $why_failed}"
}

# skip_stage NAME WHY: a stage this host cannot run, counted as skipped.
skip_stage() {
  echo "== $1: skipped: $2"
  skipped=$((skipped + 1))
}

# build PRESET [CMAKE ARGUMENTS...]: configures and builds it; one test.
build() {
  local preset=$1
  shift
  built[$preset]=false
  if ! cmake --preset "$preset" "$@"; then
    why_failed="the configuration of $preset did not complete"
  elif ! cmake --build --preset "$preset" -j"$jobs"; then
    why_failed="the build of $preset did not complete"
  else
    built[$preset]=true
    passed=$((passed + 1))
    return 0
  fi
  failed=$((failed + 1))
  return 1
}

# tests PRESET [CTEST ARGUMENTS...]: runs its tests, counted from ctest's
# summary ("N tests failed out of M", the skipped ones among the M named
# after "The following tests did not run"). A build that failed, no tests
# found, or a ctest that ends without its summary counts as one failed
# test.
tests() {
  local preset=$1 log=$logs/ctest.log status summary failures total
  local skips disabled
  shift
  if [ "${built[$preset]-}" != true ]; then
    why_failed="not run, as the build of $preset failed"
    failed=$((failed + 1))
    return 1
  fi
  ctest --preset "$preset" -j"$jobs" "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  summary=$(sed -n 's/.* \([0-9][0-9]*\) tests* failed out of \([0-9][0-9]*\).*/\1 \2/p' \
    "$log" | tail -n1)
  if [ -n "$summary" ]; then
    read -r failures total <<<"$summary"
    skips=$(grep -c '^[[:space:]]*[0-9][0-9]* - .* (Skipped)$' "$log")
    disabled=$(grep -c '^[[:space:]]*[0-9][0-9]* - .* (Disabled)$' "$log")
    failed=$((failed + failures))
    passed=$((passed + total - failures - skips))
    skipped=$((skipped + skips + disabled))
    skip_reasons "$preset"
    return "$status"
  fi
  if grep -q "No tests were found" "$log"; then
    why_failed="no tests found, where the configuration of $preset has some"
  else
    why_failed="ctest ended (status $status) without its summary"
  fi
  failed=$((failed + 1))
  return 1
}

# skip_reasons PRESET: what was skipped in the stage's tests, and why: a
# test that skipped itself ("skipped: WHY") and a case a test left out
# ("SKIP CASE: WHY"), each with the test's name, from ctest's full log.
skip_reasons() {
  local log=build-$1/Testing/Temporary/LastTest.log
  [ "$1" = main ] && log=build/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
       /^(skipped: |SKIP )/ && !seen[test $0]++ { print "   skipped in " test ": " $0 }' "$log"
}

# The counts that the sweeps print, with the file system they ran on,
# picked out of their long log.
sweep_counts() {
  grep -h "^on .*: .* failed calls" build/Testing/Temporary/LastTest.log
  return 0
}

if $x86_host; then
  stage "build: main (POSIX, DOS, Windows, packages)" build main
else
  stage "build: main (POSIX and packages)" build main \
    -DTOVRIN_DOS=OFF -DTOVRIN_WINDOWS=OFF
fi
stage "unit tests" tests main -L '^unit$'
stage "case tables and generated inputs: POSIX" tests main -L '^posix$'
if $x86_host; then
  stage "case tables and generated inputs: DOS (DOSBox)" tests main -L '^dos$'
  stage "case tables and generated inputs: Windows (Wine)" \
    tests main -L '^windows$'
else
  skip_stage "case tables and generated inputs: DOS (DOSBox)" \
    "TOVRIN.COM is built by an x86 g++, and this host is $arch"
  skip_stage "case tables and generated inputs: Windows (Wine)" \
    "Wine runs tovrin.exe on an x86 host only, and this one is $arch"
fi
stage "fault sweeps" tests main -L '^sweeps$'
sweep_counts
stage "package checks" tests main -L '^packages$'
stage "build: sanitizers" build sanitize
stage "tests under the sanitizers" tests sanitize
stage "build: fuzz target" build fuzz
stage "bounded fuzz run" tests fuzz
stage "build: default build with clang" build clang
stage "unit tests and POSIX cases, clang build" tests clang -L '^(unit|posix)$'

echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
