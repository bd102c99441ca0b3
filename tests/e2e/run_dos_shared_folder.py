#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One rewrite marker for TOVRIN.COM and the POSIX program, in a folder
both reach: a DOSBox host folder on this machine.

The POSIX program's fault build is killed in its copy-back (at its last
write): its partial file and TEMPSYSP.NEW stay, and TOVRIN.COM, run from
another directory, must refuse the file with "Failed to open parameter
file", touching nothing. Then TOVRIN.COM's fault build is ended at each
call of a run in turn; wherever it left TEMPSYSP.NEW beside a partial or
missing parameter file, the POSIX program, run from another folder, must
refuse it the same way."""
import argparse
import os
import subprocess
import sys
import tempfile

import casefile
import left_behind
import model
import run_dos_cases

MARKER = "TEMPSYSP.NEW"
REFUSED = ("1", model.failure_text("Failed to open parameter file"))
# More than one 64 KiB buffer of the POSIX program: its copy-back takes
# two writes, and ending at the last leaves a partial file.
PARAMETER = b"".join(b"K%04d=%s\r\n" % (i, b"p" * 64) for i in range(1500))
UPDATES = b"k0003=three\r\nNEW=line\r\n"
EXPECTED = model.updated(PARAMETER, UPDATES)
# For TOVRIN.COM, several of its 512-byte writes, within the calls swept.
DOS_PARAMETER = PARAMETER[:24 * 72]
DOS_EXPECTED = model.updated(DOS_PARAMETER, UPDATES)
CALLS = 60
RUN_LIMIT = 60


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def run_posix(program, cwd, args, env=None):
    run = subprocess.run([program] + args, cwd=cwd, capture_output=True,
                         env=dict(os.environ, **(env or {})),
                         timeout=RUN_LIMIT)
    return run.returncode, run.stdout


def posix_kill_in_copy_back(faulty, root, folder):
    """The POSIX fault build on folder/P.TXT from root/posix, killed at
    its last write: the log of an undisturbed run on a copy counts them."""
    dry = os.path.join(root, "dry")
    write(os.path.join(dry, "P.TXT"), PARAMETER)
    write(os.path.join(dry, "U.TXT"), UPDATES)
    log = os.path.join(root, "dry.log")
    run_posix(faulty, dry, ["P.TXT", "U.TXT"], {"TOVRIN_FAULT_LOG": log})
    with open(log) as f:
        writes = sum(1 for line in f if line.split()[:1] == ["write"])
    work = os.path.join(root, "posix")
    write(os.path.join(work, "U.TXT"), UPDATES)
    write(os.path.join(folder, "P.TXT"), PARAMETER)
    status, _ = run_posix(faulty, work,
                          [os.path.join(folder, "P.TXT"), "U.TXT"],
                          {"TOVRIN_FAULT": f"kill:write.{writes}"})
    return status, work


def check_posix_marker(status, work, drive, folder, before):
    """before: the folder as the killed POSIX run left it, before DOSBox."""
    problems = []
    if status != -9:
        problems.append(f"the POSIX run ended with {status}, not killed")
    files = run_dos_cases.dos_files(folder)
    param = files.get("P.TXT")
    if param is None or param == EXPECTED or not EXPECTED.startswith(param):
        problems.append(f"no partial file: {param!r:.80}")
    if files.get(MARKER) is None:
        problems.append("the POSIX run left no marker")
    if casefile.read_file(os.path.join(work, model.WORKFILE)) != EXPECTED:
        problems.append("the POSIX workfile is not the whole text")
    got = run_dos_cases.outcome(os.path.join(drive, "OUT"), "POSIX")
    if got != REFUSED:
        problems.append(f"TOVRIN.COM: {got!r}")
    if files != before:
        problems.append("TOVRIN.COM changed the folder")
    other = casefile.read_file(os.path.join(drive, "OTHER", model.WORKFILE))
    if other != b"":
        problems.append(f"C:\\OTHER\\{model.WORKFILE} holds {other!r:.80}")
    return [("a marker the POSIX program left refuses TOVRIN.COM",
             problems)]


def dos_ending_runs(drive):
    """TOVRIN.COM's fault build ended at each call in C:\\FROMDOS\\Ennn."""
    lines = []
    tags = []
    for call in range(1, CALLS + 1):
        tag = f"E{call:03d}"
        folder = os.path.join(drive, "FROMDOS", tag)
        write(os.path.join(folder, "P.TXT"), DOS_PARAMETER)
        write(os.path.join(folder, "U.TXT"), UPDATES)
        lines += [line.replace("C:\\BIN\\TOVRIN ", "C:\\BIN\\TOVRINF ")
                  for line in run_dos_cases.run_lines(
                      tag, f"C:\\FROMDOS\\{tag}",
                      [f"{call}E", "P.TXT", "U.TXT"])]
        tags.append(tag)
    return tags, lines


def check_dos_markers(program, tags, drive, root):
    results = []
    refused_partial = 0
    for tag in tags:
        folder = os.path.join(drive, "FROMDOS", tag)
        names = set(os.listdir(folder))
        before = run_dos_cases.dos_files(folder)
        param = before.get("P.TXT")
        if MARKER not in names or param in (DOS_PARAMETER, DOS_EXPECTED):
            continue
        problems = []
        if before.get(model.WORKFILE) != DOS_EXPECTED:
            problems.append("the workfile is not the whole text")
        other = os.path.join(root, "posix-other", tag)
        os.makedirs(other)
        write(os.path.join(other, "U.TXT"), UPDATES)
        got = run_posix(program, other,
                        [os.path.join(folder, "P.TXT"), "U.TXT"])
        if got != (1, REFUSED[1]):
            problems.append(f"the POSIX program: {got!r}")
        if run_dos_cases.dos_files(folder) != before:
            problems.append("the POSIX program changed the folder")
        refused_partial += not problems
        results.append((f"TOVRIN.COM ended at call {tag[1:]}: its marker "
                        "refuses the POSIX program", problems))
    results.append(("some call of TOVRIN.COM leaves a partial file and its "
                    "marker", [] if refused_partial else ["none did"]))
    return results


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="TOVRIN.COM")
    parser.add_argument("--faulty", required=True, help="TOVRIN_FAULTS.COM")
    parser.add_argument("--posix", required=True, help="tovrin")
    parser.add_argument("--posix-faulty", required=True, help="tovrin_faults")
    parser.add_argument("--dosbox", default="dosbox")
    args = parser.parse_args()
    posix, posix_faulty = (os.path.abspath(p) for p in (args.posix,
                                                         args.posix_faulty))
    with tempfile.TemporaryDirectory() as root:
        drive = run_dos_cases.set_up_drive(root, args.program)
        with open(args.faulty, "rb") as f:
            write(os.path.join(drive, "BIN", "TOVRINF.COM"), f.read())
        shared = os.path.join(drive, "FROMPOSX")
        status, work = posix_kill_in_copy_back(posix_faulty, root, shared)
        left = run_dos_cases.dos_files(shared)
        write(os.path.join(drive, "UPD.TXT"), UPDATES)
        os.makedirs(os.path.join(drive, "OTHER"))
        lines = run_dos_cases.run_lines(
            "POSIX", "C:\\OTHER", ["C:\\FROMPOSX\\P.TXT", "C:\\UPD.TXT"])
        tags, ending = dos_ending_runs(drive)
        with open(os.path.join(drive, "RUNALL.BAT"), "w", newline="") as f:
            f.write(run_dos_cases.batch(lines + ending))
        if not run_dos_cases.run_dosbox(args.dosbox, root, drive,
                                        timeout=120):
            return 1
        results = check_posix_marker(status, work, drive, shared, left)
        results += check_dos_markers(posix, tags, drive, root)
        return casefile.report(results)


if __name__ == "__main__":
    sys.exit(main())
