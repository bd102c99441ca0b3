#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The case table on a file system that clones: an XFS image with
reflink, loop-mounted under the build folder. There the new parameter file
shares the workfile's blocks instead of being a copy; every case must end
as it does where the copy is made, strace must see the clone made, and a
run of the clone path must leave the same bytes as a run of the copy path.

Needs root, mkfs.xfs (Debian's xfsprogs) and loop mounts; where one is
missing, says so and exits with 77 (skipped). Without strace it fails:
the clone would not be seen."""
import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

import left_behind

SKIPPED = 77
FICLONE = 0x40049409  # _IOW(0x94, 9, int)


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIPPED)


def clones(directory):
    """Whether the file system under directory clones a file."""
    a, b = (os.path.join(directory, name) for name in ("probe.a", "probe.b"))
    try:
        with open(a, "wb") as f:
            f.write(b"x" * 4096)
        with open(a, "rb") as src, open(b, "wb") as dst:
            fcntl.ioctl(dst.fileno(), FICLONE, src.fileno())
        return True
    except OSError:
        return False
    finally:
        for path in (a, b):
            if os.path.exists(path):
                os.unlink(path)


def sample_text():
    """Lines of two-letter keys over several MiB, with updates to match."""
    keys = [bytes([a, b]) for a in range(65, 91) for b in range(65, 91)]
    text = b"".join(keys[n % len(keys)] + b"=value %d\r\n" % n
                    for n in range(300000))
    updates = b"".join(keys[n * 10] + b"=new %d\n" % n for n in range(63))
    return text, updates


def run_once(program, directory, text, updates, trace=None):
    """The parameter file's bytes after a run in directory; the run's
    ioctl calls go to trace where given."""
    for name, data in (("P.TXT", text), ("U.TXT", updates)):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    command = [program, "P.TXT", "U.TXT"]
    if trace:
        command = ["strace", "-e", "trace=ioctl", "-o", trace] + command
    subprocess.run(command, cwd=directory, check=True, timeout=120)
    with open(os.path.join(directory, "P.TXT"), "rb") as f:
        return f.read()


def reflink_mount(work, megabytes):
    """An XFS image with reflink of that size, work/xfs.img, loop-mounted
    on work/xfs; or None and the reason there is none."""
    if os.geteuid() != 0:
        return None, "a loop mount needs root"
    if shutil.which("mkfs.xfs") is None:
        return None, "no mkfs.xfs (apt-get install xfsprogs)"
    image, mount = os.path.join(work, "xfs.img"), os.path.join(work, "xfs")
    os.makedirs(mount, exist_ok=True)
    with open(image, "wb") as f:
        f.truncate(megabytes << 20)
    subprocess.run(["mkfs.xfs", "-q", "-f", "-m", "reflink=1", image],
                   check=True, timeout=120)
    left_behind.mounted(mount, image)
    if subprocess.run(["mount", "-o", "loop", image, mount],
                      timeout=120).returncode != 0:
        os.unlink(image)
        return None, "the loop mount was refused"
    return mount, None


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("--work", required=True, help="folder for the image")
    args = parser.parse_args()
    for name in ("program", "cases", "work"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if os.geteuid() != 0:
        skip("a loop mount needs root")
    if shutil.which("mkfs.xfs") is None:
        skip("no mkfs.xfs (apt-get install xfsprogs)")
    if shutil.which("strace") is None:
        print("FAILED: no strace (apt-get install strace): the clone itself "
              "would not be seen")
        return 1
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(args.work, exist_ok=True)
    mount, why = reflink_mount(args.work, 400)
    if mount is None:
        skip(why)
    image = os.path.join(args.work, "xfs.img")
    failed = False
    try:
        if not clones(mount):
            raise SystemExit("the XFS image does not clone")
        result = subprocess.run(
            [sys.executable, os.path.join(here, "run_cases.py"), "--program",
             args.program, "--cases", args.cases],
            env=dict(os.environ, TMPDIR=mount), timeout=600)
        if result.returncode != 0:
            print("FAILED on XFS: the case table")
            failed = True

        text, updates = sample_text()
        with tempfile.TemporaryDirectory(dir=mount) as on_xfs, \
                tempfile.TemporaryDirectory(dir=args.work) as elsewhere:
            trace = os.path.join(args.work, "ioctl.trace")
            cloned = run_once(args.program, on_xfs, text, updates, trace)
            with open(trace) as f:
                calls = f.read()
            os.unlink(trace)
            if not any("FICLONE" in line and line.rstrip().endswith("= 0")
                       for line in calls.splitlines()):
                print("FAILED: no clone made on XFS:\n" + calls)
                failed = True
            if clones(elsewhere):
                print("note: the build folder clones too: no copy path here")
            copied = run_once(args.program, elsewhere, text, updates)
            if cloned != copied:
                print("FAILED: the clone path's text differs from the copy's")
                failed = True
    finally:
        subprocess.run(["umount", mount], check=True, timeout=120)
        os.unlink(image)
    if failed:
        return 1
    print("XFS with reflink: the cases, and the clone path as the copy")
    return 0


if __name__ == "__main__":
    sys.exit(main())
