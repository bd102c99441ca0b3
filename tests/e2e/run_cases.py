#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every end-to-end case against the POSIX program, each in a fresh
temporary directory, and compares the files, standard output and status.

Besides the keys every host reads, a case may set up, on POSIX only:
`links` (name to target), `hardlinks` (name to an existing file), `fifos`,
`devices` (character devices like /dev/null, made with mknod), `modes`
(name to octal permission bits), `owners` (name to [uid, gid]), `umask`,
`stdin` (the program's standard input), `fsize_limit`; and expect
`want_modes` and `want_owners` of the files after the run. A case that
needs root (mknod, chown) says `root: true` and is skipped otherwise."""
import argparse
import os
import resource
import signal
import stat
import subprocess
import sys
import tempfile

import casefile
import left_behind
import wine_prefix


def set_up(root, case):
    casefile.make_files(root, case)
    for name, target in case.get("links", {}).items():
        os.symlink(target, os.path.join(root, name))
    for name in case.get("fifos", []):
        os.mkfifo(os.path.join(root, name))
    for name in case.get("devices", []):
        os.mknod(os.path.join(root, name), 0o666 | stat.S_IFCHR,
                 os.makedev(1, 3))
    for name, target in case.get("hardlinks", {}).items():
        os.link(os.path.join(root, target), os.path.join(root, name))
    for name, (uid, gid) in case.get("owners", {}).items():
        os.lchown(os.path.join(root, name), uid, gid)
    for name, mode in case.get("modes", {}).items():
        os.chmod(os.path.join(root, name), int(mode, 8))


def files_below(root):
    """Every file below root: its content, or '->target' for a link."""
    found = {}
    for here, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(
                os.path.join(here, d))]:
            path = os.path.join(here, name)
            rel = os.path.relpath(path, root)
            kind = os.lstat(path).st_mode
            if os.path.islink(path):
                found[rel] = "->" + os.readlink(path)
            elif stat.S_ISFIFO(kind):
                found[rel] = "fifo"
            elif stat.S_ISCHR(kind):
                found[rel] = "device"
            else:
                found[rel] = casefile.read_file(path)
    return found


def expected_tree(case):
    special = {name: "->" + target
               for name, target in case.get("links", {}).items()}
    special.update({name: "fifo" for name in case.get("fifos", [])})
    special.update({name: "device" for name in case.get("devices", [])})
    before = case.get("before", {})
    special.update({name: casefile.content(before[target])
                    for name, target in case.get("hardlinks", {}).items()})
    return casefile.expected_files(case, special)


def rights_problems(root, case):
    problems = []
    for name, mode in case.get("want_modes", {}).items():
        got = os.lstat(os.path.join(root, name)).st_mode & 0o7777
        if got != int(mode, 8):
            problems.append(f"{name}: mode {got:o}, expected {mode}")
    for name, owner in case.get("want_owners", {}).items():
        info = os.lstat(os.path.join(root, name))
        if [info.st_uid, info.st_gid] != owner:
            problems.append(f"{name}: owner {info.st_uid}:{info.st_gid}, "
                            f"expected {owner[0]}:{owner[1]}")
    return problems


def preparation(case, under_wine):
    limit = case.get("fsize_limit")
    mask = case.get("umask")
    # The POSIX program must not die of an exceeded limit as a shell
    # leaves it; Wine's own process, which Windows' rules do not reach,
    # is kept from the signal.
    disposition = signal.SIG_IGN if under_wine else signal.SIG_DFL

    def apply():
        if limit is not None:
            signal.signal(signal.SIGXFSZ, disposition)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        if mask is not None:
            os.umask(int(mask, 8))
    return apply


def run_case(program, case, runner=()):
    """Problems of one case; runner goes before the program (wine)."""
    if case.get("root") and os.geteuid() != 0:
        return "needs root (mknod, chown)"
    with tempfile.TemporaryDirectory() as root:
        set_up(root, case)
        args = [a.replace("{case}", root) for a in case["args"]]
        stdin = case.get("stdin")
        start = wine_prefix.run if runner else subprocess.run
        result = start(
            list(runner) + [program] + args, cwd=root, capture_output=True,
            timeout=60,
            input=None if stdin is None else casefile.content(stdin),
            stdin=subprocess.DEVNULL if stdin is None else None,
            preexec_fn=preparation(case, bool(runner)))
        want_out, want_status = casefile.expected_output(case)
        problems = []
        if result.returncode != want_status:
            problems.append(f"status {result.returncode}, expected {want_status}")
        if result.stdout != want_out:
            problems.append(f"stdout {result.stdout!r}, expected {want_out!r}")
        if result.stderr:
            problems.append(f"stderr {result.stderr!r}, expected nothing")
        problems += casefile.compare(files_below(root), expected_tree(case))
        problems += rights_problems(root, case)
        return problems


class wine_session:
    """Runs under Wine in the prefix that the tests' fixture has made, with
    the wineserver it keeps for all the tests (tests/e2e/wine_prefix.py), so
    that each case costs a fraction of a second."""

    def __init__(self, wine, prefix, program):
        self.wine = wine
        self.program = program
        os.environ.update(wine_prefix.wine_environment(prefix))

    def __enter__(self):
        return self

    def __exit__(self, *_):
        pass


def run_all(program, cases, wine=None, wine_prefix=None):
    """The report's exit status over cases, run directly or under wine."""
    if not wine:
        return casefile.report((case["name"], run_case(program, case))
                               for case in cases)
    with wine_session(wine, wine_prefix, program):
        return casefile.report((case["name"], run_case(program, case, [wine]))
                               for case in cases)


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("--only", help="run just the case of this name")
    parser.add_argument("--wine", help="the program is tovrin.exe: run the "
                        "Windows cases under this wine")
    parser.add_argument("--wine-prefix", default="wine-prefix",
                        help="made by wine_prefix.py setup")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    host = "windows" if args.wine else "posix"
    cases = casefile.load(args.cases, host, args.only)
    return run_all(program, cases, args.wine, args.wine_prefix)


if __name__ == "__main__":
    sys.exit(main())
