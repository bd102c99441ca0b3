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
# starts and its time when done; every stage runs even after one fails.
# The last line counts the tests of all stages (a build counts as one):
#   N passed, N failed
# and the exit status is 1 where any failed. TOVRIN_JOBS sets the number
# of parallel jobs (default: every processor).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
. tests/install_missing.sh

# shellcheck disable=SC2207
need=($(missing_packages cmake:cmake make:make g++:g++ clang++:clang \
  python3:python3 dosbox:dosbox mandoc:mandoc lintian:lintian \
  /usr/sbin/mkfs.fat:dosfstools mcopy:mtools nasm:nasm setfacl:acl setfattr:attr /usr/sbin/mkfs.xfs:xfsprogs \
  x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
  "wine:wine wine64" /usr/include/gtest/gtest.h:libgtest-dev))
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" \
  >/dev/null || need+=(libclang-rt-dev)
jobs=${TOVRIN_JOBS:-$(nproc)}
passed=0
failed=0
# Where the tools cannot be installed, the stages still run, and fail where
# a tool is missing; the installation counts as one failed test.
install_packages "${need[@]}" || failed=1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# stage NAME COMMAND...: runs one stage, between its opening line and the
# line with its time.
stage() {
  local name=$1 start=$SECONDS outcome="done"
  shift
  echo "== $name"
  "$@" || outcome=FAILED
  echo "== $name: $outcome in $((SECONDS - start)) s"
}

# build PRESET: configures and builds it; one test.
build() {
  if cmake --preset "$1" && cmake --build --preset "$1" -j"$jobs"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    return 1
  fi
}

# tests PRESET [CTEST ARGUMENTS...]: runs its tests, counted from ctest's
# summary ("N tests failed out of M"); a ctest that ends without one counts
# as one failed test.
tests() {
  local preset=$1 log=$logs/ctest.log status summary failures total
  shift
  ctest --preset "$preset" -j"$jobs" "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  summary=$(sed -n 's/.* \([0-9][0-9]*\) tests* failed out of \([0-9][0-9]*\).*/\1 \2/p' \
    "$log" | tail -n1)
  if [ -n "$summary" ]; then
    read -r failures total <<<"$summary"
    failed=$((failed + failures))
    passed=$((passed + total - failures))
  elif grep -q "No tests were found" "$log"; then
    echo "(no tests of this stage in this build)"
  else
    failed=$((failed + 1))
  fi
  return "$status"
}

# The counts that the sweeps print, picked out of their long log.
sweep_counts() {
  grep -h -B1 "passed, .* failed" build/Testing/Temporary/LastTest.log |
    grep -E "failed calls|crash points"
  return 0
}

stage "build: main (POSIX, DOS, Windows, packages)" build main
stage "unit tests" tests main -L '^unit$'
stage "case tables and generated inputs: POSIX" tests main -L '^posix$'
stage "case tables and generated inputs: DOS (DOSBox)" tests main -L '^dos$'
stage "case tables and generated inputs: Windows (Wine)" tests main -L '^windows$'
stage "fault sweeps" tests main -L '^sweeps$'
sweep_counts
stage "package checks" tests main -L '^packages$'
stage "build: sanitizers" build sanitize
stage "tests under the sanitizers" tests sanitize
stage "build: fuzz target" build fuzz
stage "bounded fuzz run" tests fuzz
stage "build: default build with clang" build clang
stage "unit tests and POSIX cases, clang build" tests clang -L '^(unit|posix)$'

echo "$passed passed, $failed failed"
((failed == 0))
