#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows host's own rules, under Wine, with the other programs that
put them to the test (tests/windows/test_helper.cpp): a program holding
the parameter file, a pipe server, a launcher passing a name that is no
UTF-16, another run's turn. Each case checks that the message matches
what the disk holds and that the text is never lost."""
import argparse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import casefile  # noqa: E402
import left_behind  # noqa: E402
import model  # noqa: E402
import run_cases  # noqa: E402
import wine_prefix  # noqa: E402

PARAMETER = b"AB first\r\nCD second\r\nEF third\r\n"
UPDATES = b"cd SECOND\r\nxy new\r\n"
UPDATED = b"AB first\r\ncd SECOND\r\nEF third\r\nxy new\r\n"
DELETION_ERROR = "Parameter file deletion error"
WORKFILE_ERROR = "Failed to open workfile"
OPEN_ERROR = "Failed to open parameter file"
IO_ERROR = "Parameter file I/O error"


class Host:
    def __init__(self, wine, program, helper, posix_program, prefix):
        self.wine = wine
        self.prefix = prefix
        self.program = program
        self.helper = helper
        self.posix_program = posix_program

    def command(self, which):
        """How the program of that name is started: "exe" under Wine, or
        "posix", the POSIX program of the same build."""
        return ([self.posix_program] if which == "posix" else
                [self.wine, self.program])

    def run(self, args, cwd, timeout=60):
        done = wine_prefix.run([self.wine, self.program] + args, cwd=cwd,
                               capture_output=True, stdin=subprocess.DEVNULL,
                               timeout=timeout)
        return done.returncode, done.stdout

    def ask(self, args, cwd):
        """What a helper that does not wait prints, and its status."""
        done = wine_prefix.run([self.wine, self.helper] + args, cwd=cwd,
                               capture_output=True, stdin=subprocess.DEVNULL,
                               timeout=60)
        return done.returncode, done.stdout

    def start(self, args, cwd):
        """A helper that holds what it took until released."""
        held = subprocess.Popen([self.wine, self.helper] + args, cwd=cwd,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        line = held.stdout.readline()
        if line.strip() != b"ready":
            held.kill()
            raise SystemExit(f"helper {args}: {line!r} "
                             f"{held.stderr.read()!r}")
        return held


def release(held):
    held.stdin.close()
    held.wait(timeout=60)


def wait_for(found, seconds):
    """Polls found() until it is true or seconds have passed."""
    ends = time.monotonic() + seconds
    while not found() and time.monotonic() < ends:
        time.sleep(0.001)
    return found()


def aside_names(root):
    return [n for n in os.listdir(root) if n.startswith("~tovrin-")]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make(root, files):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def file_problems(root, want, what=""):
    return [what + p for p in casefile.compare(run_cases.files_below(root), want)]


def problems_of(result, message, root, want, what=""):
    """Where the run's status, output and files are not what the message
    promises."""
    status, out = result
    want_out = b"" if message is None else model.failure_text(message)
    found = []
    if status != (0 if message is None else 1) or out != want_out:
        found.append(f"{what}status {status}, output {out!r}; expected "
                     f"{message or 'success'}")
    return found + file_problems(root, want, what)


# Another program holds the parameter file open: with the access and
# sharing given, may the run read it, and delete it? Where it may, the
# name must be free when the run says so, and the new file whole. A
# writer is refused at the open, as the run shares no writing.
HOLDERS = [
    ("an editor sharing deletion", "r", "rwd", None),
    ("a handle for attributes only", "a", "-", None),
    ("a reader without delete sharing", "r", "rw", DELETION_ERROR),
    ("a writer sharing reading alone", "w", "r", OPEN_ERROR),
    ("a writer sharing all", "w", "rwd", OPEN_ERROR),
]


def holder_cases(host):
    for name, access, share, message in HOLDERS:
        deletable = message is None
        with tempfile.TemporaryDirectory() as root:
            make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES})
            held = host.start(["hold", "P.TXT", access, share], root)
            result = host.run(["P.TXT", "U.TXT"], root)
            if deletable:
                # The old text may still be on the disk under a name of
                # its own while the holder has it, never under P.TXT.
                found = problems_of(result, None, root, {
                    "P.TXT": UPDATED, "U.TXT": UPDATES} | {
                    n: PARAMETER for n in os.listdir(root)
                    if n.startswith("~tovrin-")}, "while held: ")
                release(held)
                found += file_problems(root, {
                    "P.TXT": UPDATED, "U.TXT": UPDATES}, "released: ")
            else:
                want = {"P.TXT": PARAMETER, "U.TXT": UPDATES,
                        "TEMPSYSP.TMP": UPDATED if message == DELETION_ERROR
                        else b""}
                found = problems_of(result, message, root, want)
                release(held)
                found += file_problems(root, want, "released: ")
            yield f"held by {name}", found


def name_cases(host):
    """The new file keeps the name the folder holds, however it was typed."""
    for on_disk, typed in [("CONFIG.SYS", "config.sys"),
                           ("Sub/Mixed.Ini", "SUB\\MIXED.INI"),
                           ("LONGPARAMETER.TXT", None)]:
        with tempfile.TemporaryDirectory() as root:
            make(root, {on_disk: PARAMETER, "U.TXT": UPDATES})
            if typed is None:
                status, out = host.ask(["short", on_disk], root)
                typed = out.decode().strip()
                if status != 0 or typed == on_disk or "~" not in typed:
                    yield f"{on_disk} by its short name", [
                        f"no short name: {out!r}"]
                    continue
            result = host.run([typed, "U.TXT"], root)
            yield f"{on_disk} typed as {typed}", problems_of(
                result, None, root, {on_disk: UPDATED, "U.TXT": UPDATES})


def changed_name_cases(host):
    """Names that Windows changes before it looks them up (a trailing dot
    or space goes) open P.TXT: refused at the open, the file untouched."""
    for typed in ["P.TXT.", "P.TXT ", "P.TXT. ."]:
        with tempfile.TemporaryDirectory() as root:
            want = {"P.TXT": PARAMETER, "U.TXT": UPDATES}
            make(root, want)
            result = host.run([typed, "U.TXT"], root)
            yield f"the name {typed!r}", problems_of(
                result, OPEN_ERROR, root, want | {"TEMPSYSP.TMP": b""})


def editor_cases(host):
    """An editor that opens the file for writing while the run reads it
    meets a sharing violation (it would have saved over a file about to
    be replaced), and the run goes on."""
    with tempfile.TemporaryDirectory() as root:
        make(root, {"P.TXT": BIG, "U.TXT": UPDATES})
        run = start_run(host, "exe", ["P.TXT", "U.TXT"], root)
        found = []
        if pause_in_reading(run, os.path.join(root, "TEMPSYSP.TMP")):
            status, out = host.ask(["hold", "P.TXT", "w", "rwd"], root)
            os.kill(run.pid, signal.SIGCONT)
            if status == 0:
                found.append("the editor could open the file for writing")
        else:
            found.append("the run ended before it could be paused")
        out, _ = run.communicate(timeout=60)
        found += problems_of((run.returncode, out), None, root, {
            "P.TXT": BIG_UPDATED, "U.TXT": UPDATES})
        yield "an editor's open for writing while the run reads", found

    # A program holds the file without delete sharing a moment longer
    # than the run needs to reach its delete: the run waits it out.
    with tempfile.TemporaryDirectory() as root:
        make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES})
        held = host.start(["hold", "P.TXT", "r", "rw"], root)
        run = start_run(host, "exe", ["P.TXT", "U.TXT"], root)
        workfile = os.path.join(root, "TEMPSYSP.TMP")
        ends = time.monotonic() + 60
        while run.poll() is None and time.monotonic() < ends:
            if casefile.read_file(workfile) == UPDATED:
                break
            time.sleep(0.001)
        time.sleep(0.3)
        release(held)
        out, _ = run.communicate(timeout=60)
        yield "a hold without delete sharing for 0.3 s at the delete", \
            problems_of((run.returncode, out), None, root, {
                "P.TXT": UPDATED, "U.TXT": UPDATES})


def link_cases(host):
    """Wine opens a Unix symbolic link as its target even where a Windows
    link is opened as itself, and names the entry opened by the target's
    name, which is not the one typed: refused at the open, and the target
    is never deleted in its place."""
    with tempfile.TemporaryDirectory() as root:
        make(root, {"T.TXT": PARAMETER, "U.TXT": UPDATES})
        os.symlink("T.TXT", os.path.join(root, "P.TXT"))
        result = host.run(["P.TXT", "U.TXT"], root)
        yield "a Unix symbolic link", problems_of(
            result, OPEN_ERROR, root, {
                "P.TXT": "->T.TXT", "T.TXT": PARAMETER, "U.TXT": UPDATES,
                "TEMPSYSP.TMP": b""})


# Arguments passed by CreateProcessW, {D800} an unpaired surrogate: a name
# that is no UTF-16 names no file, and fails where the file is opened,
# never taken for the neighbour whose name has U+FFFD in its place.
SURROGATES = [
    (["P.TXT", "U.TXT"], None),
    (["P{D800}.TXT", "U.TXT"], "Failed to open parameter file"),
    (["P.TXT", "U{D800}.TXT"], "Missing update file"),
    (["P{D800}.TXT", "U.TXT", "U.TXT"], "Must have exactly 2 arguments"),
]


def surrogate_cases(host):
    neighbours = {"P\ufffd.TXT": b"AB neighbour\r\n",
                  "U\ufffd.TXT": b"ab NEIGHBOUR\r\n"}
    for args, message in SURROGATES:
        with tempfile.TemporaryDirectory() as root:
            make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES} | neighbours)
            result = host.ask(["launch", windows_path(host.program)] + args,
                              root)
            want = {"P.TXT": PARAMETER, "U.TXT": UPDATES} | neighbours
            if message is None:
                want["P.TXT"] = UPDATED
            if message == "Failed to open parameter file":
                want["TEMPSYSP.TMP"] = b""  # made before, and empty
            yield f"arguments {args}", problems_of(result, message, root,
                                                   want)


def pipe_cases(host):
    """A server that writes, flushes and disconnects: its text is whole."""
    for count, (data, after) in enumerate([(UPDATES, UPDATED),
                                           (b"", PARAMETER)]):
        with tempfile.TemporaryDirectory() as root, \
                tempfile.TemporaryDirectory() as elsewhere:
            make(root, {"P.TXT": PARAMETER})
            make(elsewhere, {"data": data})
            name = f"tovrin-test-{os.getpid()}-{count}"
            server = host.start(["pipe", name, "data"], elsewhere)
            result = host.run(["P.TXT", f"\\\\.\\pipe\\{name}"], root)
            release(server)
            found = problems_of(result, None, root, {"P.TXT": after})
            if server.returncode != 0:
                found.append(f"server: {server.stderr.read()!r}")
            yield f"a pipe server's {len(data)} bytes", found


def security_of(host, root, name):
    status, out = host.ask(["sd", name], root)
    return out.decode().strip() if status == 0 else f"unreadable {out!r}"


def rights_cases(host):
    with tempfile.TemporaryDirectory() as root:
        make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES})
        folder_default = security_of(host, root, "U.TXT")
        user = re.match(r"O:(S-[-0-9]+)D:", folder_default)
        if user is None:
            yield "the old file's DACL", [f"no owner in {folder_default}"]
            return
        wanted = f"O:{user[1]}D:P(A;;FA;;;{user[1]})"
        host.ask(["setsd", "P.TXT", wanted], root)
        before = security_of(host, root, "P.TXT")
        result = host.run(["P.TXT", "U.TXT"], root)
        found = problems_of(result, None, root,
                            {"P.TXT": UPDATED, "U.TXT": UPDATES})
        after = security_of(host, root, "P.TXT")
        if before == folder_default:
            found.append(f"the old DACL is the folder's own: {before}")
        if after != before:
            found.append(f"DACL {after}, expected {before}")
        yield "the old file's DACL", found

    # An empty old workfile is replaced only when it is the caller's:
    # Wine gives a file of another Unix user to no one of this prefix.
    for owner, replaced in [(None, True), (65534, False)]:
        with tempfile.TemporaryDirectory() as root:
            make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES,
                        "TEMPSYSP.TMP": b""})
            if owner is not None:
                if os.geteuid() != 0:
                    yield ("an empty workfile of another user",
                           "needs root to give the file to another user")
                    continue
                os.chown(os.path.join(root, "TEMPSYSP.TMP"), owner, owner)
            result = host.run(["P.TXT", "U.TXT"], root)
            if replaced:
                found = problems_of(result, None, root,
                                    {"P.TXT": UPDATED, "U.TXT": UPDATES})
            else:
                found = problems_of(result, WORKFILE_ERROR, root, {
                    "P.TXT": PARAMETER, "U.TXT": UPDATES,
                    "TEMPSYSP.TMP": b""})
            yield f"an empty workfile of uid {owner or 'own'}", found


def exclusion_cases(host):
    # Another run's workfile, held as a run holds it: never taken.
    with tempfile.TemporaryDirectory() as root:
        want = {"P.TXT": PARAMETER, "U.TXT": UPDATES, "TEMPSYSP.TMP": b""}
        make(root, want)
        held = host.start(["hold", "TEMPSYSP.TMP", "rwd", "r"], root)
        result = host.run(["P.TXT", "U.TXT"], root)
        release(held)
        yield "another run's workfile", problems_of(result, WORKFILE_ERROR,
                                                    root, want)

    # Another run has the turn of the parameter file's folder: a run from
    # another folder, naming it otherwise, waits for it, for 30 s at most.
    for given_up, message in [(False, None), (True, WORKFILE_ERROR)]:
        with tempfile.TemporaryDirectory() as root:
            make(root, {"DIR/P.TXT": PARAMETER, "U.TXT": UPDATES})
            os.mkdir(os.path.join(root, "ELSEWHERE"))
            held = host.start(["turn", "DIR"], root)
            started = time.monotonic()
            run = subprocess.Popen(
                [host.wine, host.program, windows_path(root) + "\\dir\\p.txt",
                 "..\\U.TXT"], cwd=os.path.join(root, "ELSEWHERE"),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            time.sleep(3)  # long enough for the run to reach its wait
            found = []
            if run.poll() is not None:
                found.append(f"ended after {time.monotonic() - started:.1f}"
                             " s, while the turn was another's")
            # The waiting run holds the folder: it cannot be renamed or
            # deleted under it, as it can be once the run has ended.
            folder_for_deletion = ["hold", "DIR", "d", "rwd"]
            if host.ask(folder_for_deletion, root)[0] == 0:
                found.append("the folder could be opened for deletion")
            if not given_up:
                release(held)
            out, _ = run.communicate(timeout=60)
            waited = time.monotonic() - started
            if given_up:
                release(held)
                if not 29 <= waited <= 40:
                    found.append(f"gave up after {waited:.1f} s, not 30")
            if host.ask(folder_for_deletion, root)[0] != 0:
                found.append("the folder cannot be opened for deletion")
            after = PARAMETER if given_up else UPDATED
            found += problems_of((run.returncode, out), message, root, {
                "DIR/P.TXT": after, "U.TXT": UPDATES})
            yield ("another run's turn, held past the wait" if given_up else
                   "another run's turn, released after 3 s"), found


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def stop_at_new_file(run, path, old_node, limit=60):
    """Stops the run as soon as a new file stands under path (the copy
    back has begun); its mode then, or None where the run ended first."""
    ends = time.monotonic() + limit
    old_size = os.lstat(path).st_size
    while run.poll() is None and time.monotonic() < ends:
        try:
            found = os.lstat(path)
        except FileNotFoundError:
            continue
        # The old file's node may be given to the new one at once, and a
        # file system without modes shows none of 000: the new file is
        # known by its node, its mode or its size, which grows from 0.
        if (found.st_ino != old_node or stat.S_IMODE(found.st_mode) == 0
                or found.st_size < old_size):
            os.kill(run.pid, signal.SIGSTOP)
            return stat.S_IMODE(found.st_mode)
    return None


MARKER = "TEMPSYSP.NEW"
LINE = b"AB" + b"x" * 195 + b"\r\n"
BIG = LINE * 300000 + PARAMETER
BIG_UPDATED = LINE * 300000 + UPDATED


class View:
    """A folder to run in: a plain one of the temporary folder, or a FUSE
    view of one whose file system keeps no modes, as FAT and exFAT keep
    no DACL (Wine makes a DACL from the Unix mode). keeps_modes tells
    which; folder is None where the view cannot be made here."""

    def __init__(self, kind):
        self.kind = kind
        self.keeps_modes = kind == "plain"
        self.folder = None
        self._temporary = tempfile.TemporaryDirectory()
        self._mounted = None
        base = self._temporary.name
        if kind == "plain":
            self.folder = base
            return
        view = os.path.join(base, "view")
        os.mkdir(view)
        if kind == "bindfs":
            # Every file shows read and write for all; a chmod is ignored.
            source = os.path.join(base, "source")
            os.mkdir(source)
            mount = ["bindfs", "--perms=a+rw", "--chmod-ignore",
                     "--chown-ignore", "--chgrp-ignore", source, view]
            # Written down first, for the clean-up after a killed test.
            left_behind.mounted(view)
        else:
            # exfat-fuse mounts a block device: the image through a loop
            # device of its own.
            image = os.path.join(base, "exfat.img")
            with open(image, "wb") as f:
                f.truncate(256 << 20)
            try:
                if subprocess.run(["mkfs.exfat", image], capture_output=True,
                                  timeout=60).returncode != 0:
                    return
                left_behind.mounted(view, image)
                loop = subprocess.run(["losetup", "-f", "--show", image],
                                      capture_output=True, timeout=60)
            except FileNotFoundError:
                return
            if loop.returncode != 0:
                return
            self._loop = loop.stdout.decode().strip()
            mount = ["mount.exfat-fuse", self._loop, view]
        try:
            made = subprocess.run(mount, capture_output=True, timeout=60)
        except FileNotFoundError:
            made = None
        if made is not None and made.returncode == 0:
            self.folder = view
            self._mounted = view

    _loop = None

    def close(self):
        if self._mounted:
            subprocess.run(["fusermount", "-u", self._mounted],
                           capture_output=True, timeout=60)
        if self._loop:
            subprocess.run(["losetup", "-d", self._loop],
                           capture_output=True, timeout=60)
        self._temporary.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def start_run(host, which, args, cwd):
    return subprocess.Popen(host.command(which) + args, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)


def kill_in_copy_back(host, which, folder, typed="P.TXT"):
    """Runs the program in folder on BIG and kills it once its new file
    stands under P.TXT: the problems, and the new file's mode then."""
    target = os.path.join(folder, "P.TXT")
    first = start_run(host, which, [typed, "..\\U.TXT" if which == "exe"
                                    else "../U.TXT"], folder)
    mode = stop_at_new_file(first, target, os.lstat(target).st_ino)
    found = []
    if mode is None:
        found.append(f"the {which} run ended before its copy back began")
    first.kill()
    first.wait(timeout=60)
    return found, mode


def partial_problems(root, what=""):
    """What a run killed in its copy back of BIG from A must leave: the
    whole text in A's workfile, a part of it under P.TXT, the marker."""
    found = []
    a = os.path.join(root, "A")
    if casefile.read_file(os.path.join(a, "TEMPSYSP.TMP")) != BIG_UPDATED:
        found.append(what + "TEMPSYSP.TMP does not hold the whole text")
    partial = casefile.read_file(os.path.join(a, "P.TXT")) or b""
    if len(partial) >= len(BIG_UPDATED) or not BIG_UPDATED.startswith(partial):
        found.append(f"{what}P.TXT holds {len(partial)} bytes, not a part "
                     "of the text")
    if not os.path.exists(os.path.join(a, MARKER)):
        found.append(f"{what}no {MARKER} beside the partial file")
    return found


def kill_cases(host):
    """A run killed while it copies the text back leaves a partial file
    and its marker: the run that waited for its turn, from another
    folder, and a rerun from a third are refused, and the whole text
    stays in the first run's folder. On a drive that keeps no modes (no
    DACL to Windows) the partial file shows readable: the marker alone
    refuses them."""
    for kind in ("plain", "bindfs", "exfat"):
        name = f"a run killed in its copy back on a {kind} drive, one " \
               "waiting, a rerun"
        with View(kind) as view:
            if view.folder is None:
                yield name, f"no {kind} view could be mounted (root, FUSE)"
                continue
            root = view.folder
            make(root, {"A/P.TXT": BIG, "U.TXT": UPDATES})
            for folder in ("B", "C"):
                os.mkdir(os.path.join(root, folder))
            target = os.path.join(root, "A", "P.TXT")
            typed = windows_path(target)
            first = start_run(host, "exe", ["P.TXT", "..\\U.TXT"],
                              os.path.join(root, "A"))
            workfile = os.path.join(root, "A", "TEMPSYSP.TMP")
            wait_for(lambda: first.poll() is not None or
                     os.path.exists(workfile), 60)
            waiting = start_run(host, "exe", [typed, "..\\U.TXT"],
                                os.path.join(root, "B"))
            found = []
            mode = stop_at_new_file(first, target, os.lstat(target).st_ino)
            if mode is None:
                found.append("the first run ended before its copy back "
                             "began")
            first.kill()
            first.wait(timeout=60)
            if view.keeps_modes and mode not in (None, 0):
                found.append(f"the new file had mode {mode:o}, not 000")
            out, _ = waiting.communicate(timeout=60)
            found += problems_of((waiting.returncode, out), OPEN_ERROR,
                                 os.path.join(root, "B"),
                                 {"TEMPSYSP.TMP": b""}, "the waiting run: ")
            rerun = host.run([typed, "..\\U.TXT"], os.path.join(root, "C"))
            found += problems_of(rerun, OPEN_ERROR, os.path.join(root, "C"),
                                 {"TEMPSYSP.TMP": b""}, "the rerun: ")
            found += partial_problems(root)
            if view.keeps_modes and mode_of(target) != 0:
                found.append(f"P.TXT has mode {mode_of(target):o}, not 000")
            yield name, found


def marker_cases(host):
    """A marker of a rewrite in the parameter file's folder, in any case,
    refuses the run at the open, whoever made it; the POSIX program
    honours the marker tovrin.exe leaves, and tovrin.exe the POSIX
    program's, on a drive that keeps no modes, where the partial file
    shows readable."""
    for marker in (MARKER, "tempsysp.new", "TempSysp.New"):
        with tempfile.TemporaryDirectory() as root:
            want = {"DIR/P.TXT": PARAMETER, f"DIR/{marker}": b"",
                    "U.TXT": UPDATES}
            make(root, want)
            result = host.run(["DIR\\P.TXT", "U.TXT"], root)
            yield f"a marker {marker} beside the file", problems_of(
                result, OPEN_ERROR, root, want | {"TEMPSYSP.TMP": b""})
    if not os.path.exists(host.posix_program):
        yield "markers across programs", "no POSIX program given"
        return
    for killed, rerun in (("posix", "exe"), ("exe", "posix")):
        name = f"the {killed} program's marker, then the {rerun} program"
        with View("bindfs") as view:
            if view.folder is None:
                yield name, "no bindfs view could be mounted (root, FUSE)"
                continue
            root = view.folder
            make(root, {"A/P.TXT": BIG, "U.TXT": UPDATES})
            os.mkdir(os.path.join(root, "C"))
            found, _ = kill_in_copy_back(host, killed,
                                         os.path.join(root, "A"))
            typed = (windows_path(os.path.join(root, "A", "P.TXT"))
                     if rerun == "exe" else "../A/P.TXT")
            again = start_run(host, rerun, [typed, "..\\U.TXT" if rerun ==
                                            "exe" else "../U.TXT"],
                              os.path.join(root, "C"))
            out, _ = again.communicate(timeout=60)
            found += problems_of((again.returncode, out), OPEN_ERROR,
                                 os.path.join(root, "C"),
                                 {"TEMPSYSP.TMP": b""}, f"the {rerun} run: ")
            found += partial_problems(root)
            yield name, found


def pause_in_reading(run, workfile, limit=60):
    """Stops the run once its workfile has some of the text: after the
    open, before the delete. False where the run ended first."""
    ends = time.monotonic() + limit
    while run.poll() is None and time.monotonic() < ends:
        try:
            if os.path.getsize(workfile) > 0:
                os.kill(run.pid, signal.SIGSTOP)
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.001)
    return False


def edit_first_line(path):
    """An edit of what the run has read already, of the same size."""
    with open(path, "r+b") as f:
        f.write(b"ZZ")


def make_marker(path):
    with open(os.path.join(os.path.dirname(path), MARKER), "wb") as f:
        f.write(b"another run's")


def make_case_twin(path):
    with open(os.path.join(os.path.dirname(path), "p.txt"), "wb") as f:
        f.write(b"AB twin\r\n")


# Done beside a run that has opened the parameter file and not yet
# deleted it: the old file stays as it is then, and only another's
# marker stays beside it.
MEANWHILE = [
    ("an edit", edit_first_line, b"ZZ" + BIG[2:], {}),
    ("another's marker", make_marker, BIG, {MARKER: b"another run's"}),
    ("a case twin made", make_case_twin, BIG, {"p.txt": b"AB twin\r\n"}),
]


def meanwhile_cases(host):
    for what, change, after, left in MEANWHILE:
        with tempfile.TemporaryDirectory() as root:
            make(root, {"P.TXT": BIG, "U.TXT": UPDATES})
            target = os.path.join(root, "P.TXT")
            run = start_run(host, "exe", ["P.TXT", "U.TXT"], root)
            found = []
            if pause_in_reading(run, os.path.join(root, "TEMPSYSP.TMP")):
                change(target)
                os.kill(run.pid, signal.SIGCONT)
            else:
                found.append("the run ended before it could be paused")
            out, _ = run.communicate(timeout=60)
            found += problems_of((run.returncode, out), DELETION_ERROR, root, {
                "P.TXT": after, "U.TXT": UPDATES,
                "TEMPSYSP.TMP": BIG_UPDATED} | left)
            yield f"{what} while the run reads", found


def remove_new_file(path):
    os.unlink(path)


def rename_new_file(path):
    os.rename(path, os.path.join(os.path.dirname(path), "MOVED.TXT"))


def link_in_place(path):
    """The partial file moved away and a link to it put under its name."""
    moved = os.path.join(os.path.dirname(path), "MOVED.TXT")
    os.rename(path, moved)
    os.symlink("MOVED.TXT", path)


def save_by_rename(path):
    """An editor's save: the new text written aside, then renamed over."""
    aside = path + ".SAV"
    with open(aside, "wb") as f:
        f.write(b"AB saved\r\n")
    os.rename(aside, path)


def save_in_place(path):
    """An editor's save into the file itself: emptied, then written."""
    with open(path, "wb") as f:
        f.write(b"AB saved\r\n")


# Done from Linux to the new file while the run copies the text back:
# whatever the name then stands for, the run does not take it for the
# text, and the whole text stays in the workfile.
# A save into the file itself is made once part of the text is in it: the
# run's later writes then leave the save's bytes and a gap among the text.
IN_COPY_BACK = [
    ("removed", remove_new_file, False),
    ("renamed", rename_new_file, False),
    ("replaced by a link to it", link_in_place, False),
    ("saved over by rename", save_by_rename, False),
    ("saved in place", save_in_place, True),
]


def wait_for_text(run, path, limit=60):
    """Lets the stopped run go on until its new file holds part of the
    text, and stops it again; False where the run ended first."""
    ends = time.monotonic() + limit
    os.kill(run.pid, signal.SIGCONT)
    while run.poll() is None and time.monotonic() < ends:
        size = os.lstat(path).st_size
        if 0 < size < len(BIG_UPDATED):
            os.kill(run.pid, signal.SIGSTOP)
            return True
    return False


def copy_back_cases(host):
    for what, change, with_text in IN_COPY_BACK:
        if with_text and os.geteuid() != 0:
            # The partial file is of mode 000 here: only root writes it.
            yield (f"the new file {what} in the copy back",
                   "needs root: only root may write into the partial file")
            continue
        with tempfile.TemporaryDirectory() as root:
            make(root, {"P.TXT": BIG, "U.TXT": UPDATES})
            target = os.path.join(root, "P.TXT")
            run = start_run(host, "exe", ["P.TXT", "U.TXT"], root)
            found = []
            if stop_at_new_file(run, target, os.lstat(target).st_ino) is None:
                found.append("the run ended before its copy back began")
            elif with_text and not wait_for_text(run, target):
                found.append("the run ended before the new file held text")
            else:
                try:
                    change(target)
                finally:
                    # Never left stopped, holding the test's output open.
                    os.kill(run.pid, signal.SIGCONT)
            out, _ = run.communicate(timeout=60)
            status_problems = problems_of((run.returncode, out), IO_ERROR,
                                          root, {})
            found += [p for p in status_problems if "status" in p]
            if casefile.read_file(os.path.join(root, "TEMPSYSP.TMP")) != \
                    BIG_UPDATED:
                found.append("TEMPSYSP.TMP does not hold the whole text")
            if not os.path.exists(os.path.join(root, MARKER)):
                found.append(f"no {MARKER} beside what the name stands for")
            yield f"the new file {what} in the copy back", found


def wineserver_of(prefix):
    """The process ID of the wineserver of prefix: the one whose working
    folder is named after the prefix's device and inode; None where none
    is found."""
    found = os.stat(prefix)
    name = f"server-{found.st_dev:x}-{found.st_ino:x}"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as comm:
                if not comm.read().startswith("wineserver"):
                    continue
            if os.path.basename(os.readlink(f"/proc/{entry}/cwd")) == name:
                return int(entry)
        except OSError:
            continue
    return None


class DelayedNameChanges:
    """Renames and deletions that wineserver makes of path (Wine renames
    and deletes a file in the server, by the path its handle last had),
    each held back this long by strace before it is made, so that
    what a Linux program does meanwhile comes between the run's checks and
    its change of the name. Those of other paths, other tests' too, are
    not delayed. reason says why it cannot be had, else None."""

    def __init__(self, host, path, seconds):
        self.reason = None
        self._tracer = None
        server = wineserver_of(host.prefix)
        tracer = shutil.which("strace")
        if server is None or tracer is None:
            self.reason = "no strace, or no wineserver of the prefix found"
            return
        calls = "rename,renameat,renameat2,unlink,unlinkat"
        delay = int(seconds * 1000000)
        self._tracer = subprocess.Popen(
            [tracer, "-p", str(server), "-e", f"trace={calls}", "-P", path,
             "-e", f"inject={calls}:delay_enter={delay}", "-o", os.devnull],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        # strace says so on standard error once it has attached.
        line = self._tracer.stderr.readline()
        if b"attached" not in line:
            self.close()
            self.reason = f"strace could not attach: {line!r}"

    def close(self):
        if self._tracer is not None:
            self._tracer.terminate()
            self._tracer.wait(timeout=60)
            self._tracer = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


REOPEN_ERROR = "Failed to re-open parameter file"


def saved_before_rename_cases(host):
    """An editor's save by rename over the parameter file once the run has
    checked the name and before its rename aside is made: Wine's rename
    (or delete, where Wine deletes with POSIX semantics) through the old
    file's handle then takes the saved file, which must not be deleted for
    the old one. The save is kept under the name, and the run ends as for
    a file changed meanwhile. Where another file takes the name before
    the save can get it back, the save stays under the private name, the
    folder stays marked, and the run ends as for a file left aside."""
    for taken_again in (False, True):
        name = "a save by rename just before the rename aside" + (
            ", the name taken again before it is given back"
            if taken_again else "")
        with tempfile.TemporaryDirectory() as root:
            make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES})
            target = os.path.join(root, "P.TXT")
            saved = b"AB saved\r\n"
            again = b"AB saved again\r\n"
            # Every rename from or to the name waits a second: the rename
            # aside, and the one that gives the name back.
            with DelayedNameChanges(host, target, 1.0) as delayed:
                if delayed.reason:
                    yield name, delayed.reason
                    return
                run = start_run(host, "exe", ["P.TXT", "U.TXT"], root)
                marker = os.path.join(root, MARKER)
                found = []
                wait_for(lambda: run.poll() is not None or
                         os.path.exists(marker), 60)
                if not os.path.exists(marker):
                    found.append("the run ended before it marked the folder")
                else:
                    # The checks take milliseconds; the rename waits a
                    # second.
                    time.sleep(0.3)
                    with open(target + ".SAV", "wb") as f:
                        f.write(saved)
                    os.rename(target + ".SAV", target)
                if taken_again and not found:
                    if not wait_for(lambda: aside_names(root), 30):
                        found.append("nothing was renamed aside")
                    else:
                        try:
                            with open(target, "xb") as f:
                                f.write(again)
                        except FileExistsError:
                            found.append("the name was not free once the "
                                         "save was renamed aside")
                out, _ = run.communicate(timeout=60)
            if not taken_again:
                found += problems_of((run.returncode, out), DELETION_ERROR,
                                     root, {"P.TXT": saved, "U.TXT": UPDATES,
                                            "TEMPSYSP.TMP": UPDATED})
            else:
                left = {n: saved for n in aside_names(root)}
                if len(left) != 1:
                    found.append(f"private names left: {sorted(left)}")
                found += problems_of((run.returncode, out), REOPEN_ERROR,
                                     root, {"P.TXT": again, "U.TXT": UPDATES,
                                            "TEMPSYSP.TMP": UPDATED,
                                            MARKER: b""} | left)
            yield name, found


def held_names(folder):
    """The names in folder that the open files of every process visible
    here were opened by, or renamed to since, a name deleted since
    included: where a system deletes a held file's name at once, its
    holder still holds it under the last name it had."""
    names = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fds = f"/proc/{entry}/fd"
        try:
            numbers = os.listdir(fds)
        except OSError:
            continue
        for fd in numbers:
            try:
                link = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if os.path.dirname(link) == folder:
                names.add(os.path.basename(link).removesuffix(" (deleted)"))
    return names


class Drive:
    """A Wine drive letter of its own for a folder on another file system
    than the temporary folder's (tmpfs in /dev/shm): its path as Wine
    names it, or None where no such folder can be had."""

    def __init__(self, host, letter="t"):
        self._temporary = tempfile.TemporaryDirectory(dir="/dev/shm")
        self.folder = self._temporary.name
        self._link = os.path.join(host.prefix, "dosdevices", letter + ":")
        self.root = letter.upper() + ":"
        if os.path.lexists(self._link):
            os.unlink(self._link)
        os.symlink(self.folder, self._link)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        os.unlink(self._link)
        self._temporary.cleanup()


def drive_cases(host):
    """The parameter file on another drive, and another file system, than
    the current folder: every step on its name takes place in its own
    folder, so the run succeeds and leaves nothing in the current folder;
    a program that holds the old file sharing deletion holds it under a
    private name beside it (the name kept until it lets go, or gone at
    once where the system deletes with POSIX semantics), never in the
    current folder."""
    if not os.path.isdir("/dev/shm"):
        yield "a parameter file on another drive", "no /dev/shm"
        return
    for held_by_editor in (False, True):
        with Drive(host) as drive, tempfile.TemporaryDirectory() as here:
            make(drive.folder, {"P.TXT": PARAMETER})
            make(here, {"U.TXT": UPDATES})
            typed = drive.root + "\\P.TXT"
            held = host.start(["hold", typed, "r", "rwd"], here) \
                if held_by_editor else None
            result = host.run([typed, "U.TXT"], here)
            found = problems_of(result, None, here, {"U.TXT": UPDATES},
                                "the current folder: ")
            # Only a held file may stay under its private name.
            aside = {n: PARAMETER for n in aside_names(drive.folder)
                     if held_by_editor}
            held_as = held_names(drive.folder) if held_by_editor else set()
            if held_by_editor and not any(
                    n.startswith("~tovrin-") for n in held_as):
                found.append("the held file is not held under a ~tovrin- "
                             f"name: {sorted(held_as)}")
            found += file_problems(drive.folder, {"P.TXT": UPDATED} | aside,
                                   "the drive: ")
            if held is not None:
                release(held)
                found += file_problems(drive.folder, {"P.TXT": UPDATED},
                                       "released: ")
            yield ("a parameter file on another drive" +
                   (", held by an editor" if held_by_editor else "")), found


def elsewhere_cases(host):
    """Unix links to a file of the same name in another folder: neither
    the parameter file's nor the workfile's target is touched."""
    with tempfile.TemporaryDirectory() as root:
        make(root, {"other/P.TXT": PARAMETER, "here/U.TXT": UPDATES})
        os.symlink("../other/P.TXT", os.path.join(root, "here", "P.TXT"))
        result = host.run(["P.TXT", "U.TXT"], os.path.join(root, "here"))
        yield "the parameter file a link to P.TXT elsewhere", problems_of(
            result, DELETION_ERROR, root, {
                "here/P.TXT": "->../other/P.TXT", "other/P.TXT": PARAMETER,
                "here/U.TXT": UPDATES, "here/TEMPSYSP.TMP": UPDATED})
    with tempfile.TemporaryDirectory() as root:
        make(root, {"other/TEMPSYSP.TMP": b"", "here/P.TXT": PARAMETER,
                    "here/U.TXT": UPDATES})
        os.symlink("../other/TEMPSYSP.TMP",
                   os.path.join(root, "here", "TEMPSYSP.TMP"))
        result = host.run(["P.TXT", "U.TXT"], os.path.join(root, "here"))
        yield "TEMPSYSP.TMP a link to an empty one elsewhere", problems_of(
            result, WORKFILE_ERROR, root, {
                "here/TEMPSYSP.TMP": "->../other/TEMPSYSP.TMP",
                "other/TEMPSYSP.TMP": b"", "here/P.TXT": PARAMETER,
                "here/U.TXT": UPDATES})


def case_twin_cases(host):
    """Two names that differ in case alone, which Linux folders allow:
    the file named keeps its name and its text."""
    twin = b"AB twin\r\n"
    for typed in ["p.txt", "P.TXT"]:
        with tempfile.TemporaryDirectory() as root:
            make(root, {"p.txt": PARAMETER, "P.TXT": twin, "U.TXT": UPDATES})
            result = host.run([typed, "U.TXT"], root)
            read = PARAMETER if typed == "p.txt" else twin
            yield f"{typed} beside its case twin", problems_of(
                result, DELETION_ERROR, root, {
                    "p.txt": PARAMETER, "P.TXT": twin, "U.TXT": UPDATES,
                    "TEMPSYSP.TMP": model.updated(read, UPDATES)})


def mode_cases(host):
    """Wine makes a file's Unix mode from the DACL it is given, and gives
    the group what the owner has: no DACL keeps 600 or 640. The new file
    gets the owner's read and write bits for owner and group, no execute
    bit, and the others' bits it had."""
    for old, new in [(0o600, 0o660), (0o640, 0o660), (0o604, 0o664)]:
        with tempfile.TemporaryDirectory() as root:
            make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES})
            os.chmod(os.path.join(root, "P.TXT"), old)
            result = host.run(["P.TXT", "U.TXT"], root)
            found = problems_of(result, None, root,
                                {"P.TXT": UPDATED, "U.TXT": UPDATES})
            got = mode_of(os.path.join(root, "P.TXT"))
            if got != new:
                found.append(f"mode {got:o}, expected {new:o}")
            yield f"a file of mode {old:o}", found


def workfile_mode_cases(host):
    """The workfile holds the whole text: others are granted nothing on
    it, whether it is made or an old empty one is replaced, whatever the
    current folder would give a new file. A parameter file of mode 400 is
    read-only to Windows, so the run keeps its workfile."""
    for old_workfile in (None, 0o644):
        with tempfile.TemporaryDirectory() as root:
            make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES})
            os.chmod(os.path.join(root, "P.TXT"), 0o400)
            workfile = os.path.join(root, "TEMPSYSP.TMP")
            if old_workfile is not None:
                make(root, {"TEMPSYSP.TMP": b""})
                os.chmod(workfile, old_workfile)
            result = host.run(["P.TXT", "U.TXT"], root)
            found = problems_of(result, DELETION_ERROR, root, {
                "P.TXT": PARAMETER, "U.TXT": UPDATES,
                "TEMPSYSP.TMP": UPDATED})
            if os.path.exists(workfile) and mode_of(workfile) & 0o007:
                found.append(f"TEMPSYSP.TMP has mode {mode_of(workfile):o}")
            yield ("the workfile of a file of mode 400" +
                   (" replacing an old one" if old_workfile else "")), found


def dos_attributes(path):
    try:
        return os.getxattr(path, "user.DOSATTRIB")
    except OSError:
        return None


def attribute_cases(host):
    """The system attribute (kept by Wine in user.DOSATTRIB) is given to
    the new file once it is whole."""
    with tempfile.TemporaryDirectory() as root:
        make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES})
        path = os.path.join(root, "P.TXT")
        subprocess.run([host.wine, "attrib", "+s", "P.TXT"], cwd=root,
                       capture_output=True, stdin=subprocess.DEVNULL,
                       timeout=60)
        before = dos_attributes(path)
        result = host.run(["P.TXT", "U.TXT"], root)
        found = problems_of(result, None, root,
                            {"P.TXT": UPDATED, "U.TXT": UPDATES})
        after = dos_attributes(path)
        if before != b"0x4" or after != before:
            found.append(f"attributes {before!r} before, {after!r} after")
        yield "a file with the system attribute", found


# A user other than root, with a Wine prefix of its own: Wine opens the
# Unix file behind every name, so a file of mode 000 (the partial new
# file) is one that only root's run may open to look at.
OTHER_USER = 65534


def user_cases(host):
    """A run by a user other than root is made, checked at its commit and
    given its rights as root's is."""
    name = "a run by a user other than root"
    if os.geteuid() != 0:
        # The whole test is then such a run.
        yield name, "needs root to run as another user"
        return
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        prefix, root = os.path.join(top, "prefix"), os.path.join(top, "t")
        for folder in (prefix, root):
            os.mkdir(folder)
            os.chown(folder, OTHER_USER, OTHER_USER)
        make(root, {"P.TXT": PARAMETER, "U.TXT": UPDATES})
        for file in ("P.TXT", "U.TXT"):
            os.chown(os.path.join(root, file), OTHER_USER, OTHER_USER)
        # A copy the user may read: the build's folder may be root's own
        # (a clone under /root).
        program = os.path.join(top, "tovrin.exe")
        shutil.copyfile(host.program, program)
        os.chmod(program, 0o755)
        as_user = ["setpriv", f"--reuid={OTHER_USER}",
                   f"--regid={OTHER_USER}", "--clear-groups"]
        env = {"PATH": os.environ["PATH"], "HOME": top,
               "WINEPREFIX": prefix, "WINEDEBUG": wine_prefix.WINE_DEBUG}
        try:
            done = wine_prefix.run(as_user + [host.wine, program,
                                              "P.TXT", "U.TXT"],
                                   cwd=root, env=env, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=300)
            found = problems_of((done.returncode, done.stdout), None, root,
                                {"P.TXT": UPDATED, "U.TXT": UPDATES})
            if found and done.stderr:
                found.append(f"Wine said: {done.stderr[-500:]!r}")
            yield name, found
        finally:
            subprocess.run(as_user + [wine_prefix.wineserver(host.wine),
                                      "-k"], env=env, timeout=60)


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wine-prefix", default="wine-prefix")
    parser.add_argument("--posix-program", default="")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    host = Host(args.wine, program, os.path.abspath(args.helper),
                os.path.abspath(args.posix_program) if args.posix_program
                else "", os.path.abspath(args.wine_prefix))
    groups = [holder_cases, editor_cases, name_cases, changed_name_cases,
              link_cases, surrogate_cases,
              pipe_cases, rights_cases, exclusion_cases, kill_cases,
              marker_cases, meanwhile_cases, copy_back_cases,
              saved_before_rename_cases, drive_cases,
              elsewhere_cases, case_twin_cases, mode_cases,
              workfile_mode_cases, attribute_cases, user_cases]
    with run_cases.wine_session(args.wine, args.wine_prefix, program):
        return casefile.report(case for group in groups
                               for case in group(host))


if __name__ == "__main__":
    sys.exit(main())
