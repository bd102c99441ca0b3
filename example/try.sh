#!/usr/bin/env bash
# Builds the program and runs it on the bundled example in a scratch
# directory, showing the parameter file before and after.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build-example" -DTOVRIN_TESTS=OFF >/dev/null
cmake --build "$top/build-example" --target tovrin -j"$(nproc)" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$top/example/CONFIG.SYS" "$top/example/UPDATE.TXT" "$scratch"
cd "$scratch"
echo "== CONFIG.SYS before"; cat -A CONFIG.SYS
echo "== UPDATE.TXT"; cat -A UPDATE.TXT
"$top/build-example/tovrin" CONFIG.SYS UPDATE.TXT && status=0 || status=$?
echo "== tovrin CONFIG.SYS UPDATE.TXT: status $status"
echo "== CONFIG.SYS after"; cat -A CONFIG.SYS
echo "== files left: $(ls)"
