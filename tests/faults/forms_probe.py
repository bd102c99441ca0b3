#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fault build's wrappers catch the calls of a build that is fortified
and uses large-file names: each call of the probe is logged as the call
itself, and failing the n-th call makes exactly that call fail."""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import left_behind  # noqa: E402

WANT = ["open {probe}", "open {probe}", "lseek", "fstat", "fstatat {probe}",
        "read"]


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    probe = os.path.abspath(args.probe)
    want = [line.format(probe=probe) for line in WANT]
    problems = []
    with tempfile.TemporaryDirectory() as root:
        log = os.path.join(root, "calls")
        done = subprocess.run([probe], env=dict(os.environ,
                                                TOVRIN_FAULT_LOG=log),
                              timeout=60)
        with open(log) as f:
            logged = f.read().splitlines()
        if done.returncode != 0 or logged != want:
            problems.append(f"status {done.returncode}, calls {logged}, "
                            f"not {want}")
        for n in range(1, len(want) + 1):
            done = subprocess.run([probe], env=dict(os.environ,
                                                    TOVRIN_FAULT=f"fail:{n}"),
                                  timeout=60)
            if done.returncode != n:
                problems.append(f"fail:{n} ({want[n - 1]}): status "
                                f"{done.returncode}, not {n}")
    for problem in problems:
        print(f"FAIL {problem}")
    print(f"{int(not problems)} passed, {int(bool(problems))} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
