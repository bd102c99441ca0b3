#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the program on generated inputs nobody wrote down in advance and
compares every result with the model: arbitrary mixes of CR, LF, Ctrl-Z,
NUL, bytes above 127, long lines, 63 and 64 updates, lines without LF."""
import argparse
import os
import random
import sys

import casefile
import left_behind
import model
import run_cases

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


def generated_cases(count, seed):
    """Cases made from random inputs, with the model's expected result."""
    rng = random.Random(seed)
    cases = []
    for n in range(count):
        parameter = text(rng, rng.choice([0, 1, 5, 40, 150]))
        updates = text(rng, update_count(rng))
        case = {"name": f"generated {n} (seed {seed})",
                "before": {"P.TXT": parameter.decode("latin-1"),
                           "U.TXT": updates.decode("latin-1")},
                "args": ["P.TXT", "U.TXT"]}
        refused = model.refusal(updates)
        if refused:
            case["fail"] = refused
        else:
            want = model.updated(parameter, updates)
            case["after"] = {"P.TXT": want.decode("latin-1")}
        cases.append(case)
    return cases


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=400)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--wine", help="the program is tovrin.exe: run it "
                        "under this wine")
    parser.add_argument("--wine-prefix", default="wine-prefix",
                        help="made by wine_prefix.py setup")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    cases = generated_cases(args.runs, args.seed)
    return run_cases.run_all(program, cases, args.wine, args.wine_prefix)


if __name__ == "__main__":
    sys.exit(main())
