#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the end-to-end cases, and generated inputs checked against the
model, against TOVRIN.COM inside DOSBox: one DOSBox start for the whole
table, every case in a folder of its own on drive C:."""
import argparse
import re
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

import casefile
import left_behind
import random_inputs

DOSBOX_CONFIG = """\
[sdl]
fullscreen=false
output=surface
[dosbox]
memsize=16
[cpu]
core=auto
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
tandy=off
disney=false
[sblaster]
sbtype=none
[gus]
gus=false
[midi]
mpu401=none
[serial]
serial1=disabled
serial2=disabled
[autoexec]
"""


def dos_path(arg):
    return arg.replace("/", "\\")


def case_tag(n):
    """The tag of the n-th case: its output files in OUT are named by it,
    and its folder is "C" and the tag."""
    return f"{n:04d}"


def case_folder(tag):
    return "C" + tag


def run_lines(tag, folder, args):
    """Batch lines that run the program in folder (a drive and a path) and
    leave its output and ERRORLEVEL in C:\\OUT under the tag."""
    drive, path = folder.split(":", 1)
    args = " ".join(dos_path(a.replace("{case}", folder)) for a in args)
    return [
        f"{drive}:",
        f"CD {path}",
        f"C:\\BIN\\TOVRIN {args} >C:\\OUT\\{tag}.OUT",
        f"IF ERRORLEVEL 2 GOTO M{tag}",
        f"IF ERRORLEVEL 1 GOTO F{tag}",
        f"ECHO 0 >C:\\OUT\\{tag}.ST",
        f"GOTO N{tag}",
        f":F{tag}",
        f"ECHO 1 >C:\\OUT\\{tag}.ST",
        f"GOTO N{tag}",
        f":M{tag}",
        f"ECHO more >C:\\OUT\\{tag}.ST",
        f":N{tag}",
        "C:",
    ]


def batch(lines):
    return "\r\n".join(["@ECHO OFF"] + lines + ["CD \\", "EXIT"]) + "\r\n"


def batch_for(cases, drive="C"):
    lines = []
    for n, case in enumerate(cases):
        tag = case_tag(n)
        lines += run_lines(tag, f"{drive}:\\{case_folder(tag)}", case["args"])
    return batch(lines)


def limited_to(size):
    """What makes the host refuse DOSBox any file past size bytes, as a
    full host disk does: the write fails, and the signal it would send
    is ignored."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return limit


def run_dosbox(dosbox, root, drive, commands=(), timeout=600,
               file_limit=None):
    """DOSBox with drive C: on the host folder drive, running RUNALL.BAT
    after the given commands; False when it did not end normally. With
    file_limit, the host takes no file past that many bytes from it."""
    config = os.path.join(root, "dosbox.conf")
    with open(config, "w") as f:
        f.write(DOSBOX_CONFIG)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
               HOME=root)
    args = [dosbox, "-conf", config, "-c", f"MOUNT C {drive}"]
    for command in commands:
        args += ["-c", command]
    args += ["-c", "C:", "-c", "CALL RUNALL.BAT", "-c", "EXIT"]
    try:
        run = subprocess.run(
            args, env=env, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=timeout,
            preexec_fn=None if file_limit is None else limited_to(file_limit))
    except subprocess.TimeoutExpired:
        print(f"dosbox did not end within {timeout} s: the machine hung")
        return False
    if run.returncode != 0:
        print(run.stdout.decode(errors="replace")[-2000:])
        print(f"dosbox ended with status {run.returncode}")
        return False
    return True


def outcome(out_dir, tag):
    """The ERRORLEVEL and standard output of one run, or None."""
    try:
        with open(os.path.join(out_dir, tag + ".ST"), "rb") as f:
            status = f.read().decode("latin-1").strip()
        with open(os.path.join(out_dir, tag + ".OUT"), "rb") as f:
            return status, f.read()
    except FileNotFoundError:
        return None


def dos_files(root):
    found = {}
    for here, _, files in os.walk(root):
        for name in files:
            path = os.path.join(here, name)
            found[os.path.relpath(path, root).upper()] = \
                casefile.read_file(path)
    return found


# What the probe build writes after its own output: its deepest stack, and
# how many times it deleted a file it still had open.
STACK_REPORT = re.compile(rb"\r\nSTACK (\d+) OPEN (\d+)$")


def check(case, folder, out_dir, tag):
    problems = []
    want_out, want_status = casefile.expected_output(case)
    got = outcome(out_dir, tag)
    if got is None:
        return ["the case did not run"]
    status, out = got
    probe = STACK_REPORT.search(out)
    if probe:
        out = out[:probe.start()]
        if probe.group(2) != b"0":
            problems.append(f"{int(probe.group(2))} files deleted while open")
    if status != str(want_status):
        problems.append(f"ERRORLEVEL {status}, expected {want_status}")
    if out != want_out:
        problems.append(f"stdout {out!r}, expected {want_out!r}")
    want = {n.upper(): v for n, v in casefile.expected_files(case).items()}
    problems += casefile.compare(dos_files(folder), want)
    return problems


def set_up_drive(root, program):
    drive = os.path.join(root, "c")
    os.makedirs(os.path.join(drive, "BIN"))
    os.makedirs(os.path.join(drive, "OUT"))
    shutil.copy(program, os.path.join(drive, "BIN", "TOVRIN.COM"))
    return drive


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="TOVRIN.COM")
    parser.add_argument("--cases", required=True)
    parser.add_argument("--dosbox", default="dosbox")
    parser.add_argument("--generated", type=int, default=150)
    parser.add_argument("--seed", type=int, default=19910101)
    parser.add_argument("--only", help="run just the case of this name")
    parser.add_argument("--host-file-limit", type=int,
                        help="the cases of host \"dos-full-host\" alone, "
                        "the host taking no file past this many bytes from "
                        "DOSBox, as a full host disk under a folder drive")
    parser.add_argument("--dos-version",
                        help="the DOS version DOSBox reports, e.g. 2.11, "
                        "for the paths of the program without the later "
                        "services")
    parser.add_argument("--stack-reserve", type=int,
                        help="the program is the stack probe build, whose "
                        "deepest stack must stay this many bytes less 128")
    args = parser.parse_args()
    if args.host_file_limit is not None:
        cases = casefile.load(args.cases, "dos-full-host", args.only)
    else:
        cases = casefile.load(args.cases, "dos", args.only)
    if args.only is None and args.host_file_limit is None:
        cases += random_inputs.generated_cases(args.generated, args.seed)
    with tempfile.TemporaryDirectory() as root:
        drive = set_up_drive(root, args.program)
        for n, case in enumerate(cases):
            folder = os.path.join(drive, case_folder(case_tag(n)))
            os.makedirs(folder)
            casefile.make_files(folder, case)
        with open(os.path.join(drive, "RUNALL.BAT"), "w", newline="") as f:
            f.write(batch_for(cases))
        commands = []
        if args.dos_version is not None:
            commands = ["VER SET " + " ".join(args.dos_version.split("."))]
        if not run_dosbox(args.dosbox, root, drive, commands,
                          file_limit=args.host_file_limit):
            return 1
        results = [(case["name"],
                    check(case, os.path.join(drive, case_folder(case_tag(n))),
                          os.path.join(drive, "OUT"), case_tag(n)))
                   for n, case in enumerate(cases)]
        if args.stack_reserve is not None:
            depths = [STACK_REPORT.search(got[1]) for got in
                      (outcome(os.path.join(drive, "OUT"), case_tag(n))
                       for n in range(len(cases))) if got is not None]
            deepest = max((int(d.group(1)) for d in depths if d), default=0)
            print(f"deepest stack {deepest} bytes, reserve "
                  f"{args.stack_reserve}")
            room = 128  # for what DOS itself pushes on the program's stack
            results.append((
                "the deepest stack leaves room within the reserve",
                [] if 0 < deepest <= args.stack_reserve - room else
                [f"{deepest} bytes deep"]))
        return casefile.report(results)

if __name__ == "__main__":
    sys.exit(main())
