#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Crash states: a run is traced with strace, and its calls are replayed
through a model of a crash after each one. What a sync made durable
survives: a file's data, size and mode as at its last fsync (empty, of
its creation mode, where it never had one), and a folder's entries
(create, rename, link, unlink) as at the folder's last fsync; files there
before the run are durable as they were. Each change made since may have
reached the disk or not: a folder's in any combination the folder could
show (a rename moves its name whole; a name is made only where there was
none), a file's modes in the order they were set; data never does.

Each crash state must keep (1) the whole old or the whole updated text
under a name the user is told of: the parameter file's, the workfile
TEMPSYSP.TMP in the current folder, or the old file's private name
TEMPSYSP.OLD.<pid> beside it; and (2) no partial parameter file readable
(a mode other than 000) without the marker TEMPSYSP.NEW beside it.

Then the run's syncs are taken out (the fault build's skip), each alone,
and from the last back as many as can go without a bad state: the syncs
left are those the text needs, and each is taken out of them in turn. The
model must find at least one sync needed; otherwise it could not fail.
--plant runs the fault build with a fault of one's own instead.

Shapes: the parameter file in the current folder, in another, larger
than the program's 64 KiB buffer, and made as a clone on an XFS image
with reflink (root, mkfs.xfs and a loop mount; else skipped, with the
reason)."""
import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import left_behind  # noqa: E402
import model  # noqa: E402
import run_xfs_cases  # noqa: E402

WORK = model.WORKFILE
MARKER = "TEMPSYSP.NEW"
ASIDE = "TEMPSYSP.OLD."
UMASK = 0o022  # the runs' own (main sets it)
RUN_LIMIT = 60  # seconds for one traced run; each takes well under one


def lines_of(n, width):
    return b"".join(b"K%d=%s\r\n" % (i % 10, b"v" * (i * 7 % width))
                    for i in range(n))


UPDATES = b"k3=new three\r\nk5=new five\r\nzz=added\r\n"

# Name, the parameter file's path from the current folder, its text, and
# whether the run is made on the XFS image, where the new file is a clone.
SHAPES = [
    ("small", "P.TXT", lines_of(6, 20), False),
    ("subfolder", "sub/P.TXT", lines_of(6, 20), False),
    ("several buffers", "P.TXT", lines_of(4000, 90), False),
    ("clone", "P.TXT", lines_of(4000, 90), True),
]


def text(hexed):
    """A string of strace -xx, as bytes."""
    return bytes.fromhex(hexed.replace("\\x", ""))


STRING = r'"((?:\\x[0-9a-f]{2})*)"'
FILE = r"(-?\d+|AT_FDCWD)<((?:\\x[0-9a-f]{2})*)>"
LINE = re.compile(r"^\d+ +(\w+)\((.*)\) += (-?\d+)")


def args_of(rest):
    """A call's arguments, strings and files decoded: a file is (number,
    path)."""
    found = []
    for part in re.finditer(r"\s*(?:" + STRING + "|" + FILE + r"|([^,]+))",
                            rest):
        if part.group(1) is not None:
            found.append(text(part.group(1)))
        elif part.group(2) is not None:
            found.append((part.group(2), text(part.group(3)).decode()))
        else:
            found.append(part.group(4).strip())
    return found


def traced_calls(trace):
    """The trace's finished calls: (name, arguments, result)."""
    calls = []
    with open(trace) as f:
        for line in f:
            if "<unfinished" in line or "resumed>" in line:
                raise SystemExit(f"an interrupted call in the trace: {line}")
            match = LINE.match(line)
            if match:
                name, rest, result = match.groups()
                calls.append((name, args_of(rest), int(result)))
    return calls


class Inode:
    def __init__(self, data, mode):
        self.data, self.mode = bytearray(data), mode
        self.durable = (bytes(data), mode)  # as at its last fsync


class Disk:
    """The files and folders of the run as the run sees them, and as a
    crash would leave them: what the syncs made durable, and the changes
    made since, each of which may have reached the disk or not. A folder's
    changes may reach it in any combination the folder could show (a
    rename moves its name whole, a name is made only where there was
    none); a file's changes of mode, in the order they were made."""

    def __init__(self, root):
        self.entries, self.durable_entries = {}, {}
        for folder, _, names in os.walk(root):
            self.entries[folder] = {}
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    data = f.read()
                mode = os.stat(path).st_mode & 0o7777
                self.entries[folder][name] = Inode(data, mode)
            self.durable_entries[folder] = dict(self.entries[folder])
        self.files = {}  # number -> [inode or folder path, offset]
        # For each folder, its entries' changes since its last sync: each
        # a list of (name, its inode before, after), None where there is
        # none; for each file, its modes since its last fsync.
        self.unsynced = {}

    def place(self, at, name):
        """A call's folder and name: at is the file argument it is
        relative to."""
        path = os.path.normpath(os.path.join(at[1], name.decode()))
        return os.path.dirname(path), os.path.basename(path)

    def change(self, folder, *names):
        """Entries of folder changed at once: each a name and its inode or
        None."""
        entries = self.entries[folder]
        change = [(name, entries.get(name), inode) for name, inode in names]
        for name, inode in names:
            entries.pop(name, None)
            if inode is not None:
                entries[name] = inode
        self.unsynced.setdefault(folder, []).append(change)

    def apply(self, name, args, result):
        """One successful call's effect on the disk."""
        if result < 0:
            return
        if name == "openat":
            folder, base = self.place(args[0], args[1])
            path = os.path.join(folder, base)
            if path in self.entries:  # a folder, held for its syncs
                self.files[result] = [path, 0]
                return
            names = self.entries.get(folder)
            if names is None:  # the program's libraries and the like
                return
            if base not in names:
                self.change(folder, (base, Inode(b"", int(args[3], 8)
                                                 & ~UMASK)))
            elif "O_TRUNC" in args[2]:
                del names[base].data[:]
            self.files[result] = [names[base], 0]
        elif name in ("read", "write", "lseek", "fsync", "fdatasync",
                      "fchmod", "ioctl", "close", "ftruncate"):
            self.apply_to_file(name, args, result)
        elif name == "unlinkat":
            folder, base = self.place(args[0], args[1])
            if folder in self.entries:
                self.change(folder, (base, None))
        elif name in ("renameat2", "renameat", "linkat"):
            (folder, source), (to_folder, target) = \
                self.place(args[0], args[1]), self.place(args[2], args[3])
            if folder not in self.entries:
                return
            if folder != to_folder:
                raise SystemExit(f"{name} between folders: not modelled")
            names = self.entries[folder]
            moved = [(target, names[source])]
            if name != "linkat":
                exchanged = names.get(target) \
                    if "RENAME_EXCHANGE" in str(args[4:]) else None
                moved.insert(0, (source, exchanged))
            self.change(folder, *moved)

    def apply_to_file(self, name, args, result):
        number = int(args[0][0])
        held = self.files.get(number)
        if held is None:
            return
        if name == "close":
            del self.files[number]
            return
        thing, offset = held
        if isinstance(thing, str):  # a folder
            if name == "fsync":
                self.durable_entries[thing] = dict(self.entries[thing])
                self.unsynced.pop(thing, None)
            return
        if name == "read":
            held[1] += result
        elif name == "write":
            data = args[1][:result]
            thing.data[offset:offset + len(data)] = data
            held[1] += len(data)
        elif name == "lseek":
            held[1] = result
        elif name == "ftruncate":
            del thing.data[int(args[1]):]
        elif name == "fchmod":
            thing.mode = int(args[1], 8)
            self.unsynced.setdefault(thing, []).append(thing.mode)
        elif name == "fdatasync":
            thing.durable = (bytes(thing.data), thing.durable[1])
        elif name == "fsync":
            thing.durable = (bytes(thing.data), thing.mode)
            self.unsynced.pop(thing, None)
        elif name == "ioctl" and "FICLONE" in args[1]:
            source = self.files[int(args[2])][0]
            thing.data[:] = source.data

    def as_seen(self):
        """The disk as the run sees it: folder -> name -> (data, mode)."""
        return {f: {name: (bytes(inode.data), inode.mode)
                    for name, inode in names.items()}
                for f, names in self.entries.items()}

    def crash_states(self):
        """Every disk a crash now may leave: for each, folder -> name ->
        (data, mode)."""
        choices = []
        for key, changes in self.unsynced.items():
            if isinstance(key, str):
                choices.append([(key, names) for names in
                                folder_states(self.durable_entries[key],
                                              changes)])
            else:  # some of the file's modes since its fsync, in order
                choices.append([(key, mode) for mode in
                                [key.durable[1]] + changes])
        for chosen in itertools.product(*choices):
            entries = dict(self.durable_entries)
            modes = {}
            for key, value in chosen:
                if isinstance(key, str):
                    entries[key] = value
                else:
                    modes[key] = value
            yield {f: {name: (inode.durable[0],
                              modes.get(inode, inode.durable[1]))
                       for name, inode in names.items()}
                   for f, names in entries.items()}


def folder_states(durable, changes):
    """The folder's entries where any of its changes reached the disk:
    those that find the names as they were made on, in order."""
    if len(changes) > 12:
        raise SystemExit(f"{len(changes)} unsynced changes of one folder: "
                         f"too many to try each combination")
    for reached in range(1 << len(changes)):
        names = dict(durable)
        for n, change in enumerate(changes):
            if not reached >> n & 1:
                continue
            if any(names.get(name) is not before
                   for name, before, _ in change):
                break  # a state the folder cannot be in
            for name, _, after in change:
                names.pop(name, None)
                if after is not None:
                    names[name] = after
        else:
            yield names


def told_names(state, cwd, folder, name):
    """The files of a state under the names the user is told of."""
    told = {n: f for n, f in state[folder].items()
            if n == name or n.startswith(ASIDE)}
    if WORK in state[cwd]:
        told[WORK] = state[cwd][WORK]
    return told


def problem_of(state, now, cwd, param, texts):
    """What is wrong with one crash state, if anything: now is the disk as
    the run sees it."""
    folder, name = os.path.split(param)
    there = state[folder]
    told = told_names(state, cwd, folder, name)
    if not any(data in texts for data, _ in told.values()):
        seen = told_names(now, cwd, folder, name)
        held = [f"{n} {len(told[n][0])} of its {len(seen[n][0])} bytes "
                f"durable" if n in told and n in seen else
                f"{n}'s entry not durable" if n in seen else
                f"{n} gone, its removal durable before"
                for n in sorted(set(told) | set(seen))]
        return f"no whole text under a name the user is told of " \
            f"({'; '.join(held) or 'none'})"
    data, mode = there.get(name, (None, 0))
    if data is not None and data not in texts and mode & 0o7777 and \
            MARKER not in there:
        return f"{name} readable (mode {mode:03o}) with {len(data)} bytes " \
            f"of the text, and no {MARKER} beside it"
    return None


def replay(trace, root, param, texts):
    """The traced run's crash states, after each of its calls on the
    run's files (numbered from 1): those that go wrong, as (call's
    number, call, problem), the number of states, and the syncs made."""
    disk = Disk(root)
    bad = []
    states = 0
    syncs = []
    number = 0
    for name, args, result in traced_calls(trace):
        disk.apply(name, args, result)
        if not any(isinstance(a, tuple) and a[1].startswith(root)
                   for a in args):
            continue
        number += 1
        now = disk.as_seen()
        if name in ("fsync", "fdatasync"):
            syncs.append(describe(name, args, root))
        for state in disk.crash_states():
            states += 1
            problem = problem_of(state, now, root, param, texts)
            if problem:
                bad.append((number, describe(name, args, root), problem))
    return bad, states, syncs


def describe(name, args, root):
    """A call as a reader would name it: its files relative to root."""
    shown = []
    for a in args:
        if isinstance(a, tuple):
            shown.append(os.path.relpath(a[1], root)
                         if a[1].startswith(root) else a[1])
        elif isinstance(a, bytes) and a:
            shown.append(a.decode("latin-1") if len(a) < 40
                         else f"{len(a)} bytes")
    return f"{name} {' '.join(shown)}"


def traced_run(program, root, param, original, env, trace):
    """One run in root on fresh files, under strace."""
    for folder, _, names in os.walk(root):
        for name in names:
            os.unlink(os.path.join(folder, name))
    path = os.path.join(root, param)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(original)
    with open(os.path.join(root, "U.TXT"), "wb") as f:
        f.write(UPDATES)
    # -y names each call's files, -xx writes every string as hex, -s
    # keeps each write whole.
    command = ["strace", "-f", "-y", "-xx", "-s",
               str(2 * len(original) + 4096), "-o", trace,
               "-e", "trace=%file,%desc,fsync,fdatasync",
               program, param, "U.TXT"]
    return subprocess.run(command, cwd=root, capture_output=True,
                          env=dict(os.environ, **env), timeout=RUN_LIMIT)


def firsts(bad):
    """The first bad state of each kind of problem: 'no whole text' and
    'no marker'."""
    seen = {}
    for number, call, problem in bad:
        seen.setdefault(problem.startswith("no whole"),
                        f"after call {number} ({call}): {problem}")
    return "; ".join(seen.values())


def check_shape(shape, root, programs, trace):
    """The shape's run and its syncs taken out: the lines of the report,
    and whether it failed."""
    name, param, original, clone = shape
    expected = model.updated(original, UPDATES)
    texts = (original, expected)
    root = os.path.realpath(root)

    def run_and_replay(program, fault):
        env = {"TOVRIN_FAULT": fault} if fault else {}
        result = traced_run(program, root, param, original, env, trace)
        with open(os.path.join(root, param), "rb") as f:
            left = f.read()
        if result.returncode != 0 or left != expected:
            raise SystemExit(f"{name}: the run went wrong: status "
                             f"{result.returncode}, {result.stdout!r}, "
                             f"{result.stderr[-500:]!r}")
        return replay(trace, root, os.path.join(root, param), texts)

    # Each set of syncs taken out is run and replayed once: the loops
    # below ask for some of them again.
    found_without = {}

    def bad_without(ks):
        taken_out = frozenset(ks)
        if taken_out not in found_without:
            found_without[taken_out] = run_and_replay(
                programs.faulty,
                ",".join(f"skip:fsync.{k}" for k in sorted(taken_out)))[0]
        return found_without[taken_out]

    planted = programs.plant
    bad, states, syncs = run_and_replay(
        programs.faulty if planted else programs.program, planted)
    if clone:
        with open(trace) as f:
            if not re.search(r"FICLONE, \d+\) = 0", f.read()):
                return [f"FAIL {name}: no clone made"], True
    lines = [f"{name}: {states} crash states, {len(syncs)} syncs: "
             f"{'; '.join(syncs)}"]
    shown = set()
    for number, call, problem in bad:
        if number not in shown:  # the first bad state after each call
            shown.add(number)
            lines.append(f"FAIL {name}: crash after call {number} ({call}): "
                         f"{problem}")
    if planted:
        return lines, bool(bad)
    caught = 0
    for k, sync in enumerate(syncs, 1):
        without = bad_without([k])
        caught += bool(without)
        found = f"{len(without)} bad states, {firsts(without)}" if without \
            else "no bad state"
        lines.append(f"  without sync {k} ({sync}): {found}")
    # The syncs the text needs: from the last back, each taken out where
    # no bad state comes of it; then each of those kept taken out of them.
    taken = []
    for k in range(len(syncs), 0, -1):
        if not bad_without(taken + [k]):
            taken.append(k)
    kept = [k for k in range(1, len(syncs) + 1) if k not in taken]
    lines.append(f"  without {', '.join(map(str, sorted(taken))) or 'none'} "
                 f"together: no bad state; the syncs kept, each taken out "
                 f"of them:")
    for k in kept:
        without = bad_without(taken + [k])
        caught += bool(without)
        lines.append(f"    {k} ({syncs[k - 1]}): {len(without)} bad states")
    return lines, bool(bad) or not caught


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="the real program")
    parser.add_argument("--faulty", required=True,
                        help="the program built with fault injection")
    parser.add_argument("--work", required=True, help="folder for the image")
    parser.add_argument("--plant", help="a fault for the fault build's "
                        "runs in place of the real program's, such as "
                        "skip:fsync.1: the crash states it leaves")
    programs = parser.parse_args()
    os.umask(UMASK)
    for name in ("program", "faulty", "work"):
        setattr(programs, name, os.path.abspath(getattr(programs, name)))
    if shutil.which("strace") is None:
        print("FAILED: no strace (apt-get install strace)")
        return 1
    os.makedirs(programs.work, exist_ok=True)
    failed = False
    mount = None
    try:
        for shape in SHAPES:
            where = programs.work
            if shape[3]:
                if mount is None:
                    mount, why = run_xfs_cases.reflink_mount(programs.work, 300)
                if mount is None:
                    print(f"{shape[0]}: skipped: {why}")
                    continue
                where = mount
            with tempfile.TemporaryDirectory(dir=where) as root:
                trace = os.path.join(programs.work, "calls.trace")
                lines, shape_failed = check_shape(shape, root, programs, trace)
                os.unlink(trace)
            print("\n".join(lines))
            failed |= shape_failed
    finally:
        if mount is not None:
            subprocess.run(["umount", mount], check=True, timeout=120)
            os.unlink(os.path.join(programs.work, "xfs.img"))
    print("FAILED" if failed else "every crash state keeps a whole text")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
