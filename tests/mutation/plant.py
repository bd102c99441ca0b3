#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Plants faults in the program, one at a time, and sees whether the POSIX
tests catch them: a measure of the tests, not one of them (the test
command does not run it).

Each fault is one small change of one line of the core (run/, updates/,
report/, textfile/) or the POSIX backend: a comparison flipped, && and ||
swapped, a negation dropped, a constant off by one, true and false
swapped, or a call deleted. The seed picks them, taking the six kinds in
turn. Each mutant is a copy of the tree with its own build folder, built
and tested there (the unit, posix and sweeps labels) within a time limit;
a mutant is killed when a test fails, or times out, and survives when all
pass. One that does not build is left out of the score.

    python3 tests/mutation/plant.py --seed 23 [--count 40] [--jobs 3]
        [--work DIR] [--only 4,17] [--list]
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PLACES = ("run/", "updates/", "report/", "textfile/", "platform/posix/")
BUILD_LIMIT = 900  # seconds, for configuring and building one mutant
TEST_LIMIT = 1200  # seconds, for all of one mutant's tests

COMPARISONS = {"==": "!=", "!=": "==", "<": ">=", ">=": "<", ">": "<=",
               "<=": ">"}


def flipped_comparisons(line):
    for m in re.finditer(r"(?<=\s)(==|!=|<=|>=|<|>)(?=\s)", line):
        yield m.start(), m.end(), COMPARISONS[m.group(1)]


def swapped_logic(line):
    for m in re.finditer(r"(?<=\s)(&&|\|\|)(?=\s)", line):
        yield m.start(), m.end(), "||" if m.group(1) == "&&" else "&&"


def dropped_negations(line):
    for m in re.finditer(r"(?<=[\s(])!(?=[\w(])", line):
        yield m.start(), m.end(), ""


def constants_off_by_one(line):
    for m in re.finditer(r"(?<![\w.])(\d+)(?![\w.'])", line):
        value = int(m.group(1))
        yield m.start(), m.end(), str(value + 1)
        if value > 0:
            yield m.start(), m.end(), str(value - 1)


def swapped_booleans(line):
    for m in re.finditer(r"\b(true|false)\b", line):
        yield m.start(), m.end(), "false" if m.group(1) == "true" else "true"


def deleted_calls(line):
    # A statement of one line that is a call and nothing else.
    m = re.fullmatch(r"(\s*)((?:[\w:]+(?:\.|->))*[\w:]+\(.*\);)\s*", line)
    if m and not re.match(r"(return|if|while|for|switch|case|delete)\b",
                          m.group(2)) and m.group(2).count("(") == \
            m.group(2).count(")"):
        yield m.start(2), m.end(2), ";"


KINDS = (("flipped comparison", flipped_comparisons),
         ("swapped logical operator", swapped_logic),
         ("dropped negation", dropped_negations),
         ("constant off by one", constants_off_by_one),
         ("swapped boolean", swapped_booleans),
         ("deleted call", deleted_calls))


def source_files():
    listed = subprocess.run(["git", "-C", TOP, "ls-files"], check=True,
                            capture_output=True, text=True,
                            timeout=60).stdout.split()
    return [f for f in listed if f.endswith((".cpp", ".h")) and
            f.startswith(PLACES)]


def is_code(line):
    stripped = line.strip()
    return stripped and not stripped.startswith(("//", "#", "*", "/*")) and \
        "static_assert" not in line


def candidates():
    """Every mutation of each kind: (kind, file, line number, old, new)."""
    found = {kind: [] for kind, _ in KINDS}
    for path in source_files():
        with open(os.path.join(TOP, path)) as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines, 1):
            if not is_code(line):
                continue
            code = line.split("//", 1)[0]
            for kind, find in KINDS:
                for start, end, new in find(code):
                    if '"' in code[:start] and code[:start].count('"') % 2:
                        continue  # inside a string
                    mutated = line[:start] + new + line[end:]
                    found[kind].append((kind, path, number, line, mutated))
    return found


def pick(seed, count):
    found = candidates()
    chooser = random.Random(seed)
    for kind in found:
        chooser.shuffle(found[kind])
    kinds = [kind for kind, _ in KINDS if found[kind]]
    chosen = []
    while len(chosen) < count and any(found[k] for k in kinds):
        kind = kinds[len(chosen) % len(kinds)]
        if found[kind]:
            chosen.append(found[kind].pop())
        else:
            kinds.remove(kind)
    return chosen


def copy_tree(into):
    # The tree as it is, new files not yet committed included.
    listed = subprocess.run(["git", "-C", TOP, "ls-files", "--cached",
                             "--others", "--exclude-standard"], check=True,
                            capture_output=True, text=True, timeout=60)
    for path in listed.stdout.split("\n"):
        if path and os.path.exists(os.path.join(TOP, path)):
            os.makedirs(os.path.dirname(os.path.join(into, path)) or into,
                        exist_ok=True)
            shutil.copy2(os.path.join(TOP, path), os.path.join(into, path))


def failed_tests(log):
    names = re.findall(r"^\s*\d+ - (\S+) \((?:Failed|Timeout|SEGFAULT|"
                       r"Subprocess aborted|Child aborted|Exception)",
                       log, re.M)
    return sorted(set(names))


def try_mutant(number, mutant, work, build_jobs, keep):
    kind, path, line_number, old, new = mutant
    here = os.path.join(work, f"m{number:02d}")
    source, build = os.path.join(here, "src"), os.path.join(here, "build")
    shutil.rmtree(here, ignore_errors=True)
    copy_tree(source)
    target = os.path.join(source, path)
    with open(target) as f:
        lines = f.read().split("\n")
    assert lines[line_number - 1] == old
    lines[line_number - 1] = new
    with open(target, "w") as f:
        f.write("\n".join(lines))
    started = time.monotonic()
    try:
        made = subprocess.run(
            ["cmake", "-S", source, "-B", build, "-DTOVRIN_DOS=OFF",
             "-DTOVRIN_WINDOWS=OFF", "-DTOVRIN_WERROR=OFF"],
            capture_output=True, text=True, timeout=BUILD_LIMIT)
        if made.returncode == 0:
            made = subprocess.run(
                ["cmake", "--build", build, f"-j{build_jobs}"],
                capture_output=True, text=True, timeout=BUILD_LIMIT)
    except subprocess.TimeoutExpired:
        made = None
    if made is None or made.returncode != 0:
        outcome, detail = "did not build", ""
    else:
        try:
            tested = subprocess.run(
                ["ctest", "--test-dir", build, "-L", "^(unit|posix|sweeps)$",
                 "-j2", "--output-on-failure"],
                capture_output=True, text=True, timeout=TEST_LIMIT)
            log = tested.stdout + tested.stderr
            if tested.returncode == 0:
                outcome, detail = "survived", ""
            else:
                outcome = "killed"
                detail = ", ".join(failed_tests(log)) or "ctest failed"
            with open(os.path.join(here, "ctest.log"), "w") as f:
                f.write(log)
        except subprocess.TimeoutExpired:
            outcome, detail = "killed", f"no end within {TEST_LIMIT} s"
    if not keep:
        shutil.rmtree(build, ignore_errors=True)
        shutil.rmtree(source, ignore_errors=True)
    took = time.monotonic() - started
    return outcome, detail, took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--count", type=int, default=40)
    parser.add_argument("--jobs", type=int, default=3,
                        help="mutants built and tested at once")
    parser.add_argument("--build-jobs", type=int, default=2)
    parser.add_argument("--work", help="folder for the mutants' trees")
    parser.add_argument("--only", help="numbers of the mutants to try")
    parser.add_argument("--list", action="store_true",
                        help="name the mutants only")
    parser.add_argument("--keep", action="store_true",
                        help="keep each mutant's tree and build")
    args = parser.parse_args()
    mutants = pick(args.seed, args.count)
    numbered = list(enumerate(mutants, 1))
    if args.only:
        wanted = {int(n) for n in args.only.split(",")}
        numbered = [(n, m) for n, m in numbered if n in wanted]
    for n, (kind, path, line, old, new) in numbered:
        print(f"m{n:02d} {path}:{line} {kind}\n    - {old.strip()}\n"
              f"    + {new.strip()}", flush=True)
    if args.list:
        return 0
    work = args.work or tempfile.mkdtemp(prefix=f"tovrin-mutants-{args.seed}-")
    os.makedirs(work, exist_ok=True)
    tally = {"killed": 0, "survived": 0, "did not build": 0}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(try_mutant, n, m, work, args.build_jobs,
                               args.keep): (n, m) for n, m in numbered}
        for future in concurrent.futures.as_completed(futures):
            n, (kind, path, line, _, _) = futures[future]
            outcome, detail, took = future.result()
            tally[outcome] += 1
            print(f"m{n:02d} {outcome} {path}:{line} {kind}"
                  f"{' (' + detail + ')' if detail else ''} in {took:.0f} s",
                  flush=True)
    print(f"seed {args.seed}: {tally['killed']} killed, {tally['survived']} "
          f"survived, {tally['did not build']} did not build")
    return 0


if __name__ == "__main__":
    sys.exit(main())
