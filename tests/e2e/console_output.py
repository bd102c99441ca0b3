#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The failure text reaches a console (a terminal in raw mode, so that it
adds nothing of its own) with the same bytes as a redirected file; and
updates typed at a terminal end at its end-of-file key: once the last
line (without its LF) and then the end are typed, the run reads no more
and ends."""
import argparse
import os
import pty
import subprocess
import sys
import tempfile
import tty

import model
import left_behind


def failure_on_a_console(program):
    """What is wrong with the failure text on a terminal."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    status = subprocess.call([program], stdout=slave,
                             stdin=subprocess.DEVNULL, timeout=60)
    os.close(slave)
    got = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal is gone once everything is read
            break
        if not chunk:
            break
        got += chunk
    os.close(master)
    want = model.failure_text("Must have exactly 2 arguments")
    if status == 1 and got == want:
        return []
    return [f"status {status}, console received {got!r}, expected {want!r}"]


def updates_typed_at_a_terminal(program):
    """What is wrong with a run whose updates are typed: a last line
    without its LF, the end-of-file key to hand it over, the key again
    for the end."""
    parameter, typed = b"AB=1\r\nCD=2\r\n", b"cd=3"
    master, slave = pty.openpty()  # as a terminal is: line by line
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "P.TXT"), "wb") as f:
            f.write(parameter)
        run = subprocess.Popen([program, "P.TXT", "/dev/stdin"], cwd=root,
                               stdin=slave, stdout=subprocess.PIPE)
        os.close(slave)
        os.write(master, typed + b"\x04\x04")
        try:
            out, _ = run.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate(timeout=60)
            return ["updates typed at a terminal: the run was still reading "
                    "10 s after the end-of-file key"]
        finally:
            os.close(master)
        with open(os.path.join(root, "P.TXT"), "rb") as f:
            got = f.read()
    want = model.updated(parameter, typed)
    if run.returncode != 0 or out or got != want:
        return [f"updates typed at a terminal: status {run.returncode}, "
                f"output {out!r}, parameter file {got!r}, not {want!r}"]
    return []


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    passed = failed = 0
    for check in (failure_on_a_console, updates_typed_at_a_terminal):
        problems = check(program)
        for problem in problems:
            print(problem)
        passed += not problems
        failed += bool(problems)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
