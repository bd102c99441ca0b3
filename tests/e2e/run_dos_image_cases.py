#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs TOVRIN.COM in DOSBox on FAT images, where the file system is a
real one: attributes, directories and a full disk behave as DOS makes
them behave, which a host folder drive does not show.

First the DOS cases of the table, and those for FAT images alone (host
"fat", which may set `attrs`, e.g. {"P.TXT": "+r"} or "+h +s", and
expect `want_attrs`, exactly those letters, e.g. {"P.TXT": "AR"}), each in a folder of its own on a
1.44 MB floppy image. Then a full 360 KiB floppy at several fill levels:
each run must succeed, or fail with the message that says what the disk
holds; floppies with no free cluster, where nothing may be written and no
entry of the root directory change; and one whose root directory has no
room for the rewrite's marker. Every image is read back with mtools and
checked with fsck.fat."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import casefile
import left_behind
import model
import run_dos_cases

MTOOLS = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
CLUSTER_360K = 1024


def mtool(*args):
    return subprocess.run(list(args), env=MTOOLS, check=True,
                          capture_output=True, timeout=120).stdout.decode("latin-1")


def make_image(path, kilobytes):
    subprocess.run(["mkfs.fat", "-C", path, str(kilobytes)], check=True,
                   capture_output=True, timeout=120)


# DOSBox 0.74 records a file one byte longer than its clusters when a
# write meets a full disk at the end of a cluster (a write of no bytes does
# not truncate it either): the one fault of the file system allowed, and
# only on the file that took the failed write.
ONE_PAST = re.compile(r"(/\S+)\n  File size is (\d+) bytes, cluster chain "
                      r"length is (\d+) bytes\.\n  Truncating file to \3 "
                      r"bytes\.\n")


def fsck_problems(image, full_file=None):
    check = subprocess.run(["fsck.fat", "-n", image], capture_output=True, timeout=120)
    report = check.stdout.decode(errors="replace")
    if check.returncode == 0:
        return []
    found = ONE_PAST.search(report)
    if (full_file is not None and found and found.group(1) == full_file and
            int(found.group(2)) == int(found.group(3)) + 1):
        rest = report.replace(found.group(0), "").splitlines()
        if all(line in ("", "Leaving filesystem unchanged.") or
               line.startswith(("fsck.fat ", image)) for line in rest):
            return []
    return [f"fsck.fat: {report}"]


def attributes(image):
    """The attribute letters (A, S, H, R) of every file, by its path."""
    found = {}
    for line in mtool("mattrib", "-i", image, "-/", "::").splitlines():
        if "::" not in line:
            continue
        flags, path = line.split("::", 1)
        found[path.strip("/").upper()] = "".join(
            c for c in flags if c in "ASHR")
    return found


def read_back(image, into):
    os.makedirs(into)
    listing = mtool("mdir", "-i", image, "-a", "-b", "-/", "::")
    if listing.strip():
        mtool("mcopy", "-s", "-n", "-i", image, "::*", into)


def image_cases(cases, image, root):
    """The table's cases on one floppy image, as drive A:."""
    make_image(image, 1440)
    tree_root = os.path.join(root, "tree")
    for n, case in enumerate(cases):
        name_of = run_dos_cases.case_folder(run_dos_cases.case_tag(n))
        folder = os.path.join(tree_root, name_of)
        os.makedirs(folder)
        casefile.make_files(folder, case)
    mtool("mcopy", "-s", "-i", image, *[
        os.path.join(tree_root, name) for name in sorted(os.listdir(tree_root))
    ], "::")
    for n, case in enumerate(cases):
        name_of = run_dos_cases.case_folder(run_dos_cases.case_tag(n))
        for name, change in case.get("attrs", {}).items():
            mtool("mattrib", "-i", image, *change.split(),
                  f"::{name_of}/{name}")
    lines = []
    for n, case in enumerate(cases):
        tag = run_dos_cases.case_tag(n)
        lines += run_dos_cases.run_lines(
            tag, f"A:\\{run_dos_cases.case_folder(tag)}", case["args"])
    return lines


def check_image_cases(cases, image, root, out_dir):
    back = os.path.join(root, "back")
    read_back(image, back)
    attrs = attributes(image)
    results = []
    for n, case in enumerate(cases):
        name_of = run_dos_cases.case_folder(run_dos_cases.case_tag(n))
        folder = os.path.join(back, name_of)
        problems = run_dos_cases.check(case, folder, out_dir,
                                       run_dos_cases.case_tag(n))
        for name, want in case.get("want_attrs", {}).items():
            got = attrs.get(f"{name_of}/{name}".upper())
            if got is None or set(want) != set(got):
                problems.append(f"{name}: attributes {got!r}, expected {want}")
        results.append((case["name"], problems))
    results.append(("the image of the cases passes fsck.fat",
                    fsck_problems(image)))
    return results


def full_disk_input():
    """A short parameter file and updates that make it many clusters long:
    the workfile needs more room than the old file gives back."""
    parameter = b"".join(b"K%02d=value %d\r\n" % (i, i) for i in range(30))
    updates = b"".join(b"k%02d=%s\r\n" % (i % 40, b"n" * 180)
                       for i in range(63))
    return parameter, updates


def fill_levels(root, levels):
    """One 360 KiB image per level, each with the case folder C0 and a
    filler that leaves that many clusters free."""
    parameter, updates = full_disk_input()
    case_dir = os.path.join(root, "fill", "C0")
    os.makedirs(case_dir)
    for name, data in (("P.TXT", parameter), ("U.TXT", updates)):
        with open(os.path.join(case_dir, name), "wb") as f:
            f.write(data)
    images = []
    for free in levels:
        image = os.path.join(root, f"fill{free}.ima")
        make_image(image, 360)
        mtool("mcopy", "-s", "-i", image, case_dir, "::")
        # The workfile's directory entry fits in C0's first cluster.
        left = int(re.search(r"([\d ]+) bytes free",
                             mtool("mdir", "-i", image, "::")).group(1)
                   .replace(" ", ""))
        filler = os.path.join(root, "filler")
        with open(filler, "wb") as f:
            f.write(b"\xf6" * (left - free * CLUSTER_360K))
        mtool("mcopy", "-i", image, filler, "::FILLER.DAT")
        images.append((free, image))
    return images


def root_entries(image):
    """The 32-byte entries of the image's root directory, as its boot
    sector places them."""
    with open(image, "rb") as f:
        data = f.read()
    sector = int.from_bytes(data[11:13], "little")
    reserved = int.from_bytes(data[14:16], "little")
    count = int.from_bytes(data[17:19], "little")
    fat_sectors = int.from_bytes(data[22:24], "little")
    start = (reserved + data[16] * fat_sectors) * sector
    return [data[start + 32 * i:start + 32 * (i + 1)] for i in range(count)]


def entry_name(entry):
    name, ext = entry[:8].decode("latin-1").strip(), entry[8:11].decode(
        "latin-1").strip()
    return f"{name}.{ext}" if ext else name


def root_changes(before, after, may_change):
    """Problems where the root directory's entries changed other than those
    named in may_change, made, rewritten or deleted."""
    problems = []
    for n, (was, now) in enumerate(zip(before, after)):
        if was == now:
            continue
        names = {entry_name(e) for e in (was, now) if e[0] not in (0, 0xE5)}
        if not names or not names <= set(may_change):
            problems.append(f"root entry {n}: {was!r} became {now!r}")
    return problems


def no_room_input():
    """A parameter file of one cluster, and updates that make it three."""
    parameter = b"AB=1\r\nCD=2\r\n"
    updates = b"".join(b"%02d=%s\r\n" % (i, b"n" * 90) for i in range(25))
    return parameter, updates


def no_free_cluster(root, drive):
    """Two 360 KiB floppies whose every cluster is taken: on the first the
    run is made in A:\\, its workfile there too; on the second from
    C:\\NOROOM, on A:\\P.TXT. Their images, root entries before the runs,
    and batch lines."""
    parameter, updates = no_room_input()
    folder = os.path.join(root, "noroom")
    os.makedirs(folder)
    for name, data in (("P.TXT", parameter), ("U.TXT", updates)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(drive, "NOROOM"))
    with open(os.path.join(drive, "NOROOM", "U.TXT"), "wb") as f:
        f.write(updates)
    floppies = []
    for tag, folder_of_run in (("NOROOM1", "A:\\"), ("NOROOM2", "C:\\NOROOM")):
        image = os.path.join(root, tag + ".ima")
        make_image(image, 360)
        mtool("mcopy", "-i", image, os.path.join(folder, "P.TXT"),
              os.path.join(folder, "U.TXT"), "::")
        left = int(re.search(r"([\d ]+) bytes free",
                             mtool("mdir", "-i", image, "::")).group(1)
                   .replace(" ", ""))
        filler = os.path.join(root, "filler-" + tag)
        with open(filler, "wb") as f:
            f.write(b"\xf6" * left)
        mtool("mcopy", "-i", image, filler, "::FILLER.DAT")
        updates_path = "U.TXT" if tag == "NOROOM1" else "C:\\NOROOM\\U.TXT"
        lines = [f"IMGMOUNT A {image} -t floppy >NUL"]
        lines += run_dos_cases.run_lines(tag, folder_of_run,
                                         ["A:\\P.TXT", updates_path])
        lines += ["IMGMOUNT -U A >NUL"]
        floppies.append((tag, image, root_entries(image), lines))
    return floppies


def check_no_free_cluster(floppies, out_dir, drive, root):
    parameter, updates = no_room_input()
    expected = model.updated(parameter, updates)
    results = []
    for tag, image, before, _ in floppies:
        back = os.path.join(root, "back-" + tag)
        read_back(image, back)
        files = run_dos_cases.dos_files(back)
        got = run_dos_cases.outcome(out_dir, tag)
        if tag == "NOROOM1":
            name = "no free cluster for the workfile"
            message = "Workfile I/O error"
            want = {"P.TXT": parameter, "U.TXT": updates,
                    model.WORKFILE: b""}
            may_change = [model.WORKFILE]
        else:
            name = "no free cluster for the new text, the workfile on C:"
            message = "Parameter file I/O error"
            want = {"P.TXT": b"", "U.TXT": updates, "TEMPSYSP.NEW": b""}
            may_change = ["P.TXT", "TEMPSYSP.NEW"]
        files.pop("FILLER.DAT", None)
        problems = []
        if got != ("1", model.failure_text(message)):
            problems.append(f"outcome {got!r}, expected {message}")
        problems += casefile.compare(files, want)
        if tag == "NOROOM2":
            work = casefile.read_file(
                os.path.join(drive, "NOROOM", model.WORKFILE))
            if work != expected:
                problems.append(f"the workfile holds {work!r}")
        problems += root_changes(before, root_entries(image), may_change)
        problems += fsck_problems(image)
        results.append((name, problems))
    return results


def full_root(root, tag="FULLROOT", then=()):
    """A 360 KiB floppy whose root directory has one free entry, which the
    workfile takes: the marker finds none. The run's output under tag, and
    then the lines given, in A:\\."""
    parameter, updates = b"AB=1\r\n", b"ab=2\r\n"
    image = os.path.join(root, tag + ".ima")
    make_image(image, 360)
    folder = os.path.join(root, tag)
    os.makedirs(folder)
    names = []
    for name, data in [("P.TXT", parameter), ("U.TXT", updates)] + [
            (f"F{n:03d}.DAT", b"") for n in range(len(root_entries(image)))]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        names.append(os.path.join(folder, name))
    # Empty fillers take an entry each and no cluster, until the root is
    # full; one is then deleted again for the workfile.
    subprocess.run(["mcopy", "-i", image] + names + ["::"], env=MTOOLS,
                   capture_output=True, timeout=120)
    taken = [e for e in root_entries(image) if e[0] not in (0, 0xE5)]
    mtool("mdel", "-i", image, "::" + entry_name(taken[-1]))
    lines = [f"IMGMOUNT A {image} -t floppy >NUL"]
    lines += run_dos_cases.run_lines(tag, "A:\\", ["P.TXT", "U.TXT"])
    lines += ["A:"] + list(then) + ["C:", "IMGMOUNT -U A >NUL"]
    return image, lines, parameter, model.updated(parameter, updates)


# The manual's own copy of the new text after "Parameter file deletion
# error" (its ATTRIB step aside: DOSBox has none, and the file is not
# read-only here).
COPY_OVER = ["DEL P.TXT", "COPY TEMPSYSP.TMP P.TXT", "DEL TEMPSYSP.TMP"]


def check_copied_over(image, out_dir, root, expected):
    """The folder back to normal: the new text under its name, no workfile
    to refuse the next run, no marker, a clean image."""
    back = os.path.join(root, "back-copyover")
    read_back(image, back)
    files = {name: data
             for name, data in run_dos_cases.dos_files(back).items()
             if not name.startswith("F")}
    problems = []
    got = run_dos_cases.outcome(out_dir, "COPYOVER")
    if got != ("1", model.failure_text("Parameter file deletion error")):
        problems.append(f"outcome {got!r}")
    problems += casefile.compare(files, {"P.TXT": expected,
                                         "U.TXT": b"ab=2\r\n"})
    problems += fsck_problems(image)
    return [("the manual's copy after a deletion error leaves the folder "
             "normal", problems)]


def check_full_root(image, out_dir, root, parameter, expected):
    back = os.path.join(root, "back-fullroot")
    read_back(image, back)
    files = run_dos_cases.dos_files(back)
    problems = []
    got = run_dos_cases.outcome(out_dir, "FULLROOT")
    if got != ("1", model.failure_text("Parameter file deletion error")):
        problems.append(f"outcome {got!r}")
    if files.get("P.TXT") != parameter:
        problems.append(f"P.TXT holds {files.get('P.TXT')!r}")
    if files.get(model.WORKFILE) != expected:
        problems.append(f"the workfile holds {files.get(model.WORKFILE)!r}")
    if "TEMPSYSP.NEW" in files:
        problems.append("a marker was made")
    free = [e for e in root_entries(image) if e[0] in (0, 0xE5)]
    if free:
        problems.append(f"{len(free)} root entries were free for the marker")
    problems += fsck_problems(image)
    return [("a root directory with no room for the marker", problems)]


def check_fill_levels(images, out_dir, root):
    parameter, updates = full_disk_input()
    expected = model.updated(parameter, updates)
    results = []
    seen = set()
    for free, image in images:
        tag = f"F{free:03d}"
        problems = []
        got = run_dos_cases.outcome(out_dir, tag)
        back = os.path.join(root, "back-" + tag)
        read_back(image, back)
        files = run_dos_cases.dos_files(os.path.join(back, "C0"))
        param, work = files.get("P.TXT"), files.get(model.WORKFILE)
        full_file = None
        if got is None:
            problems.append("the run did not happen")
        elif got == ("0", b""):
            seen.add("success")
            if param != expected or work is not None:
                problems.append(f"success with parameter {param!r}")
        elif got == ("1", model.failure_text("Workfile I/O error")):
            seen.add("workfile full")
            full_file = "/C0/" + model.WORKFILE
            if param != parameter or not expected.startswith(work or b"x"):
                problems.append("the parameter file or the workfile changed")
        elif got == ("1", model.failure_text("Parameter file I/O error")):
            seen.add("parameter file full")
            full_file = "/C0/P.TXT"
            if work != expected or not expected.startswith(param or b""):
                problems.append("the workfile is not the whole text")
        else:
            problems.append(f"outcome {got!r}")
        problems += fsck_problems(image, full_file)
        results.append((f"{free} free clusters on a 360 KiB floppy",
                        problems))
    for kind in ("success", "workfile full", "parameter file full"):
        if kind not in seen:
            results.append((f"some fill level ends in {kind}",
                            ["no level did"]))
    return results


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="TOVRIN.COM")
    parser.add_argument("--cases", required=True)
    parser.add_argument("--dosbox", default="dosbox")
    parser.add_argument("--only", help="run just the table case of this name")
    args = parser.parse_args()
    cases = (casefile.load(args.cases, "dos", args.only) +
             [c for c in casefile.load(args.cases, "fat", args.only)
              if "dos" not in c.get("hosts", ["dos"])])
    levels = [1, 2, 6, 12, 13, 14, 15, 20, 25, 26, 27, 28, 40]
    with tempfile.TemporaryDirectory() as root:
        drive = run_dos_cases.set_up_drive(root, args.program)
        image = os.path.join(root, "cases.ima")
        lines = image_cases(cases, image, root)
        commands = [f"IMGMOUNT A {image} -t floppy"]
        images = fill_levels(root, levels) if args.only is None else []
        floppies = no_free_cluster(root, drive) if args.only is None else []
        fullroot = full_root(root) if args.only is None else None
        copied = (full_root(root, "COPYOVER", COPY_OVER)
                  if args.only is None else None)
        lines += ["IMGMOUNT -U A >NUL"]
        for floppy in floppies:
            lines += floppy[3]
        if fullroot is not None:
            lines += fullroot[1] + copied[1]
        for free, fill_image in images:
            lines += [f"IMGMOUNT A {fill_image} -t floppy >NUL"]
            lines += run_dos_cases.run_lines(f"F{free:03d}", "A:\\C0",
                                             ["P.TXT", "U.TXT"])
            lines += ["IMGMOUNT -U A >NUL"]
        with open(os.path.join(drive, "RUNALL.BAT"), "w", newline="") as f:
            f.write(run_dos_cases.batch(lines))
        if not run_dos_cases.run_dosbox(args.dosbox, root, drive, commands):
            return 1
        out_dir = os.path.join(drive, "OUT")
        results = check_image_cases(cases, image, root, out_dir)
        results += check_fill_levels(images, out_dir, root)
        results += check_no_free_cluster(floppies, out_dir, drive, root)
        if fullroot is not None:
            results += check_full_root(fullroot[0], out_dir, root,
                                       *fullroot[2:])
            results += check_copied_over(copied[0], out_dir, root,
                                         copied[3])
        return casefile.report(results)


if __name__ == "__main__":
    sys.exit(main())
