#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the program and runs it on the bundled example in a scratch
# directory, showing the parameter file before and after.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build-example" -DTOVRIN_TESTS=OFF -DTOVRIN_DOS=OFF -DTOVRIN_WINDOWS=OFF \
  >/dev/null
cmake --build "$top/build-example" --target tovrin -j"$(nproc)" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$top/example/CONFIG.SYS" "$top/example/UPDATE.TXT" "$scratch"
cd "$scratch"

# Each line as it stands, then how it ends: CR LF (the DOS line end) or LF.
show() {
  echo "== $1"
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      *$'\r') printf '  %-40s [CR LF]\n' "${line%$'\r'}" ;;
      *) printf '  %-40s [LF]\n' "$line" ;;
    esac
  done <"$1"
}

show CONFIG.SYS
show UPDATE.TXT
"$top/build-example/tovrin" CONFIG.SYS UPDATE.TXT && status=0 || status=$?
echo "== tovrin CONFIG.SYS UPDATE.TXT: exit status $status"
show CONFIG.SYS
echo "== files left in the directory: $(ls | tr '\n' ' ')"
