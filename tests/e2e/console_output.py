#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The failure text reaches a console (a terminal in raw mode, so that it
adds nothing of its own) with the same bytes as a redirected file."""
import argparse
import os
import pty
import subprocess
import sys
import tty

import model
import left_behind


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    master, slave = pty.openpty()
    tty.setraw(slave)
    status = subprocess.call([args.program], stdout=slave,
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
    want = model.failure_text("Must have exactly 2 arguments")
    ok = status == 1 and got == want
    if not ok:
        print(f"status {status}, console received {got!r}, expected {want!r}")
    print(f"{int(ok)} passed, {int(not ok)} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
