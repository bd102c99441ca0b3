#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fault builds of two compilers see the same calls: each runs on the
same files, and their call logs must name the same calls in the same
order. Where a compiler or fortification turns a call into another form
that the fault build does not wrap, the logs differ, and the sweeps and
the numbered pauses would land on other calls than they mean."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import left_behind  # noqa: E402

INPUTS = [
    ("walked example", b"AB first\r\nCD second\r\nEF third\r\n",
     b"cd SECOND\r\nxy new\r\n"),
    ("several host buffers",
     b"".join(b"Q%d=%s\n" % (i % 10, b"w" * (i % 90)) for i in range(3000)),
     b"q1=one\nq2=two\nzz=end\n"),
]


def call_log(faulty, parameter, updates):
    """The calls of one run, with the run's folder named '.'."""
    with tempfile.TemporaryDirectory() as root:
        for name, data in (("P.TXT", parameter), ("U.TXT", updates)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        log = os.path.join(root, "..", os.path.basename(root) + ".calls")
        try:
            result = subprocess.run(
                [faulty, "P.TXT", "U.TXT"], cwd=root, timeout=60,
                env=dict(os.environ, TOVRIN_FAULT_LOG=log),
                stdin=subprocess.DEVNULL, capture_output=True)
            with open(log) as f:
                lines = f.read().splitlines()
        finally:
            if os.path.exists(log):
                os.unlink(log)
        real = os.path.realpath(root)
        # The old file's private name holds the run's process number.
        return result.returncode, [
            re.sub(r"TEMPSYSP\.OLD\.[0-9]+", "TEMPSYSP.OLD",
                   line.replace(real, ".")) for line in lines]


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--faulty", required=True, help="this build's")
    parser.add_argument("--other", required=True,
                        help="the fault build of the other compiler")
    args = parser.parse_args()
    if not os.path.exists(args.other):
        print(f"FAILED: no fault build at {args.other}: build the main "
              f"configuration first")
        print("0 passed, 1 failed")
        return 1
    passed = failed = 0
    for name, parameter, updates in INPUTS:
        mine = call_log(args.faulty, parameter, updates)
        theirs = call_log(args.other, parameter, updates)
        if mine[0] != 0 or theirs[0] != 0:
            print(f"FAIL {name}: status {mine[0]} and {theirs[0]}")
            failed += 1
        elif mine[1] != theirs[1]:
            at = next((n for n, (a, b) in enumerate(zip(mine[1], theirs[1]))
                       if a != b), min(len(mine[1]), len(theirs[1])))
            print(f"FAIL {name}: the logs part at call {at + 1}: "
                  f"{mine[1][at:at + 3]} here, {theirs[1][at:at + 3]} there "
                  f"({len(mine[1])} and {len(theirs[1])} calls)")
            failed += 1
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
