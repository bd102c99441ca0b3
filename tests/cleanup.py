#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""After the last test: ends the processes the tests marked that still
run, unmounts what they mounted and detaches the loop devices
of their images, as tests/e2e/left_behind.py wrote them down. A test that
was stopped at its time limit leaves such things; each one found is
named. Fails where one cannot be cleaned away."""
import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "e2e"))
import left_behind  # noqa: E402


def marked_processes(marks):
    """The processes that carry one of the marks in their environment."""
    wanted = {f"{left_behind.MARK}={mark}".encode() for mark in marks}
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                variables = set(f.read().split(b"\0"))
        except OSError:
            continue  # gone, or not this user's
        if variables & wanted:
            found.append(int(name))
    return found


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "?"


def mount_points():
    with open("/proc/self/mounts") as f:
        return {line.split()[1].replace("\\040", " ") for line in f}


def end_processes(marks):
    left = marked_processes(marks)
    for pid in left:
        print(f"ending process {pid} left by a test: {command_of(pid)}")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while left and time.monotonic() < deadline:
        left = [p for p in left if not is_gone(p)]
        time.sleep(0.05)
    return [f"process {pid} did not end" for pid in left]


def is_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def unmount(points):
    problems = []
    for point in points:
        if point not in mount_points():
            continue
        print(f"unmounting {point}, left mounted by a test")
        done = subprocess.run(["umount", point], capture_output=True,
                              text=True, timeout=60)
        if done.returncode != 0:
            done = subprocess.run(["umount", "-l", point], capture_output=True,
                                  text=True, timeout=60)
        if done.returncode != 0:
            problems.append(f"{point} cannot be unmounted: {done.stderr}")
    return problems


def detach(images):
    problems = []
    for image in images:
        try:
            found = subprocess.run(["losetup", "-j", image], capture_output=True,
                                   text=True, timeout=60).stdout
        except FileNotFoundError:
            return [f"no losetup to detach the loop devices of {image}"]
        for line in found.splitlines():
            device = line.split(":", 1)[0]
            print(f"detaching {device} ({image}), left by a test")
            done = subprocess.run(["losetup", "-d", device],
                                  capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                problems.append(f"{device} cannot be detached: {done.stderr}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    marks, points, images = [], [], []
    try:
        with open(args.record) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    for line in lines:
        what, _, rest = line.partition(" ")
        if what == "process":
            marks.append(rest)
        elif what == "mount":
            points.append(rest)
        elif what == "image":
            images.append(rest)
    problems = end_processes(marks)
    # The deepest mount first, should one be inside another.
    problems += unmount(sorted(set(points), key=len, reverse=True))
    problems += detach(sorted(set(images)))
    for problem in problems:
        print(f"FAILED: {problem}")
    if not problems and os.path.exists(args.record):
        os.unlink(args.record)
    print(f"{len(marks)} tests' processes, {len(set(points))} mounts and "
          f"{len(set(images))} images looked at: "
          f"{'nothing left' if not problems else 'some left'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
