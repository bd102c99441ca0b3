#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Wine prefix that every Windows test shares, and its one wineserver:
`setup` makes the prefix (Wine's first start there takes most of a minute
and about 700 MB) and starts a server that stays until `cleanup` stops it
and removes the prefix. The build runs the two as the set-up and clean-up
of a CTest fixture, so that tests running side by side share the server
and none stops it under another."""
import argparse
import os
import shutil
import subprocess
import sys

import left_behind


# Debian's Wine has no preloader to keep the low address space free before
# Wine sets a process up: now and then (about one start in a few thousand,
# more often on a busy machine) the fixed address of the shared user data
# is taken, and Wine ends the new process with status 1 before it has
# loaded anything of the program, saying so only on its err:virtual
# channel, which the tests' Wine therefore keeps.
WINE_DEBUG = "-all,err+virtual"
START_FAILURE = b"failed to map the shared user data"
START_TRIES = 3


def wine_environment(prefix):
    return dict(os.environ, WINEPREFIX=os.path.abspath(prefix),
                WINEDEBUG=WINE_DEBUG, WINEDLLOVERRIDES="mscoree,mshtml=")


def start_failed(returncode, stdout, stderr):
    """Whether Wine ended the process before the program ran: status 1,
    nothing printed, and nothing on standard error but Wine's own words
    for that."""
    lines = (stderr or b"").splitlines()
    if returncode != 1 or stdout or not lines:
        return False
    if not all(b"err:virtual:" in line for line in lines):
        return False
    return any(START_FAILURE in line for line in lines)


def run(command, **options):
    """subprocess.run of a program under Wine (output captured), started
    again where Wine failed to start it, which left nothing changed; a
    start that keeps failing is returned as it ended."""
    for attempt in range(START_TRIES):
        done = subprocess.run(command, **options)
        if not start_failed(done.returncode, done.stdout, done.stderr):
            return done
        print(f"note: Wine failed to start {command[1:2]} "
              f"(start {attempt + 1} of {START_TRIES}): "
              f"{done.stderr.decode(errors='replace').strip()}")
    return done


def wineserver(wine):
    return shutil.which("wineserver") or os.path.join(
        os.path.dirname(os.path.realpath(wine)), "wineserver")


def setup(args, env):
    os.makedirs(args.prefix, exist_ok=True)
    # The server first, kept until the clean-up; the first run makes the
    # prefix and starts Wine's services. Neither may hold on to the pipe of
    # the set-up's output: CTest would wait for it to close.
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    subprocess.run([wineserver(args.wine), "-p"], check=True, **quiet, timeout=300)
    subprocess.run([args.wine, args.program], timeout=600, **quiet)
    if not os.path.isdir(os.path.join(args.prefix, "drive_c")):
        print(f"FAIL wine made no prefix in {args.prefix}")
        return 1
    return 0


def cleanup(args, env):
    subprocess.run([wineserver(args.wine), "-k"], env=env, check=False, timeout=300)
    subprocess.run([wineserver(args.wine), "-w"], env=env, check=False, timeout=300)
    shutil.rmtree(args.prefix, ignore_errors=True)
    if os.path.exists(args.prefix):
        print(f"FAIL could not remove {args.prefix}")
        return 1
    return 0


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("step", choices=["setup", "cleanup"])
    parser.add_argument("--wine", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--program",
                        help="tovrin.exe, run once to make the prefix")
    args = parser.parse_args()
    if args.step == "setup" and not args.program:
        parser.error("setup needs --program")
    env = wine_environment(args.prefix)
    step = setup if args.step == "setup" else cleanup
    return step(args, env)


if __name__ == "__main__":
    sys.exit(main())
