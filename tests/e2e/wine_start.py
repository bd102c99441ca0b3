#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows tests' runner tells Wine failing to start a process from
the program failing: only the first is started again, and a program that
ends with status 1 and prints nothing is still reported. Wine's failure
is played by a stand-in for wine that fails its first starts with Wine's
own words."""
import os
import stat
import subprocess
import sys
import tempfile

import casefile
import left_behind
import wine_prefix

WINE_WORDS = (b"err:virtual:virtual_alloc_first_teb wine: failed to map the "
              b"shared user data: c0000018\n")
HINT = b"it looks like wine32 is missing, you should install it.\n"

# (name, status, stdout, stderr, taken for Wine's failure)
CLASSIFIED = [
    ("Wine's words alone", 1, b"", WINE_WORDS, True),
    ("with a thread prefix", 1, b"", b"0024:" + WINE_WORDS, True),
    ("silent status 1", 1, b"", b"", False),
    ("the program printed", 1, b"\r\n\r\nTOVRIN error \r\n", WINE_WORDS,
     False),
    ("another status", 5, b"", WINE_WORDS, False),
    ("other words besides", 1, b"", HINT + WINE_WORDS, False),
    ("another err:virtual", 1, b"", b"err:virtual:map_view out of memory\n",
     False),
]

# The stand-in: fails as Wine does while its count of failures lasts,
# then runs the program (a shell command) itself.
STAND_IN = """#!/bin/sh
echo start >> "$0.starts"
count=$(cat "$0.left")
if [ "$count" -gt 0 ]; then
  echo $((count - 1)) > "$0.left"
  printf '%s' "$WINE_WORDS" >&2
  exit 1
fi
exec sh -c "$1"
"""

# (name, failed starts, command, status wanted, starts wanted)
STARTS = [
    ("started again once", 1, "echo ran > out", 0, 2),
    ("started again twice", 2, "echo ran > out", 0, 3),
    ("given up after three", 5, "echo ran > out", 1, 3),
    ("the program's own silent status 1", 0, "echo ran > out; exit 1", 1, 1),
]


def classified():
    problems = []
    for name, status, out, err, want in CLASSIFIED:
        got = wine_prefix.start_failed(status, out, err)
        if got != want:
            problems.append(f"{name}: taken for Wine's failure: {got}, "
                            f"expected {want}")
    return problems


def started(name, failures, command, want_status, want_starts):
    with tempfile.TemporaryDirectory() as root:
        wine = os.path.join(root, "wine")
        with open(wine, "w") as made:
            made.write(STAND_IN)
        os.chmod(wine, stat.S_IRWXU)
        with open(wine + ".left", "w") as left:
            left.write(str(failures))
        env = dict(os.environ, WINE_WORDS=WINE_WORDS.decode())
        done = wine_prefix.run([wine, command], cwd=root, env=env,
                               capture_output=True, timeout=60)
        with open(wine + ".starts") as counted:
            starts = len(counted.readlines())
        problems = []
        if done.returncode != want_status:
            problems.append(f"{name}: status {done.returncode}, "
                            f"expected {want_status}")
        if starts != want_starts:
            problems.append(f"{name}: {starts} starts, expected {want_starts}")
        ran = os.path.exists(os.path.join(root, "out"))
        if ran != (want_starts > failures):
            problems.append(f"{name}: program ran: {ran}")
        return problems


def main():
    left_behind.mark_processes()
    results = [("classified", classified())]
    results += [(case[0], started(*case)) for case in STARTS]
    return casefile.report(results)


if __name__ == "__main__":
    sys.exit(main())
