#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fault sweeps: every file call of a run failing in turn, every write cut
short in turn, the process killed at every call in turn, every update
allocation failing in turn, and the disk full at every byte of the output.
After each run the promise must hold: the parameter file is as it was or
holds the complete updated text, or the workfile does; a failure is
reported as the banner and one message with status 1, and leaves the disk
as that message says; a success leaves exactly the updated text. A failed
call whose result the run depends on must end it with status 1.

Then the plain program is run twice more on what the fault left, as a
user would rerun it: the promise must hold after each of those runs too,
and a rerun that reports success must leave the updated text."""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import casefile  # noqa: E402
import model  # noqa: E402

WORK = model.WORKFILE
BEFORE_WORKFILE = {"Must have exactly 2 arguments", "Missing update file",
                   "Update file read error", "Memory allocation failure",
                   "Too many updates in file"}
FIRST_PASS = {"Parameter file read error", "Workfile I/O error"}
PARAMETER_GONE = {"Work file rewind error", "Failed to re-open parameter file"}
SECOND_PASS = {"Work file read error", "Parameter file I/O error"}


def inputs():
    """Inputs whose runs span several buffers of DOS's 512 bytes, and one
    that spans several of the POSIX program's own."""
    crlf = b"".join(b"K%d=value number %d of the file\r\n" % (i % 10, i)
                    for i in range(40))
    lf_only = b"".join(b"L%d=%s\n" % (i % 7, b"v" * (i * 7 % 60))
                       for i in range(45)) + b"LL" + b"z" * 300 + b"\n"
    return [
        ("crlf lines", crlf, b"k3=new three\r\nk5=new five\r\nzz=added\r\n"
         b"k3=second three\r\nyy=also added\r\n"),
        ("lf lines and a long line", lf_only,
         b"l0=first\nll=long replaced\nqq=end"),
        ("walked example", b"AB first\r\nCD second\r\nEF third\r\n",
         b"cd SECOND\r\nxy new\r\n"),
        ("several host buffers",
         b"".join(b"Q%d=%s\n" % (i % 10, b"w" * (i % 90)) for i in range(3000)),
         b"q1=one\nq2=two\nzz=end\n"),
    ]


# The fault build's settings of each sweep: as the system is, and where
# the file system refuses a rename that does not replace.
SETTINGS = [("", {}), (", renames that may replace",
                       {"TOVRIN_NO_RENAME_FLAG": "1"})]


def sweeps():
    """Each input under each setting (the second with one input only):
    its name, its texts and the fault build's environment."""
    for suffix, env in SETTINGS:
        for name, original, updates in inputs()[:None if not env else 1]:
            yield name + suffix, original, updates, env


def size_limits(expected, buffer):
    """Every byte of a small output; around each buffer's end of a large
    one, and around its own end."""
    if len(expected) < 8192:
        return range(0, len(expected) + 2)
    points = {0, 1, len(expected) - 1, len(expected), len(expected) + 1}
    for end in range(buffer, len(expected), buffer):
        points |= {end - 1, end, end + 1}
    return sorted(points)


read = casefile.read_file


def problems_after(result, original, expected, root, killed_ok):
    """What is wrong with the disk and the output after one run."""
    param = read(os.path.join(root, "P.TXT"))
    work = read(os.path.join(root, WORK))
    whole = param in (original, expected) or work == expected
    if not whole:
        return [f"nothing whole is left: parameter {param!r}, workfile {work!r}"]
    if result.returncode == -signal.SIGKILL and killed_ok:
        return []
    # The old file's private name on its way out, or its reservation, is
    # never left by a run that ended by itself.
    aside = [n for n in os.listdir(root) if n.startswith("TEMPSYSP.OLD.")]
    if aside:
        return [f"left {aside}"]
    if result.returncode == 0:
        if result.stdout or param != expected or work not in (None, expected):
            return [f"success with parameter {param!r}, workfile {work!r}, "
                    f"output {result.stdout!r}"]
        return []
    message = model.message_in(result.stdout)
    if result.returncode != 1 or message is None:
        return [f"status {result.returncode}, output {result.stdout!r}"]

    def prefix(data):
        return data is not None and expected.startswith(data)
    if message in BEFORE_WORKFILE:
        ok = param == original and work is None
    elif message == "Failed to open workfile":
        ok = param == original and work in (None, b"")
    elif message == "Failed to open parameter file":
        ok = param == original and work == b""
    elif message in FIRST_PASS:
        ok = param == original and prefix(work)
    elif message == "Parameter file deletion error":
        ok = param == original and work == expected
    elif message in PARAMETER_GONE:
        ok = param is None and work == expected
    else:
        ok = prefix(param) and work == expected
    if not ok:
        return [f"{message}: parameter {param!r}, workfile {work!r}"]
    return []


# Calls whose failure no run may survive with status 0.
MUST_FAIL_THE_RUN = {"open", "read", "write", "lseek", "fsync", "fstat",
                     "fchmod", "renameat2", "renameat"}


def rerun_problems(program, root, original, expected):
    """Two more plain runs on what is left; what goes wrong after each."""
    problems = []
    for n in (1, 2):
        result = run(program, root, original, None)
        param = read(os.path.join(root, "P.TXT"))
        work = read(os.path.join(root, WORK))
        if param not in (original, expected) and work != expected:
            problems.append(f"rerun {n} left nothing whole: parameter "
                            f"{param!r}, workfile {work!r}")
        elif result.returncode == 0 and param != expected:
            problems.append(f"rerun {n} succeeded with parameter {param!r}")
    return problems


def sync_order_problems(log_lines, root):
    """Each copy of the text, with its directory entry, is on the disk
    before the other copy leaves its name, and the workfile's deletion
    after it."""
    root = os.path.realpath(root)
    work_synced = "fsync " + os.path.join(root, WORK)
    param_synced = "fsync " + os.path.join(root, "P.TXT")
    dir_synced = "fsync " + root
    try:
        deleted = log_lines.index("renameat2 P.TXT")
        work_deleted = log_lines.index("unlink " + WORK)
    except ValueError as missing:
        return [f"call missing from the log: {missing}"]

    def synced_between(first, then, start, end):
        try:
            at = log_lines.index(first, start, end)
            log_lines.index(then, at + 1, end)
            return True
        except ValueError:
            return False
    problems = []
    if not synced_between(work_synced, dir_synced, 0, deleted):
        problems.append("the workfile and its directory are not synced "
                        "before the parameter file is deleted")
    if not synced_between(param_synced, dir_synced, deleted, work_deleted):
        problems.append("the new parameter file and its directory are not "
                        "synced before the workfile is deleted")
    if dir_synced not in log_lines[work_deleted:]:
        problems.append("the workfile's deletion is not synced")
    return problems


def run(program, root, original, updates, env=None, limit=None):
    """One run in root; with updates, on fresh files, else on what is there."""
    if updates is not None:
        for name in os.listdir(root):
            os.unlink(os.path.join(root, name))
        with open(os.path.join(root, "P.TXT"), "wb") as f:
            f.write(original)
        with open(os.path.join(root, "U.TXT"), "wb") as f:
            f.write(updates)

    def apply_limit():
        # SIGXFSZ as the shell leaves it: the program must not die of it.
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return subprocess.run([program, "P.TXT", "U.TXT"], cwd=root,
                          env=dict(os.environ, **(env or {})),
                          capture_output=True, stdin=subprocess.DEVNULL,
                          preexec_fn=apply_limit if limit is not None else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--faulty", required=True,
                        help="the program built with fault injection")
    parser.add_argument("--program", required=True, help="the real program")
    args = parser.parse_args()
    faulty = os.path.abspath(args.faulty)
    program = os.path.abspath(args.program)
    counts = {"failed calls": 0, "short writes": 0, "crash points": 0,
              "allocation failures": 0, "file size limits": 0}
    passed = failed = 0
    with tempfile.TemporaryDirectory() as root, \
            tempfile.TemporaryDirectory() as logs:
        log = os.path.join(logs, "calls")
        for name, original, updates, setting in sweeps():
            expected = model.updated(original, updates)
            base = run(faulty, root, original, updates,
                       dict(setting, TOVRIN_FAULT_LOG=log))
            with open(log) as f:
                log_lines = f.read().splitlines()
            calls = [line.split()[0] for line in log_lines]
            if base.returncode != 0 or read(os.path.join(root, "P.TXT")) != expected:
                print(f"FAIL {name}: the run without faults went wrong")
                failed += 1
                continue
            order = sync_order_problems(log_lines, root)
            if order:
                print(f"FAIL {name}: {order}")
                failed += 1
            # Once the new parameter file is on the disk with its entry
            # and its access, the run has succeeded: a failure in deleting
            # the workfile changes nothing (the workfile is then left,
            # whole).
            param_synced = "fsync " + os.path.join(os.path.realpath(root),
                                                   "P.TXT")
            succeeded_at = len(log_lines) - log_lines[::-1].index(
                param_synced)
            runs = []
            for n, call in enumerate(calls, 1):
                runs.append(("failed calls", f"fail:{n}", call))
                runs.append(("crash points", f"kill:{n}", call))
                if call == "write":
                    runs.append(("short writes", f"short:{n}", call))
            for k in range(1, len(model.pieces(model.as_read(updates))) + 1):
                runs.append(("allocation failures", f"alloc:{k}", "malloc"))
            for kind, fault, call in runs:
                result = run(faulty, root, original, updates,
                             dict(setting, TOVRIN_FAULT=fault))
                problems = problems_after(result, original, expected, root,
                                          kind == "crash points")
                if kind == "allocation failures":
                    want = model.failure_text("Memory allocation failure")
                    if result.stdout != want:
                        problems.append(f"output {result.stdout!r}")
                if (kind == "failed calls" and call in MUST_FAIL_THE_RUN and
                        int(fault.split(":")[1]) <= succeeded_at and
                        result.returncode != 1):
                    problems.append(f"status {result.returncode} after a "
                                    f"failed {call}")
                if kind != "allocation failures":
                    problems += rerun_problems(program, root, original,
                                               expected)
                counts[kind] += 1
                if problems:
                    failed += 1
                    print(f"FAIL {name}, {fault} ({call}): {problems}")
                else:
                    passed += 1
            # The program's buffer, as its largest write shows it.
            buffer = max(int(line.split()[1]) for line in log_lines
                         if line.startswith("write "))
            # The plain program's limits are its own: once for each input.
            for limit in (size_limits(expected, buffer) if not setting
                          else []):
                result = run(program, root, original, updates, limit=limit)
                problems = problems_after(result, original, expected, root, False)
                problems += rerun_problems(program, root, original, expected)
                counts["file size limits"] += 1
                if problems:
                    failed += 1
                    print(f"FAIL {name}, file size limit {limit}: {problems}")
                else:
                    passed += 1
    print(", ".join(f"{n} {kind}" for kind, n in counts.items()))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
