#!/usr/bin/env python3
"""Runs every end-to-end case against the POSIX program, each in a fresh
temporary directory, and compares the files, standard output and status."""
import argparse
import os
import resource
import signal
import stat
import subprocess
import sys
import tempfile

import casefile


def set_up(root, case):
    casefile.make_files(root, case)
    for name, target in case.get("links", {}).items():
        os.symlink(target, os.path.join(root, name))
    for name in case.get("fifos", []):
        os.mkfifo(os.path.join(root, name))
    for name, target in case.get("hardlinks", {}).items():
        os.link(os.path.join(root, target), os.path.join(root, name))


def tree(root):
    """Every file below root: its content, or '->target' for a link."""
    found = {}
    for here, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(
                os.path.join(here, d))]:
            path = os.path.join(here, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = "->" + os.readlink(path)
            elif stat.S_ISFIFO(os.lstat(path).st_mode):
                found[rel] = "fifo"
            else:
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


def expected_tree(case):
    want = {name: casefile.content(v) for name, v in case["after"].items()}
    for name, target in case.get("links", {}).items():
        want.setdefault(name, "->" + target)
    for name in case.get("fifos", []):
        want[name] = "fifo"
    return want


def limit_file_size(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def run_case(program, case):
    with tempfile.TemporaryDirectory() as root:
        set_up(root, case)
        limit = case.get("fsize_limit")
        args = [a.replace("{case}", root) for a in case["args"]]
        result = subprocess.run(
            [program] + args, cwd=root,
            stdin=subprocess.DEVNULL, capture_output=True,
            preexec_fn=limit_file_size(limit) if limit is not None else None)
        want_out, want_status = casefile.expected_output(case)
        problems = []
        if result.returncode != want_status:
            problems.append(f"status {result.returncode}, expected {want_status}")
        if result.stdout != want_out:
            problems.append(f"stdout {result.stdout!r}, expected {want_out!r}")
        if result.stderr:
            problems.append(f"stderr {result.stderr!r}, expected nothing")
        problems += casefile.compare(tree(root), expected_tree(case))
        return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cases", required=True)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    return casefile.report((case["name"], run_case(program, case))
                           for case in casefile.load(args.cases, "posix"))

if __name__ == "__main__":
    sys.exit(main())
