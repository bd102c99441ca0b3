#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times tovrin on a parameter file written just before the run, as a
script writes or copies the file and runs tovrin at once, against the same
run on a file written a second before, and against `sed -i ... && sync`
and `unix2dos && sync` on files of either age; on the root disk's file
system, on loop images of XFS and btrfs (each once with its image on the
root disk, where each of its flushes is a journal commit of the root
disk's, and once in memory, where a flush costs nothing but the file
system's own work) and on ext4 with 128-byte inodes (whole-second
stamps), where a changed file may not show a new stamp.
Then ten runs in a row on one file on ext4 with 128-byte inodes against
ten on a plain ext4 image, the two taking turns within each round, and
the syncs of one run counted with strace.

Run as root from the top of the tree (loop mounts; xfsprogs, btrfs-progs,
e2fsprogs, dos2unix and strace installed where missing):

    python3 bench/file_systems.py [--rounds N]

Every ratio is taken within a round, the tools taking turns in it, and the
median, least and greatest of the rounds' ratios are printed, then a
verdict per target. Images and files are made under build-bench/ and
removed at the end."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the builds, the inputs and the timer)

SIZE = 1 << 10
# Long enough for any clock a file system keeps (whole seconds included)
# to have stepped since the file was written.
OLD_SECONDS = 1.1
PEERS = {
    "sed -i && sync": ["sh", "-c", "sed -i 's/$/\\r/' P.TXT && sync P.TXT"],
    "unix2dos && sync": ["sh", "-c", "unix2dos -q P.TXT && sync P.TXT"],
}
# What tovrin must do against each peer, fresh or not, and against itself.
AT_MOST = {"sed -i && sync": 0.80, "unix2dos && sync": 0.90}
FRESH_AT_MOST = 1.10
TEN_RUNS_AT_MOST = 1.5
SYNCS_HERE_AT_MOST = 5
SYNCS_ELSEWHERE_AT_MOST = 7


def folder_with_updates(top, name):
    folder = os.path.join(top, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "U.TXT"), "wb") as f:
        f.write(b"".join(line + b"\n" for line in bench.updates()))
    return folder


def write_input(master, folder):
    """The parameter file written anew, as a script would copy it."""
    shutil.copyfile(master, os.path.join(folder, "P.TXT"))


def one_round(tools, master, folders, old_first):
    """Each tool once on a file written OLD_SECONDS before (all of those
    written first, then one wait), and once on a file written just before
    it runs: the old files' runs first or last, as old_first says, so that
    neither age always comes right after the wait."""
    seconds = {}
    for name in tools:
        write_input(master, folders["old " + name])
    time.sleep(OLD_SECONDS)

    for age in ("old", "fresh") if old_first else ("fresh", "old"):
        for name, command in tools.items():
            folder = folders["old " + name] if age == "old" else folders[name]
            os.sync()
            if age == "fresh":
                write_input(master, folder)
            seconds[(name, age)] = bench.run(command, folder)
    return seconds


def measure_ages(program, top, rounds):
    tools = {"tovrin": [program, "P.TXT", "U.TXT"]} | PEERS
    folders = {}
    for i, name in enumerate(tools):
        folders[name] = folder_with_updates(top, f"fresh{i}")
        folders["old " + name] = folder_with_updates(top, f"old{i}")
    master = os.path.join(top, "master")
    bench.write_parameter_file(master, SIZE, False)
    found = []
    names = list(tools)
    for turn in range(rounds):
        order = names[turn % len(names):] + names[:turn % len(names)]
        found.append(one_round({n: tools[n] for n in order}, master, folders,
                               turn % 2 == 0))
    for folder in folders.values():
        shutil.rmtree(folder)
    os.unlink(master)
    return found


def ratio(found, ours, peer):
    per_round = [r[ours] / r[peer] for r in found]
    return statistics.median(per_round), min(per_round), max(per_round)


def ten_runs(program, tops, rounds_of):
    """Wall seconds of ten runs in a row on one file (each run meets the
    file the one before it wrote), the file written a second before, in
    each of the folders tops (by label), taking turns within each round."""
    folders = {label: folder_with_updates(top, "ten")
               for label, top in tops.items()}
    master = os.path.join(bench.OUT, "ten-master")
    bench.write_parameter_file(master, SIZE, False)
    times = {label: [] for label in tops}
    labels = list(tops)
    for turn in range(rounds_of):
        for label in labels[turn % 2:] + labels[:turn % 2]:
            write_input(master, folders[label])
            time.sleep(OLD_SECONDS)
            os.sync()
            start = time.perf_counter()
            for _ in range(10):
                bench.run([program, "P.TXT", "U.TXT"], folders[label])
            times[label].append(time.perf_counter() - start)
    for folder in folders.values():
        shutil.rmtree(folder)
    os.unlink(master)
    return times


def syncs_of_one_run(program, top, typed):
    """The fsync, fdatasync, syncfs and sync calls of one run, counted by
    strace, the parameter file named as typed from the folder top."""
    folder = folder_with_updates(top, "syncs")
    os.makedirs(os.path.join(folder, "sub"))
    master = os.path.join(top, "master")
    bench.write_parameter_file(master, SIZE, False)
    target = os.path.join(folder, typed)
    shutil.copyfile(master, target)
    log = os.path.join(top, "syncs.log")
    subprocess.run(["strace", "-f", "-o", log, "-e",
                    "trace=fsync,fdatasync,syncfs,sync",
                    program, typed, "U.TXT"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    with open(log) as f:
        calls = [line for line in f
                 if "sync" in line and "resumed" not in line
                 and "+++" not in line]
    shutil.rmtree(folder)
    os.unlink(master)
    os.unlink(log)
    return len(calls)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("file_systems.py: run as root (loop mounts)")
    bench.install_missing({"mkfs.xfs": "xfsprogs", "mkfs.btrfs": "btrfs-progs",
                           "mkfs.ext4": "e2fsprogs", "unix2dos": "dos2unix",
                           "strace": "strace"})
    program = bench.build(True)
    os.makedirs(bench.OUT, exist_ok=True)
    xfs = ["mkfs.xfs", "-q", "-f"]
    btrfs = ["mkfs.btrfs", "-q", "-f"]
    ext4 = ["mkfs.ext4", "-q", "-F"]
    ext4_128 = ext4 + ["-I", "128"]
    disk = bench.OUT
    memory = "/dev/shm"
    # The file systems timed, each with whether the targets of the
    # peers hold there (ext4 with 128-byte inodes is timed for its ten
    # runs in a row).
    systems = [
        ("ext4 (root disk)", None, None, True),
        ("xfs image, root disk", xfs, disk, True),
        ("btrfs image, root disk", btrfs, disk, True),
        ("xfs image, memory", xfs, memory, True),
        ("btrfs image, memory", btrfs, memory, True),
        ("ext4 image, 128-byte", ext4_128, disk, False),
    ]
    ages = {}
    judged = {}
    for label, mkfs, backing, peers_judged in systems:
        judged[label] = peers_judged
        if mkfs is None:
            ages[label] = measure_ages(program, bench.OUT, args.rounds)
            continue
        with bench.LoopImage("fs-bench", mkfs, backing) as mount:
            ages[label] = measure_ages(program, mount, args.rounds)
    with bench.LoopImage("ext4-ten", ext4, disk) as plain, \
            bench.LoopImage("ext4-128-ten", ext4_128, disk) as whole_seconds:
        ten = ten_runs(program, {"ext4 image": plain,
                                 "ext4 image, 128-byte inodes": whole_seconds},
                       max(4, args.rounds // 2))
    syncs = {typed: syncs_of_one_run(program, bench.OUT, typed)
             for typed in ("P.TXT", "sub/P.TXT")}

    print(f"1 KiB, static build, {args.rounds} rounds: tovrin's seconds over "
          "the other's in each round (median, min, max)")
    print(f"{'file system':<24} {'tovrin against':<32} {'median':>7} "
          f"{'min':>6} {'max':>6}  {'tovrin s':>8} {'other s':>8}")
    targets = []
    for label, found in ages.items():
        rows = [(("tovrin", "fresh"), ("tovrin", "old"),
                 "itself on an old file", FRESH_AT_MOST)]
        for peer, most in AT_MOST.items():
            for age in ("fresh", "old"):
                rows.append(((("tovrin", age)), (peer, age),
                             f"{peer}, {age}", most))
        for ours, peer, what, most in rows:
            med, low, high = ratio(found, ours, peer)
            ours_s = statistics.median(r[ours] for r in found)
            peer_s = statistics.median(r[peer] for r in found)
            print(f"{label:<24} {what:<32} {med:7.3f} {low:6.3f} {high:6.3f}"
                  f"  {ours_s:8.4f} {peer_s:8.4f}")
            if judged[label] or peer[0] == "tovrin":
                targets.append((f"{label}: tovrin on a {ours[1]} file at "
                                f"most {most:.2f}x {what}", med <= most))
    per_round = [a / b for a, b in zip(ten["ext4 image, 128-byte inodes"],
                                       ten["ext4 image"])]
    med = statistics.median(per_round)
    print(f"ten runs in a row: ext4 image {statistics.median(ten['ext4 image']):.3f} s, "
          f"with 128-byte inodes "
          f"{statistics.median(ten['ext4 image, 128-byte inodes']):.3f} s; "
          f"ratio {med:.3f} ({min(per_round):.3f}, {max(per_round):.3f})")
    targets.append(("ten runs on ext4 with 128-byte inodes at most "
                    f"{TEN_RUNS_AT_MOST:.1f}x ten on plain ext4",
                    med <= TEN_RUNS_AT_MOST))
    print(f"syncs of one run: {syncs['P.TXT']} with the parameter file in the "
          f"current folder, {syncs['sub/P.TXT']} in a subfolder")
    targets.append((f"at most {SYNCS_HERE_AT_MOST} syncs in the current folder",
                    syncs["P.TXT"] <= SYNCS_HERE_AT_MOST))
    targets.append((f"at most {SYNCS_ELSEWHERE_AT_MOST} syncs elsewhere",
                    syncs["sub/P.TXT"] <= SYNCS_ELSEWHERE_AT_MOST))
    print("== verdicts")
    for what, met in targets:
        print(f"{'met   ' if met else 'MISSED'} {what}")
    return 0 if all(met for _, met in targets) else 1


if __name__ == "__main__":
    sys.exit(main())
