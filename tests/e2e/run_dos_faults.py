#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What failed and stopped runs of TOVRIN.COM leave in DOSBox, on a FAT
image and in a host folder, and what a rerun from another directory makes
of it.

The fault build (TOVRIN_FAULT_BUILD) makes the call to DOS that its first
argument numbers fail, or ends the program in its place, each call of a
run in turn; then the program itself runs on what is left from another
directory. Wherever the parameter file is missing or holds less than the
whole new text, the marker TEMPSYSP.NEW must stand beside it, and the
rerun must refuse it with the whole text still in TEMPSYSP.TMP; a run
that reports its failure with the old file under its name leaves no
marker. The same sweep on drive A: (an image, which keeps the attributes
a file is made with and ignores every change) and on drive C: (a host
folder, which keeps none).

Then a 360 KiB floppy with too little room for the new text, with the
workfile on drive C:: the copy-back is refused before it writes; room is
made, the same command is given again, and then one from another
directory: both are refused, and the marker stays."""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import casefile
import left_behind
import model
import run_dos_cases
import run_dos_image_cases as fat

# A parameter file of several 512-byte writes, and updates of every kind.
PARAMETER = b"".join(b"K%02d=%s\r\n" % (i, b"p" * 60) for i in range(24))
UPDATES = b"k03=three\r\nk20=twenty\r\nNEW=line\r\n"
EXPECTED = model.updated(PARAMETER, UPDATES)
REFUSED = ("1", model.failure_text("Failed to open parameter file"))
MARKER = "TEMPSYSP.NEW"
SUCCESS = ("0", b"")
ENDED = ("more", b"")
# After these the workfile holds the whole text.
WHOLE_IN_WORKFILE = [
    "Parameter file deletion error", "Work file rewind error",
    "Failed to re-open parameter file", "Work file read error",
    "Parameter file I/O error"
]
AS_IT_WAS = [
    "Missing update file", "Update file read error",
    "Memory allocation failure", "Failed to open workfile",
    "Failed to open parameter file", "Parameter file read error",
    "Workfile I/O error"
]
MESSAGES = {("1", model.failure_text(m)): m
            for m in WHOLE_IN_WORKFILE + AS_IT_WAS}
# More calls than a run of these files makes: the last ones succeed.
CALLS = 60
WORKFILE = model.WORKFILE


def faulty(lines):
    """The batch lines of one run, with the fault build as the program."""
    return [line.replace("C:\\BIN\\TOVRIN ", "C:\\BIN\\TOVRINF ")
            for line in lines]


def sweep_tree(tree):
    """The sweep's folders below tree: in S/Knnn the fault run's files, and
    O/Knnn, where the rerun is made from; the runs' tags and faults."""
    runs = []
    for kind in "FE":
        for call in range(1, CALLS + 1):
            tag = f"{kind}{call:03d}"
            folder = os.path.join(tree, "S", tag)
            os.makedirs(folder)
            os.makedirs(os.path.join(tree, "O", tag))
            for name, data in (("P.TXT", PARAMETER), ("U.TXT", UPDATES)):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            runs.append((tag, f"{call}{kind}"))
    return runs


def sweep_lines(runs, drive, prefix):
    """The batch lines of the sweep in drive:\\ (output tags begun with
    prefix): in S\\Knnn the fault run, then the program from O\\Knnn on
    the files there."""
    lines = []
    for tag, fault in runs:
        lines += faulty(run_dos_cases.run_lines(
            prefix + tag, f"{drive}:\\S\\{tag}", [fault, "P.TXT", "U.TXT"]))
        lines += run_dos_cases.run_lines(
            prefix + "R" + tag, f"{drive}:\\O\\{tag}",
            [f"{drive}:\\S\\{tag}\\P.TXT", f"{drive}:\\S\\{tag}\\U.TXT"])
    return lines


def image_sweep(image, root):
    tree = os.path.join(root, "sweep")
    runs = sweep_tree(tree)
    fat.make_image(image, 1440)
    fat.mtool("mcopy", "-s", "-i", image, os.path.join(tree, "S"),
              os.path.join(tree, "O"), "::")
    return runs, sweep_lines(runs, "A", "")


def host_sweep(drive):
    """The same sweep in C:\\S and C:\\O, a host folder."""
    runs = sweep_tree(drive)
    return runs, sweep_lines(runs, "C", "H")


def check_run(first, rerun, files):
    """Problems of one fault run and its rerun, from what is left."""
    problems = []
    param, work = files.get("P.TXT"), files.get(WORKFILE)
    marker = files.get(MARKER)
    if files.get("U.TXT") != UPDATES:
        problems.append("the update file changed")
    if first not in MESSAGES and first not in (SUCCESS, ENDED):
        problems.append(f"outcome {first!r}")
    # A success whose workfile could not be deleted leaves it whole.
    if first == SUCCESS and (param != EXPECTED or
                             work not in (None, EXPECTED)):
        problems.append(f"success with {param!r} and the workfile {work!r}")
    if MESSAGES.get(first) in WHOLE_IN_WORKFILE and work != EXPECTED:
        problems.append(f"{MESSAGES[first]}, and the workfile is {work!r}")
    if marker not in (None, b""):
        problems.append(f"the marker holds {marker!r}")
    if marker is not None:
        # The old text whole under its name beside a marker: the run was
        # ended between the two. A failure it reported leaves none. Beside
        # anything else the marker tells the user the whole text is in the
        # workfile, after a success whose marker could not go too: the
        # manual's recovery deletes the parameter file first.
        if param == PARAMETER and first != ENDED:
            problems.append(f"{first!r} left a marker beside the old file")
        elif param != PARAMETER and (
                work != EXPECTED or not EXPECTED.startswith(param or b"")):
            problems.append(f"marked {param!r} beside the workfile {work!r}")
        if rerun != REFUSED:
            problems.append(f"the rerun took the marked file: {rerun!r}")
    else:
        # Never marked, or not any more: the old text or the whole new
        # one, which the rerun took.
        if param not in (EXPECTED, model.updated(EXPECTED, UPDATES)):
            problems.append(f"no marker beside the parameter file {param!r}")
        if rerun != SUCCESS:
            problems.append(f"the rerun: {rerun!r}")
    return problems


# DOSBox 0.74 gives a file whose last write ends at a cluster's end one
# cluster more than its size (the same with a file of one 512-byte write
# and a close): a fault of the emulator, left where a run stopped writing.
CLUSTER_PAST = re.compile(r"(/\S+)\n  File size is (\d+) bytes, cluster chain "
                          r"length is > \2 bytes\.\n  Truncating file to \2 "
                          r"bytes\.\n")


def sweep_fsck_problems(image):
    check = subprocess.run(["fsck.fat", "-n", image], capture_output=True,
                           timeout=120)
    report = check.stdout.decode(errors="replace")
    if check.returncode == 0:
        return []
    rest = report
    for found in CLUSTER_PAST.finditer(report):
        if int(found.group(2)) % 512 == 0:
            rest = rest.replace(found.group(0), "")
    if all(line in ("", "Leaving filesystem unchanged.") or
           line.startswith(("fsck.fat ", image)) for line in rest.splitlines()):
        return []
    return [f"fsck.fat: {report}"]


def check_sweep(runs, back, out_dir, where, prefix):
    """The sweep's results, its files read back into back (S and O), in
    where (the drive's kind, for the names of the results)."""
    results = []
    partial_marked = set()
    last = {}
    for tag, fault in runs:
        first = run_dos_cases.outcome(out_dir, prefix + tag)
        rerun = run_dos_cases.outcome(out_dir, prefix + "R" + tag)
        files = run_dos_cases.dos_files(os.path.join(back, "S", tag))
        if first is None or rerun is None:
            problems = ["a run did not happen"]
        else:
            problems = check_run(first, rerun, files)
        if MARKER in files and files.get("P.TXT") not in (EXPECTED,
                                                           PARAMETER):
            partial_marked.add(tag[0])
        last[tag[0]] = first
        name = "failing" if tag[0] == "F" else "ending"
        results.append((f"{where}: {name} at call {fault[:-1]}", problems))
    for kind, name in (("F", "failing"), ("E", "ending")):
        results.append((f"{where}: {name} at some call leaves a partial "
                        "file beside the marker",
                        [] if kind in partial_marked else ["none did"]))
        results.append((f"{where}: a run with its {name} past its last "
                        "call succeeds",
                        [] if last.get(kind) == SUCCESS else
                        [f"the last run: {last.get(kind)!r}"]))
    return results


def check_image_sweep(runs, image, out_dir, root):
    back = os.path.join(root, "back-sweep")
    fat.read_back(image, back)
    results = check_sweep(runs, back, out_dir, "image", "")
    results.append(("the sweep's image passes fsck.fat",
                    sweep_fsck_problems(image)))
    return results


def full_floppy(root, drive, name="FULL"):
    """A 360 KiB floppy with CONFIG.SYS, filled so that the copy-back
    meets the full disk; the workfile in C:\\FULL, the rerun in C:\\OTHER
    (for another name, in C:\\name and C:\\nameO, its runs' tags begun
    with name)."""
    parameter, updates = fat.full_disk_input()
    image = os.path.join(root, name + ".ima")
    fat.make_image(image, 360)
    config = os.path.join(root, "CONFIG.SYS")
    with open(config, "wb") as f:
        f.write(parameter)
    fat.mtool("mcopy", "-i", image, config, "::CONFIG.SYS")
    expected = model.updated(parameter, updates)
    # Two clusters fewer than the new text needs beyond the old file's.
    need = -(-len(expected) // fat.CLUSTER_360K) - 1
    filler = os.path.join(root, "filler")
    free = int(re.search(r"([\d ]+) bytes free",
                         fat.mtool("mdir", "-i", image, "::")).group(1)
               .replace(" ", ""))
    with open(filler, "wb") as f:
        f.write(b"\xf6" * (free - (need - 2) * fat.CLUSTER_360K))
    fat.mtool("mcopy", "-i", image, filler, "::FILLER.DAT")
    other = "OTHER" if name == "FULL" else name + "O"
    for folder in (name, other):
        os.makedirs(os.path.join(drive, folder))
    with open(os.path.join(drive, "UPD.TXT"), "wb") as f:
        f.write(updates)
    lines = faulty(run_dos_cases.run_lines(
        name + "1", f"C:\\{name}", ["0", "A:\\CONFIG.SYS", "C:\\UPD.TXT"]))
    lines += ["DEL A:\\FILLER.DAT"]
    lines += run_dos_cases.run_lines(name + "2", f"C:\\{name}",
                                     ["A:\\CONFIG.SYS", "C:\\UPD.TXT"])
    lines += run_dos_cases.run_lines(name + "3", f"C:\\{other}",
                                     ["A:\\CONFIG.SYS", "C:\\UPD.TXT"])
    return image, lines, parameter, expected


def restored_floppy(root, drive):
    """The full floppy again, and then the manual's steps for a
    TEMPSYSP.NEW, word for word, from the first run's directory; then the
    run once more from the other. Its image, batch lines and new text."""
    image, lines, _, expected = full_floppy(root, drive, "REST")
    lines += ["CD \\REST",
              "TYPE TEMPSYSP.TMP >NUL",
              "DEL A:\\CONFIG.SYS",
              "COPY TEMPSYSP.TMP A:\\CONFIG.SYS",
              "TYPE A:\\CONFIG.SYS >NUL",
              "DEL A:\\TEMPSYSP.NEW",
              "DEL TEMPSYSP.TMP",
              "CD \\"]
    lines += run_dos_cases.run_lines("REST4", "C:\\RESTO",
                                     ["A:\\CONFIG.SYS", "C:\\UPD.TXT"])
    return image, lines, expected


def check_restored_floppy(image, drive, root, expected):
    """The folders back to normal: the new text under its name, no marker,
    no workfile, a clean image, and the last run a success."""
    problems = []
    got = run_dos_cases.outcome(os.path.join(drive, "OUT"), "REST4")
    if got != SUCCESS:
        problems.append(f"the run after the steps: {got!r}")
    back = os.path.join(root, "back-rest")
    fat.read_back(image, back)
    files = run_dos_cases.dos_files(back)
    files.pop("FILLER.DAT", None)
    problems += casefile.compare(files, {"CONFIG.SYS": expected})
    for folder in ("REST", "RESTO"):
        left = run_dos_cases.dos_files(os.path.join(drive, folder))
        if left:
            problems.append(f"C:\\{folder} holds {sorted(left)}")
    problems += fat.fsck_problems(image)
    return [("the manual's steps for a TEMPSYSP.NEW bring a full floppy "
             "back to normal", problems)]


def check_full_floppy(image, drive, root, parameter, expected):
    out_dir = os.path.join(drive, "OUT")
    want = [("FULL1", "Parameter file I/O error"),
            ("FULL2", "Failed to open workfile"),
            ("FULL3", "Failed to open parameter file")]
    problems = []
    for tag, message in want:
        got = run_dos_cases.outcome(out_dir, tag)
        if got != ("1", model.failure_text(message)):
            problems.append(f"{tag}: {got!r}, expected {message}")
    back = os.path.join(root, "back-full")
    fat.read_back(image, back)
    config = casefile.read_file(os.path.join(back, "CONFIG.SYS"))
    # Nothing written past the room the drive reported.
    if config != b"":
        problems.append(f"CONFIG.SYS is not the empty new file: {config!r}")
    if casefile.read_file(os.path.join(back, MARKER)) != b"":
        problems.append(f"no {MARKER} beside CONFIG.SYS")
    work = casefile.read_file(os.path.join(drive, "FULL", WORKFILE))
    if work != expected:
        problems.append(f"C:\\FULL\\{WORKFILE} holds {work!r}")
    other = casefile.read_file(os.path.join(drive, "OTHER", WORKFILE))
    if other != b"":
        problems.append(f"C:\\OTHER\\{WORKFILE} holds {other!r}")
    problems += fat.fsck_problems(image, "/CONFIG.SYS")
    return [("a floppy with too little room for the copy-back, room made, "
             "two reruns", problems)]


def marked_calls(runs, drive):
    """The calls of the host folder sweep whose ending left a marker: a run
    stopped at any of them has a marker standing."""
    return [int(fault[:-1]) for tag, fault in runs if fault.endswith("E")
            and os.path.exists(os.path.join(drive, "S", tag, MARKER))]


def killed_at(dosbox, root, drive, call):
    """The fault build stopped for good at call, in C:\\K\\Pnnn, a host
    folder, and DOSBox killed there, nothing closed, as in a crash; the
    folder's files."""
    tag = f"P{call:03d}"
    folder = os.path.join(drive, "K", tag)
    os.makedirs(folder)
    for name, data in (("P.TXT", PARAMETER), ("U.TXT", UPDATES)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    with open(os.path.join(drive, "RUNALL.BAT"), "w", newline="") as f:
        f.write(run_dos_cases.batch(faulty(run_dos_cases.run_lines(
            tag, f"C:\\K\\{tag}", [f"{call}P", "P.TXT", "U.TXT"]))))
    config = os.path.join(root, "dosbox.conf")
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
               HOME=root)
    dosbox_run = subprocess.Popen(
        [dosbox, "-conf", config, "-c", f"MOUNT C {drive}", "-c", "C:", "-c",
         "CALL RUNALL.BAT", "-c", "EXIT"], env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The run takes milliseconds up to its stop; then it spins there.
    limit = time.monotonic() + 20
    while (not os.path.exists(os.path.join(folder, MARKER)) and
           time.monotonic() < limit):
        time.sleep(0.01)
    time.sleep(0.3)
    dosbox_run.send_signal(signal.SIGKILL)
    dosbox_run.wait(timeout=60)
    return run_dos_cases.dos_files(folder)


def check_killed(calls, dosbox, root, drive):
    """Beside a missing or partial parameter file, the marker and the
    whole text in the workfile, whatever DOSBox had not yet written."""
    results = []
    for call in calls:
        files = killed_at(dosbox, root, drive, call)
        param, work = files.get("P.TXT"), files.get(WORKFILE)
        problems = []
        if MARKER not in files:
            problems.append("no marker while the run stood still")
        if param != PARAMETER and work != EXPECTED:
            problems.append(f"the parameter file {param!r:.60} beside the "
                            f"workfile {work!r:.60}")
        results.append((f"host folder: DOSBox killed at call {call}",
                        problems))
    results.append(("some call stops the run while a marker stands",
                    [] if calls else ["none did"]))
    return results


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="TOVRIN.COM")
    parser.add_argument("--faulty", required=True, help="TOVRIN_FAULTS.COM")
    parser.add_argument("--dosbox", default="dosbox")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        drive = run_dos_cases.set_up_drive(root, args.program)
        with open(args.faulty, "rb") as f, \
                open(os.path.join(drive, "BIN", "TOVRINF.COM"), "wb") as t:
            t.write(f.read())
        sweep_image = os.path.join(root, "sweep.ima")
        runs, lines = image_sweep(sweep_image, root)
        host_runs, host_lines = host_sweep(drive)
        lines += host_lines
        full_image, full_lines, parameter, expected = full_floppy(root, drive)
        lines += ["IMGMOUNT -U A >NUL", f"IMGMOUNT A {full_image} -t floppy"
                  " >NUL"] + full_lines
        rest_image, rest_lines, rest_expected = restored_floppy(root, drive)
        lines += ["IMGMOUNT -U A >NUL", f"IMGMOUNT A {rest_image} -t floppy"
                  " >NUL"] + rest_lines
        with open(os.path.join(drive, "RUNALL.BAT"), "w", newline="") as f:
            f.write(run_dos_cases.batch(lines))
        # About 3 s here; a run that hangs DOS ends the test.
        if not run_dos_cases.run_dosbox(
                args.dosbox, root, drive,
                [f"IMGMOUNT A {sweep_image} -t floppy"], timeout=120):
            return 1
        out_dir = os.path.join(drive, "OUT")
        results = check_image_sweep(runs, sweep_image, out_dir, root)
        results += check_sweep(host_runs, drive, out_dir, "host folder", "H")
        results += check_full_floppy(full_image, drive, root, parameter,
                                     expected)
        results += check_restored_floppy(rest_image, drive, root,
                                         rest_expected)
        results += check_killed(marked_calls(host_runs, drive),
                                args.dosbox, root, drive)
        return casefile.report(results)


if __name__ == "__main__":
    sys.exit(main())
