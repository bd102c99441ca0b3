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

PARAMETER = b"AB first\r\nCD second\r\nEF third\r\n"
UPDATES = b"cd SECOND\r\nxy new\r\n"
UPDATED = b"AB first\r\ncd SECOND\r\nEF third\r\nxy new\r\n"
DELETION_ERROR = "Parameter file deletion error"
WORKFILE_ERROR = "Failed to open workfile"


class Host:
    def __init__(self, wine, program, helper):
        self.wine = wine
        self.program = program
        self.helper = helper

    def run(self, args, cwd, timeout=60):
        done = subprocess.run([self.wine, self.program] + args, cwd=cwd,
                              capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=timeout)
        return done.returncode, done.stdout

    def ask(self, args, cwd):
        """What a helper that does not wait prints, and its status."""
        done = subprocess.run([self.wine, self.helper] + args, cwd=cwd,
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
# sharing given, may the run delete it? Where it may, the name must be
# free when the run says so, and the new file whole.
HOLDERS = [
    ("an editor sharing deletion", "r", "rwd", True),
    ("a handle for attributes only", "a", "-", True),
    ("a reader without delete sharing", "r", "rw", False),
    ("a writer sharing reading alone", "w", "r", False),
]


def holder_cases(host):
    for name, access, share, deletable in HOLDERS:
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
                        "TEMPSYSP.TMP": UPDATED}
                found = problems_of(result, DELETION_ERROR, root, want)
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


def link_cases(host):
    """Wine opens a Unix symbolic link as its target even where a Windows
    link is opened as itself: the target is never deleted in its place."""
    with tempfile.TemporaryDirectory() as root:
        make(root, {"T.TXT": PARAMETER, "U.TXT": UPDATES})
        os.symlink("T.TXT", os.path.join(root, "P.TXT"))
        result = host.run(["P.TXT", "U.TXT"], root)
        yield "a Unix symbolic link", problems_of(
            result, DELETION_ERROR, root, {
                "P.TXT": "->T.TXT", "T.TXT": PARAMETER, "U.TXT": UPDATES,
                "TEMPSYSP.TMP": UPDATED})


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
                    yield "an empty workfile of another user", None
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


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wine-prefix", default="wine-prefix")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    host = Host(args.wine, program, os.path.abspath(args.helper))
    groups = [holder_cases, name_cases, link_cases, surrogate_cases,
              pipe_cases, rights_cases, exclusion_cases]
    with run_cases.wine_session(args.wine, args.wine_prefix, program):
        return casefile.report(case for group in groups
                               for case in group(host))


if __name__ == "__main__":
    sys.exit(main())
