#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the tests need and this machine lacks, builds everything
# with warnings as errors, and runs every test: the main build (the POSIX
# program, TOVRIN.COM in DOSBox, tovrin.exe under Wine, the fault sweeps,
# the packages), the POSIX tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded fuzz run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v clang++ >/dev/null || need+=(clang)
command -v python3 >/dev/null || need+=(python3)
command -v dosbox >/dev/null || need+=(dosbox)
command -v mandoc >/dev/null || need+=(mandoc)
command -v lintian >/dev/null || need+=(lintian)
[ -x /usr/sbin/mkfs.fat ] || need+=(dosfstools)
command -v mcopy >/dev/null || need+=(mtools)
command -v nasm >/dev/null || need+=(nasm)
command -v setfacl >/dev/null || need+=(acl)
command -v setfattr >/dev/null || need+=(attr)
command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine wine64)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" \
  >/dev/null || need+=(libclang-rt-dev)
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${need[@]}"
fi

jobs=$(nproc)
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all"

echo "== main build"
cmake -S . -B build -DTOVRIN_WERROR=ON -DTOVRIN_ALL_TESTS=ON -DTOVRIN_STATIC=OFF
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
grep -h -B1 "passed, .* failed" build/Testing/Temporary/LastTest.log |
  grep -E "failed calls|crash points" || true

echo "== sanitizer build"
cmake -S . -B build-sanitize -DTOVRIN_WERROR=ON -DTOVRIN_ALL_TESTS=ON \
  -DTOVRIN_DOS=OFF -DTOVRIN_WINDOWS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=$sanitizers -fno-omit-frame-pointer"
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

echo "== bounded fuzz run"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTOVRIN_WERROR=ON \
  -DTOVRIN_TESTS=OFF -DTOVRIN_DOS=OFF -DTOVRIN_WINDOWS=OFF -DTOVRIN_FUZZ=ON -DTOVRIN_FUZZ_SECONDS=60 \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz --output-on-failure
