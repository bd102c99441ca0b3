#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the program and runs it on the bundled example in a scratch
# directory, showing the parameter file before and after.
# Installs what the build needs where it is missing (with apt-get, as root
# or through sudo); `try.sh --missing` only names those packages.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/install_missing.sh"
# shellcheck disable=SC2207
need=($(missing_packages cmake:cmake g++:g++ make:make))
if [ "${1-}" = --missing ]; then
  echo "${need[*]}"
  exit 0
fi
install_packages "${need[@]}"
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
