#!/usr/bin/env python3
"""Runs the program on generated inputs nobody wrote down in advance and
compares every result with the model: arbitrary mixes of CR, LF, Ctrl-Z,
NUL, bytes above 127, long lines, 63 and 64 updates, lines without LF."""
import argparse
import os
import random
import subprocess
import sys
import tempfile

import model

KEYS = [b"ab", b"AB", b"aB", b"cd", b"CD", b"x", b"X", b"\x00a", b"\xe9x",
        b"\xc9x", b"1a", b"1A", b""]
SPICE = [b"\r", b"\n", b"\x00", b"\x1a", b"\xff", b"\x80", b"z", b" "]


def line(rng):
    if rng.random() < 0.1:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 5)))
    body = rng.choice(KEYS)
    length = rng.choice([0, 1, 3, 10, 197, 198, 199, 200, 400])
    body += bytes(rng.choice(b"=value") for _ in range(length))
    if rng.random() < 0.15:
        spot = rng.randrange(len(body) + 1)
        body = body[:spot] + rng.choice(SPICE) + body[spot:]
    return body + rng.choice([b"\r\n", b"\r\n", b"\n", b"\r\r\n", b""])


def text(rng, count):
    data = b"".join(line(rng) for _ in range(count))
    if rng.random() < 0.05:
        data += b"\x1a" + line(rng)
    return data


def update_count(rng):
    return rng.choice([0, 1, 2, 5, 20, 62, 63, 64, 65])


def check(program, rng, root):
    parameter = text(rng, rng.choice([0, 1, 5, 40, 150]))
    updates = text(rng, update_count(rng))
    with open(os.path.join(root, "P.TXT"), "wb") as f:
        f.write(parameter)
    with open(os.path.join(root, "U.TXT"), "wb") as f:
        f.write(updates)
    result = subprocess.run([program, "P.TXT", "U.TXT"], cwd=root,
                            capture_output=True, stdin=subprocess.DEVNULL)
    want = model.updated(parameter, updates)
    with open(os.path.join(root, "P.TXT"), "rb") as f:
        got = f.read()
    workfile = os.path.join(root, model.WORKFILE)
    if isinstance(want, str):
        ok = (result.returncode == 1 and got == parameter and
              result.stdout == model.failure_text(want) and
              not os.path.exists(workfile))
    else:
        ok = (result.returncode == 0 and got == want and not result.stdout
              and not os.path.exists(workfile))
    if os.path.exists(workfile):
        os.unlink(workfile)
    return ok, parameter, updates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=400)
    parser.add_argument("--seed", type=int, default=20261222)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    rng = random.Random(args.seed)
    passed = failed = 0
    with tempfile.TemporaryDirectory() as root:
        for n in range(args.runs):
            ok, parameter, updates = check(program, rng, root)
            if ok:
                passed += 1
            else:
                failed += 1
                print(f"FAIL run {n} (seed {args.seed}): parameter "
                      f"{parameter!r} updates {updates!r}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
