#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs in company: a second run in the same folder, a second run on the
same file from another folder, a directory of the path repointed while a
run is under way, other users, ACLs, and locks held by someone else.

Race windows are held open on purpose: the fault build stops before a
chosen call (pause mode) until the test lets it go on, and the other run
or the change to the path happens in between. The cases that act as
other users need root (setpriv, chown) and are skipped otherwise."""
import argparse
import concurrent.futures
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import casefile
import left_behind
import model

WORK = model.WORKFILE
ASIDE = "TEMPSYSP.OLD."  # the old parameter file's name on its way out
MARKER = "TEMPSYSP.NEW"  # beside the parameter file while it is rewritten
USER = 4321     # the one who runs the program in the unprivileged cases
OTHER = 4322    # someone else
GROUP = 4400    # a group both belong to
ORIGINAL = b"AB first\r\nCD second\r\nEF third\r\n"
UPDATE_A = b"cd SECOND\r\nxy new\r\n"
UPDATE_B = b"ab FIRST\r\nzz other\r\n"


read = casefile.read_file


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def as_user(uid, groups=()):
    """The command prefix that runs a program as uid, in its own group and
    the given ones."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}",
            "--groups=" + ",".join(str(g) for g in groups) if groups
            else "--clear-groups"]


def run(program, cwd, argv, env=None, prefix=()):
    return subprocess.run(list(prefix) + [program] + argv, cwd=cwd,
                          env=dict(os.environ, **(env or {})),
                          capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=120)


def outcome(result):
    """'ok', a message, or a description of what is wrong."""
    if result.returncode == 0 and not result.stdout:
        return "ok"
    message = model.message_in(result.stdout)
    if result.returncode == 1 and message:
        return message
    return f"status {result.returncode}, output {result.stdout!r}"


def call_log(faulty, cwd, argv, set_up, env=None):
    """The file calls of one undisturbed run, after set_up()."""
    set_up()
    with tempfile.NamedTemporaryFile() as log:
        result = run(faulty, cwd, argv,
                     dict(env or {}, TOVRIN_FAULT_LOG=log.name))
        if result.returncode != 0:
            raise SystemExit(f"an undisturbed run failed: {result}")
        with open(log.name) as f:
            return f.read().splitlines()


def call_number(log, entry, nth=1, after=None):
    """The number (from 1) of the nth call logged as entry."""
    start = 0 if after is None else after
    for _ in range(nth):
        start = log.index(entry, start) + 1
    return start


def read_closed(log):
    """The number of the call that closes the parameter file once read:
    the first close after its first read."""
    first_read = call_number(log, "read", after=call_number(log, "open P.TXT"))
    return call_number(log, "close", after=first_read)


def deletion_number(log):
    """The number of the call that deletes the old parameter file, under
    the private name it was renamed to."""
    return next(n for n, line in enumerate(log, 1)
                if line.startswith("unlink " + ASIDE))


def new_file_made(log):
    """The number of the call that makes the new parameter file, once the
    old one is deleted."""
    return call_number(log, "open P.TXT", after=deletion_number(log))


def first_write_after(log, number):
    """The number of the first write after call number."""
    return next(n for n, line in enumerate(log, 1)
                if n > number and line.startswith("write "))


@contextlib.contextmanager
def paused(faulty, cwd, argv, faults, prefix=(), env=None):
    """A run of the fault build held before a call until the block ends;
    the block's value is the process, its result is kept in .result."""
    with tempfile.TemporaryDirectory() as flags:
        os.chmod(flags, 0o777)
        flag = os.path.join(flags, "paused")
        process = subprocess.Popen(
            list(prefix) + [faulty] + argv, cwd=cwd,
            env=dict(os.environ, TOVRIN_FAULT=faults, TOVRIN_PAUSE_FILE=flag,
                     **(env or {})),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(flag) and process.poll() is None:
            if time.monotonic() > deadline:
                process.kill()
                raise SystemExit(f"the run never reached its pause: {faults}")
            time.sleep(0.002)
        process.reached_pause = os.path.exists(flag)
        try:
            yield process
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(flag)
            out, err = process.communicate(timeout=60)
            process.result = subprocess.CompletedProcess(
                process.args, process.returncode, out, err)


def whole(param, work, original, expected):
    return param in (original, expected) or work == expected


# --- cases -------------------------------------------------------------


def second_run_in_the_same_folder(faulty, program, root):
    """While the first run's workfile is still empty, a second run in the
    same folder (on a file of another folder) is refused and touches
    nothing; killed at any later call, the first still leaves a copy."""
    cwd = os.path.join(root, "work")
    a, b = os.path.join(root, "a", "P.TXT"), os.path.join(root, "b", "P.TXT")
    argv_a, argv_b = [a, "UA.TXT"], [b, "UB.TXT"]
    expected = model.updated(ORIGINAL, UPDATE_A)

    def set_up():
        shutil.rmtree(root)
        for path, data in ((a, ORIGINAL), (b, ORIGINAL),
                           (os.path.join(cwd, "UA.TXT"), UPDATE_A),
                           (os.path.join(cwd, "UB.TXT"), UPDATE_B)):
            put(path, data)
    log = call_log(faulty, cwd, argv_a, set_up)
    locked = call_number(log, "open " + WORK) + 1
    first_read = call_number(log, "open P.TXT")
    problems = []
    # Made but not yet locked, the workfile looks like an old one: the
    # second run may take it, and the first then finds it is no longer
    # its own and stops before it writes.
    set_up()
    with paused(faulty, cwd, argv_a, f"pause:{locked}") as first:
        second = run(program, cwd, argv_b)
    if (outcome(second), read(b)) != ("ok", model.updated(ORIGINAL,
                                                            UPDATE_B)) or \
            (outcome(first.result), read(a)) != ("Failed to open workfile",
                                                 ORIGINAL):
        problems.append(f"taken before its lock: second {outcome(second)}, "
                        f"first {outcome(first.result)}")
    # Paused at each call from the lock to the parameter file's opening:
    # the workfile is empty then.
    for pause_at in range(locked + 1, first_read + 1):
        kills = [None] + list(range(pause_at + 1, len(log) + 1))
        for kill_at in kills:
            set_up()
            faults = f"pause:{pause_at}" + (f",kill:{kill_at}" if kill_at
                                            else "")
            with paused(faulty, cwd, argv_a, faults) as first:
                work_then = read(os.path.join(cwd, WORK))
                second = run(program, cwd, argv_b)
            what = f"paused at {pause_at}, killed at {kill_at}"
            if work_then != b"":
                problems.append(f"{what}: workfile {work_then!r} in the pause")
            if outcome(second) != "Failed to open workfile":
                problems.append(f"{what}: second run: {outcome(second)}")
            if read(b) != ORIGINAL:
                problems.append(f"{what}: second run's file {read(b)!r}")
            param, work = read(a), read(os.path.join(cwd, WORK))
            if not whole(param, work, ORIGINAL, expected):
                problems.append(f"{what}: nothing whole: {param!r}, {work!r}")
            if kill_at is None and (outcome(first.result) != "ok" or
                                    param != expected or work is not None):
                problems.append(f"{what}: first run {outcome(first.result)}, "
                                f"left {param!r}, {work!r}")
    return problems


def one_file_two_folders(root):
    """The parameter file in data/, and two folders with an update file
    each: paths of the file and folders, and the set-up that makes them."""
    data = os.path.join(root, "data", "P.TXT")
    one, two = os.path.join(root, "one"), os.path.join(root, "two")

    def set_up():
        shutil.rmtree(root)
        put(data, ORIGINAL)
        put(os.path.join(one, "U.TXT"), UPDATE_A)
        put(os.path.join(two, "U.TXT"), UPDATE_B)
    return data, one, two, set_up


def one_file_run_from_work(root):
    """The parameter file in data/, run on from work/ with an update file
    there: the folder and path of the file, the run's folder and
    arguments, and the set-up that makes them."""
    data = os.path.join(root, "data")
    param = os.path.join(data, "P.TXT")
    cwd = os.path.join(root, "work")

    def set_up():
        shutil.rmtree(root)
        put(param, ORIGINAL)
        put(os.path.join(cwd, "U.TXT"), UPDATE_A)
    return data, param, cwd, ["../data/P.TXT", "U.TXT"], set_up


def second_run_on_the_same_file(faulty, program, root):
    """A second run on the same file, from another folder, waits for the
    first wherever it stands, and then applies its own updates to the
    first run's result."""
    data, one, two, set_up = one_file_two_folders(root)
    argv_a, argv_b = ["../data/P.TXT", "U.TXT"], ["../data/P.TXT", "U.TXT"]
    log = call_log(faulty, one, argv_a, set_up)
    deleted = deletion_number(log)
    windows = {"the workfile made": call_number(log, "open " + WORK) + 1,
               "the parameter file read": call_number(log, "open P.TXT") + 1,
               "the parameter file deleted": deleted + 1,
               "the new file made": call_number(log, "open P.TXT",
                                                after=deleted) + 1}
    want = model.updated(model.updated(ORIGINAL, UPDATE_A), UPDATE_B)
    problems = []
    for window, pause_at in windows.items():
        set_up()
        with paused(faulty, one, argv_a, f"pause:{pause_at}"):
            second = subprocess.Popen([program] + argv_b, cwd=two,
                                      stdout=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL)
            time.sleep(0.3)
            waited = second.poll() is None
        out, _ = second.communicate(timeout=60)
        if not waited:
            problems.append(f"after {window}: the second run did not wait")
        if second.returncode != 0 or out:
            problems.append(f"after {window}: second run status "
                            f"{second.returncode}, {out!r}")
        if read(data) != want:
            problems.append(f"after {window}: {read(data)!r}")
    return problems


def waiting_run_after_a_failed_copy_back(faulty, program, root):
    """A run waiting for another on the same file, which then fails or is
    killed while it writes the new file, does not take that partial file
    for the parameter file: it refuses, and the first run's workfile still
    holds the one complete text."""
    data, one, two, set_up = one_file_two_folders(root)
    argv = ["../data/P.TXT", "U.TXT"]
    log = call_log(faulty, one, argv, set_up)
    made = new_file_made(log)
    first_write = first_write_after(log, made)
    expected = model.updated(ORIGINAL, UPDATE_A)
    problems = []
    for fault in (f"kill:{first_write}", f"short:{first_write}"):
        set_up()
        with paused(faulty, one, argv, f"pause:{made + 1},{fault}") as first:
            second = subprocess.Popen([program] + argv, cwd=two,
                                      stdout=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL)
            time.sleep(0.3)
        out, _ = second.communicate(timeout=60)
        result = subprocess.CompletedProcess([], second.returncode, out)
        if (outcome(result) != "Failed to open parameter file" or
                read(os.path.join(one, WORK)) != expected or
                read(data) == model.updated(ORIGINAL, UPDATE_B)):
            problems.append(f"first run {fault}: second run "
                            f"{outcome(result)}, file {read(data)!r}, "
                            f"workfile {read(os.path.join(one, WORK))!r}")
    return problems


def repointed_path(faulty, program, root, prefix=()):
    """A link in the path, repointed in the middle of a run, changes
    nothing outside the directory the path named when the run began."""
    cwd = os.path.join(root, "work")
    real = os.path.join(root, "real", "P.TXT")
    victim = os.path.join(root, "other", "P.TXT")
    link = os.path.join(root, "link")
    argv = ["../link/P.TXT", "U.TXT"]
    victim_text = b"AB keep me\r\nCD as I am\r\n"

    def set_up():
        shutil.rmtree(root)
        put(real, ORIGINAL)
        put(victim, victim_text)
        put(os.path.join(cwd, "U.TXT"), UPDATE_A)
        os.symlink("real", link)
        if prefix:
            for here, dirs, files in os.walk(root):
                for name in dirs + files:
                    os.lchown(os.path.join(here, name), USER, USER)
            os.chown(root, USER, USER)
    log = call_log(faulty, cwd, argv, set_up)
    deleted = deletion_number(log)
    points = {"the parameter file opened": call_number(log, "open P.TXT"),
              "the parameter file deleted": deleted,
              "the new file made": call_number(log, "open P.TXT",
                                               after=deleted),
              "the new file synced": call_number(log, "fsync " + real)}
    expected = model.updated(ORIGINAL, UPDATE_A)
    problems = []
    for point, pause_at in points.items():
        set_up()
        with paused(faulty, cwd, argv, f"pause:{pause_at}", prefix=prefix) \
                as running:
            os.symlink("other", link + ".new")
            os.replace(link + ".new", link)
        what = f"repointed before {point}"
        if read(victim) != victim_text or os.listdir(os.path.dirname(victim)) \
                != ["P.TXT"]:
            problems.append(f"{what}: the other folder holds "
                            f"{os.listdir(os.path.dirname(victim))}, "
                            f"{read(victim)!r}")
        if outcome(running.result) != "ok" or read(real) != expected:
            problems.append(f"{what}: {outcome(running.result)}, "
                            f"{read(real)!r}")
    return problems


def repointed_path_as_user(faulty, program, root):
    return repointed_path(faulty, program, root, as_user(USER))


EDITS = {
    # what is done under the name, and what it leaves there (given whether
    # the name still stood for the old file when it was done)
    "another file renamed over it": lambda param: (
        put(param + ".NEW", b"someone else's text\r\n"),
        os.replace(param + ".NEW", param)),
    "a link renamed over it": lambda param: (
        put(os.path.join(os.path.dirname(param), "OTHER"), b"linked\r\n"),
        os.symlink("OTHER", param + ".NEW"), os.replace(param + ".NEW", param)),
    "an edit saved by rename": lambda param: (
        put(param + ".NEW", ORIGINAL + b"DEVICE=saved meanwhile\r\n"),
        os.replace(param + ".NEW", param)),
    "an append": lambda param: open(param, "ab").write(
        b"DEVICE=added meanwhile\r\n"),
    "a chmod": lambda param: os.chmod(param, 0o600),
    "a chgrp": lambda param: os.chown(param, -1, group_to_give()),
}


def group_to_give():
    """A group the caller may give its file other than the one it has: any
    as root, otherwise another of the caller's groups; None where it has
    no other."""
    if os.geteuid() == 0:
        return GROUP
    return next((g for g in os.getgroups() if g != os.getegid()), None)


def edit_left(kind, name_free):
    """What the parameter file's name holds after an edit of that kind."""
    return {"another file renamed over it": b"someone else's text\r\n",
            "a link renamed over it": b"linked\r\n",
            "an edit saved by rename":
                ORIGINAL + b"DEVICE=saved meanwhile\r\n",
            "an append": (b"" if name_free else ORIGINAL) +
                b"DEVICE=added meanwhile\r\n",
            "a chmod": ORIGINAL, "a chgrp": ORIGINAL}[kind]


def name_swapped_before_the_delete(faulty, program, root, env=None):
    """An edit made under the parameter file's name at any step from its
    read to its deletion (another file, a link or an editor's save renamed
    over it, an append, a chmod, a chgrp) is not deleted: before the old file has
    left its name, the run stops with "Parameter file deletion error";
    after, the new text cannot take the name the edit took. The workfile
    stays whole, and the run never reports success."""
    data, param, cwd, argv, set_up = one_file_run_from_work(root)
    log = call_log(faulty, cwd, argv, set_up, env)
    read_done = read_closed(log)
    # Where the file system refuses the flag, the rename that counts is
    # the one over the reservation.
    renamed = max(n for n, line in enumerate(log, 1)
                  if line.startswith("renameat") and line.endswith("P.TXT")
                  and n < deletion_number(log))
    expected = model.updated(ORIGINAL, UPDATE_A)
    problems = []
    if env and "renameat P.TXT" not in log:
        problems.append("no rename over a reservation")
    edits = dict(EDITS)
    if group_to_give() is None:
        del edits["a chgrp"]
        print("SKIP name_swapped_before_the_delete, a chgrp: this user has "
              "no second group to give the file, and is not root")
    for pause_at in range(read_done, deletion_number(log) + 1):
        name_free = pause_at > renamed
        for kind, edit in edits.items():
            if kind in ("a chmod", "a chgrp") and name_free:
                continue  # no name to change the mode or group of
            set_up()
            with paused(faulty, cwd, argv, f"pause:{pause_at}",
                        env=env) as running:
                edit(param)
            want = ("Failed to re-open parameter file" if name_free
                    else "Parameter file deletion error")
            # The marker stays only where the old text is gone from the
            # name: where the old file got it back, it is removed.
            got = (outcome(running.result), read(param),
                   read(os.path.join(cwd, WORK)),
                   os.path.lexists(os.path.join(data, MARKER)))
            if got != (want, edit_left(kind, name_free), expected, name_free):
                problems.append(f"{kind} before call {pause_at} "
                                f"({log[pause_at - 1]}): {got}")
            elif kind == "a chmod" and os.stat(param).st_mode & 0o777 != 0o600:
                problems.append(f"{kind} before call {pause_at}: mode "
                                f"{os.stat(param).st_mode & 0o777:o}")
            elif kind == "a chgrp" and os.stat(param).st_gid != group_to_give():
                problems.append(f"{kind} before call {pause_at}: group "
                                f"{os.stat(param).st_gid}")
    return problems


def hidden_edit_while_the_marker_is_made(faulty, program, root):
    """An edit in place of the same size, its last write put back (as
    touch -r does), or an ACL entry set, made at any call of the marker's
    making: only its change time tells, and the run, looking at the name
    once the marker is made, stops with "Parameter file deletion error",
    the edit kept and no marker left."""
    data, param, cwd, argv, set_up = one_file_run_from_work(root)
    log = call_log(faulty, cwd, argv, set_up)
    marked = call_number(log, "open " + MARKER)
    renamed = next(n for n, line in enumerate(log, 1)
                   if n > marked and line.startswith("renameat"))
    edited = ORIGINAL.replace(b"CD second", b"CD SeCoNd")

    def same_size_edit():
        before = os.stat(param)
        with open(param, "r+b") as f:
            f.write(edited)
        os.utime(param, ns=(before.st_atime_ns, before.st_mtime_ns))

    def acl_entry():
        subprocess.run(["setfacl", "-m", f"u:{USER}:r--", param],
                       check=True, timeout=120)
    problems = []
    # Up to the rename, which alone is left between the look and the
    # old file's leaving its name.
    for pause_at in range(marked, renamed):
        for kind, edit, kept in (("a same-size edit", same_size_edit, edited),
                                 ("an ACL entry", acl_entry, ORIGINAL)):
            set_up()
            with paused(faulty, cwd, argv, f"pause:{pause_at}") as running:
                edit()
            got = (outcome(running.result), read(param),
                   os.path.lexists(os.path.join(data, MARKER)))
            if got != ("Parameter file deletion error", kept, False):
                problems.append(f"{kind} before call {pause_at} "
                                f"({log[pause_at - 1]}): {got}")
    return problems


def name_taken_while_the_file_is_aside(faulty, program, root):
    """The old file, once under its private name, is found changed (an
    append through the new name) while someone took its old name: it
    cannot get its name back and is left under the private name, with
    "Parameter file deletion error"; nothing is deleted."""
    data, param, cwd, argv, set_up = one_file_run_from_work(root)
    newcomer = b"someone else's text\r\n"
    appended = b"DEVICE=added meanwhile\r\n"
    problems = []
    for env in ({}, {"TOVRIN_NO_RENAME_FLAG": "1"}):
        log = call_log(faulty, cwd, argv, set_up, env)
        check = deletion_number(log) - 1  # the look at the private name
        set_up()
        with paused(faulty, cwd, argv, f"pause:{check}", env=env) as running:
            aside = [n for n in os.listdir(data) if n.startswith(ASIDE)]
            if len(aside) == 1:
                with open(os.path.join(data, aside[0]), "ab") as f:
                    f.write(appended)
            put(param, newcomer)
        got = (outcome(running.result), read(param),
               [read(os.path.join(data, n)) for n in os.listdir(data)
                if n.startswith(ASIDE)],
               read(os.path.join(cwd, WORK)),
               os.path.lexists(os.path.join(data, MARKER)))
        # The marker stays: the name holds another's file, the text sits
        # under the private name and in the workfile.
        want = ("Parameter file deletion error", newcomer,
                [ORIGINAL + appended], model.updated(ORIGINAL, UPDATE_A),
                True)
        if got != want:
            problems.append(f"{env}: {got}")
    return problems


def old_file_given_its_name_back(faulty, program, root):
    """The old file, found changed under its private name (an append), is
    given its name back; with each call of that in turn failing, too, and
    where renames that do not replace are refused. Either the name holds
    it again, alone, and no marker stays; or it stays under the private
    name, alone, with the marker: never both names, and never the name
    back with the marker left but where the marker's own removal failed."""
    data, param, cwd, argv, set_up = one_file_run_from_work(root)
    appended = b"DEVICE=added meanwhile\r\n"
    expected = model.updated(ORIGINAL, UPDATE_A)
    problems = []

    def changed_aside(env, faults):
        set_up()
        with paused(faulty, cwd, argv, faults, env=env) as running:
            aside = [n for n in os.listdir(data) if n.startswith(ASIDE)]
            with open(os.path.join(data, aside[0]), "ab") as f:
                f.write(appended)
        return running.result
    for env in ({}, {"TOVRIN_NO_RENAME_FLAG": "1"}):
        check = deletion_number(call_log(faulty, cwd, argv, set_up, env)) - 1
        with tempfile.NamedTemporaryFile() as log:
            changed_aside(dict(env, TOVRIN_FAULT_LOG=log.name),
                          f"pause:{check}")
            with open(log.name) as f:
                calls = f.read().splitlines()
        # Every call after the pause but the failure text's writes.
        for n in [None] + [k for k in range(check + 1, len(calls) + 1)
                           if not calls[k - 1].startswith("write")]:
            faults = f"pause:{check}" + (f",fail:{n}" if n else "")
            result = changed_aside(env, faults)
            failed = calls[n - 1] if n else "nothing"
            asides = [read(os.path.join(data, name))
                      for name in os.listdir(data) if name.startswith(ASIDE)]
            marker = os.path.lexists(os.path.join(data, MARKER))
            back = (read(param), asides) == (ORIGINAL + appended, [])
            left = (read(param), asides) == (None, [ORIGINAL + appended])
            marker_removal = MARKER in failed and not failed.startswith(
                "open")
            consistent = (back and (not marker or marker_removal)) or \
                (left and marker)
            if outcome(result) != "Parameter file deletion error" or \
                    read(os.path.join(cwd, WORK)) != expected or \
                    not consistent:
                problems.append(f"{env}, failed {failed}: "
                                f"{outcome(result)}, name {read(param)!r}, "
                                f"private names {asides}, marker {marker}")
    return problems


def name_swapped_where_renames_may_replace(faulty, program, root):
    """The same, where the file system refuses a rename that does not
    replace (as NFS and some FUSE daemons do): the private name is
    reserved first, and the name given back by a second link."""
    return name_swapped_before_the_delete(
        faulty, program, root, {"TOVRIN_NO_RENAME_FLAG": "1"})


def append_during_the_copy_back(faulty, program, root):
    """Root's append to the new file at any call from the copy-back's first
    write to the rights' change (the copy-back, the syncs, the ACL) waits,
    under the file's write lease, for the whole text and lands after it."""
    data, param, cwd, argv, set_up = one_file_run_from_work(root)
    log = call_log(faulty, cwd, argv, set_up)
    created = new_file_made(log)
    first_write = first_write_after(log, created)
    rights_given = call_number(log, "fchmod", after=created)
    appended = b"DEVICE=added meanwhile\r\n"
    appender = ("import sys\n"
                "with open(sys.argv[1], 'ab') as f:\n"
                "    f.write(sys.argv[2].encode())\n")
    want = ("ok", model.updated(ORIGINAL, UPDATE_A) + appended)
    problems = []
    for pause_at in range(first_write, rights_given + 1):
        set_up()
        with paused(faulty, cwd, argv, f"pause:{pause_at}") as running:
            writer = subprocess.Popen([sys.executable, "-c", appender, param,
                                       appended.decode()])
            time.sleep(0.05)
            waited = writer.poll() is None
        writer.wait(timeout=60)
        got = (outcome(running.result), read(param))
        if got != want or not waited:
            problems.append(f"an append before call {pause_at} "
                            f"({log[pause_at - 1]}): {got}, the writer "
                            f"{'waited' if waited else 'did not wait'}")
    return problems


def rights_set_on_the_partial_file(faulty, program, root):
    """The owner's chmod or setfacl on the partial file, during its
    copy-back, stands: the run does not write the old rights over it."""
    data, param, cwd, argv, set_up = one_file_run_from_work(root)
    log = call_log(faulty, cwd, argv, set_up)
    created = new_file_made(log)
    first_write = first_write_after(log, created)
    problems = []
    for kind, change, kept in (
            ("chmod 600", lambda: os.chmod(param, 0o600),
             lambda: os.stat(param).st_mode & 0o777 == 0o600),
            ("setfacl", lambda: subprocess.run(
                ["setfacl", "-m", f"u:{USER}:r--", param], check=True,
                timeout=120),
             lambda: f"user:{USER}:r--" in acl_of(param))):
        set_up()
        os.chmod(param, 0o644)
        with paused(faulty, cwd, argv, f"pause:{first_write}") as running:
            change()
        got = (outcome(running.result), read(param))
        if got != ("ok", model.updated(ORIGINAL, UPDATE_A)) or not kept():
            problems.append(f"{kind}: {got}, mode "
                            f"{os.stat(param).st_mode & 0o777:o}, "
                            f"{acl_of(param)}")
    return problems


def acl_changed_after_the_read(faulty, program, root):
    """An ACL entry set just after the run read the file changes neither
    its text, size, mode nor write time, only its change time: the run
    stops with "Parameter file deletion error", the entry kept."""
    _, param, cwd, argv, set_up = one_file_run_from_work(root)
    log = call_log(faulty, cwd, argv, set_up)
    read_done = read_closed(log)
    set_up()
    with paused(faulty, cwd, argv, f"pause:{read_done}") as running:
        subprocess.run(["setfacl", "-m", f"u:{USER}:r--", param],
                       check=True, timeout=120)
    got = (outcome(running.result), read(param),
           read(os.path.join(cwd, WORK)),
           f"user:{USER}:r--" in acl_of(param))
    want = ("Parameter file deletion error", ORIGINAL,
            model.updated(ORIGINAL, UPDATE_A), True)
    return [] if got == want else [f"{got}"]


def same_size_edits(faulty, mount, trials):
    """Problems of trials on a mounted file system: a file written in place
    just before the run opens it, and edited in place again, to the same
    size, right after the run read it, must keep the edit. The run is held
    before it opens the file and after it read it, so that both writes
    fall within one step of the time stamps but for the run's wait."""
    mount = os.path.join(mount, "files")  # beside a lost+found
    os.makedirs(mount, exist_ok=True)
    param = os.path.join(mount, "P.TXT")
    edited = ORIGINAL.replace(b"CD second", b"CD SeCoNd")
    expected = model.updated(ORIGINAL, UPDATE_A)
    argv = ["P.TXT", "U.TXT"]

    def set_up():
        for name in os.listdir(mount):
            os.unlink(os.path.join(mount, name))
        put(param, ORIGINAL)
        put(os.path.join(mount, "U.TXT"), UPDATE_A)

    def write_in_place(data):
        with open(param, "r+b") as f:
            f.write(data)
    log = call_log(faulty, mount, argv, set_up)
    opened = call_number(log, "open P.TXT")
    read_done = read_closed(log)
    problems = []
    lost = 0
    with tempfile.TemporaryDirectory() as flags:
        flag = os.path.join(flags, "paused")
        for trial in range(trials):
            set_up()
            process = subprocess.Popen(
                [faulty] + argv, cwd=mount, stdout=subprocess.PIPE,
                stdin=subprocess.DEVNULL,
                env=dict(os.environ, TOVRIN_PAUSE_FILE=flag,
                         TOVRIN_FAULT=f"pause:{opened},pause:{read_done}"))
            for write in (ORIGINAL, edited):
                deadline = time.monotonic() + 20
                while not os.path.exists(flag) and process.poll() is None:
                    if time.monotonic() > deadline:
                        process.kill()
                        return ["the run never reached its pause"]
                write_in_place(write)
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(flag)
            out, _ = process.communicate(timeout=60)
            result = subprocess.CompletedProcess([], process.returncode, out)
            got = (outcome(result), read(param),
                   read(os.path.join(mount, WORK)))
            if got != ("Parameter file deletion error", edited, expected):
                lost += 1
                if lost <= 3:
                    problems.append(f"trial {trial}: {got}")
    if lost:
        problems.append(f"{lost} of {trials} edits not kept")
    return problems


@contextlib.contextmanager
def mounted(*command, image=None):
    """The file system that command mounts (its last argument), of the
    image file if given, unmounted after the block; None where it could
    not be mounted."""
    mount = command[-1]
    os.makedirs(mount, exist_ok=True)
    left_behind.mounted(mount, image)
    if subprocess.run(list(command), capture_output=True,
                      timeout=120).returncode:
        yield None
        return
    try:
        yield mount
    finally:
        subprocess.run(["umount", mount], timeout=120)


def same_size_edit_right_after_the_read(faulty, program, root):
    """On ramfs, whose time stamps step with the clock's tick (on kernels
    that stamp a change after a look at the file no finer), 200 trials."""
    with mounted("mount", "-t", "ramfs", "ramfs",
                 os.path.join(root, "ramfs")) as mount:
        if mount is None:
            return ["ramfs could not be mounted"]
        return same_size_edits(faulty, mount, 200)


def same_size_edit_on_image(faulty, root, kind, mkfs_command, trials):
    """A few trials on a loop-mounted image of a file system whose stamps
    step by a second or more (the run waits up to that long in each)."""
    image = os.path.join(root, kind + ".img")
    with open(image, "wb") as f:
        f.truncate(8 * 1024 * 1024)
    subprocess.run(mkfs_command + [image], check=True, capture_output=True,
                   timeout=120)
    with mounted("mount", "-o", "loop", image, os.path.join(root, kind),
                 image=image) as mount:
        if mount is None:
            return [f"the {kind} image could not be mounted"]
        return same_size_edits(faulty, mount, trials)


def same_size_edit_with_whole_second_stamps(faulty, program, root):
    """ext4 with inodes of 128 bytes keeps whole seconds, though its type
    is that of any ext4."""
    mkfs = shutil.which("mkfs.ext4", path="/usr/sbin:/sbin:/usr/bin")
    if mkfs is None:
        return None
    return same_size_edit_on_image(faulty, root, "ext4",
                                   [mkfs, "-q", "-F", "-I", "128"], 3)


def same_size_edit_on_fat(faulty, program, root):
    """FAT keeps the time of a write in steps of 2 seconds (skipped where
    the kernel has no vfat)."""
    mkfs = shutil.which("mkfs.fat", path="/usr/sbin:/sbin:/usr/bin")
    with open("/proc/filesystems") as f:
        has_vfat = "vfat" in f.read().split()
    if mkfs is None or not has_vfat:
        return None
    return same_size_edit_on_image(faulty, root, "fat", [mkfs], 3)


# A FUSE view keeps what it learned of names and files for a second: the
# folder, changed beside it between runs, is seen as it is at once.
NO_VIEW_CACHE = "attr_timeout=0,entry_timeout=0,negative_timeout=0"


def views_can_be_mounted():
    """Whether a FUSE view of a folder can be had here (else its cases are
    skipped)."""
    return os.path.exists("/dev/fuse") and shutil.which("bindfs") is not None


def fresh_view_folders(data, *folders):
    """The viewed folder holding only the original P.TXT again, and no
    workfile left in the runs' folders."""
    for name in os.listdir(data):
        os.unlink(os.path.join(data, name))
    put(os.path.join(data, "P.TXT"), ORIGINAL)
    for folder in folders:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(folder, WORK))


def view_of_a_folder(root, *options):
    """The folder data with P.TXT, a bindfs view of it (with options), and
    the folders one and two with an update file each, as (data, view, one,
    two); None where the view could not be mounted. The caller unmounts
    the view."""
    data = os.path.join(root, "data")
    view = os.path.join(root, "view")
    one, two = os.path.join(root, "one"), os.path.join(root, "two")
    os.mkdir(view)
    put(os.path.join(one, "U.TXT"), UPDATE_A)
    put(os.path.join(two, "U.TXT"), UPDATE_B)
    put(os.path.join(data, "P.TXT"), ORIGINAL)
    left_behind.mounted(view)
    if subprocess.run(["bindfs", "-o", NO_VIEW_CACHE, *options, data, view],
                      timeout=120).returncode:
        return None
    return data, view, one, two


def two_views_of_one_folder(faulty, program, root):
    """A run through a FUSE view of the folder (bindfs), paused, and a run
    through the folder itself meanwhile (the two take different locks).
    Paused before it marks the rewrite, the other run rewrites the file:
    the paused run renames the newer file aside, finds it is not the file
    it read, gives it its name back and stops; the other run's update
    stays. Paused once the mark is made, the other run is refused, and the
    paused one goes on."""
    if not views_can_be_mounted():
        return None
    folders = view_of_a_folder(root)
    if folders is None:
        return ["bindfs could not mount the view"]
    data, view, one, two = folders
    argv = ["../view/P.TXT", "U.TXT"]

    def set_up():
        fresh_view_folders(data, one, two)
    problems = []
    try:
        for env in ({}, {"TOVRIN_NO_RENAME_FLAG": "1"}):
            log = call_log(faulty, one, argv, set_up, env)
            marked = call_number(log, "open " + MARKER)
            windows = [
                (marked, ("Parameter file deletion error", "ok",
                          model.updated(ORIGINAL, UPDATE_B),
                          model.updated(ORIGINAL, UPDATE_A))),
                (marked + 1, ("ok", "Failed to open parameter file",
                              model.updated(ORIGINAL, UPDATE_A), None)),
            ]
            for pause_at, want in windows:
                set_up()
                with paused(faulty, one, argv, f"pause:{pause_at}",
                            env=env) as first:
                    second = run(program, two, ["../data/P.TXT", "U.TXT"])
                got = (outcome(first.result), outcome(second),
                       read(os.path.join(data, "P.TXT")),
                       read(os.path.join(one, WORK)))
                if got != want:
                    problems.append(f"{env}, paused at {log[pause_at - 1]}: "
                                    f"{got}")
                left = [n for n in os.listdir(data)
                        if n.startswith(ASIDE) or n == MARKER]
                if left:
                    problems.append(f"{env}, paused at {log[pause_at - 1]}: "
                                    f"left {left}")
    finally:
        subprocess.run(["umount", view], timeout=120)
    return problems


def partial_file_where_modes_are_not_kept(faulty, program, root):
    """Through a view that keeps no modes (bindfs making every new file
    readable and writable, and ignoring chmod, as vfat or ntfs-3g do), a
    run killed or failed while it writes the new file leaves it looking
    like any other. A rerun from another folder, and a run that was
    waiting for the folder, are refused all the same: the partial file is
    not taken for the text, the first run's workfile holds it whole, and
    the marker of the rewrite stays."""
    if not views_can_be_mounted():
        return None
    folders = view_of_a_folder(root, "--chmod-ignore",
                               "--create-with-perms=a+rw")
    if folders is None:
        return ["bindfs could not mount the view"]
    data, view, one, two = folders
    argv = ["../view/P.TXT", "U.TXT"]

    def set_up():
        fresh_view_folders(data, one, two)
    expected = model.updated(ORIGINAL, UPDATE_A)
    problems = []
    try:
        log = call_log(faulty, one, argv, set_up)
        made = new_file_made(log)
        first_write = first_write_after(log, made)
        for fault in (f"kill:{first_write}", f"short:{first_write}"):
            for rerun in ("from another folder", "waiting for the folder"):
                set_up()
                if rerun == "from another folder":
                    first = run(faulty, one, argv, {"TOVRIN_FAULT": fault})
                    partial = read(os.path.join(data, "P.TXT"))
                    second = run(program, two, argv)
                else:
                    with paused(faulty, one, argv,
                                f"pause:{made + 1},{fault}") as first:
                        waiting = subprocess.Popen(
                            [program] + argv, cwd=two,
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
                        time.sleep(0.3)
                    partial = read(os.path.join(data, "P.TXT"))
                    out, _ = waiting.communicate(timeout=60)
                    second = subprocess.CompletedProcess(
                        [], waiting.returncode, out)
                mode = os.stat(os.path.join(data, "P.TXT")).st_mode & 0o777
                got = (outcome(second), read(os.path.join(data, "P.TXT")),
                       read(os.path.join(one, WORK)),
                       os.path.lexists(os.path.join(data, MARKER)))
                want = ("Failed to open parameter file", partial, expected,
                        True)
                # A partial file, that the view shows as readable.
                is_partial = partial is not None and partial != expected \
                    and expected.startswith(partial)
                if mode == 0 or not is_partial or got != want:
                    problems.append(f"first run {fault}, a run {rerun}: "
                                    f"partial file {partial!r} of mode "
                                    f"{mode:o}, then {got}")
    finally:
        subprocess.run(["umount", view], timeout=120)
    return problems


FAT_TOOLS = "/usr/sbin:/sbin:/usr/bin"


@contextlib.contextmanager
def fresh_fusefat(root, files):
    """A new FAT image holding files (name: bytes), mounted by fusefat
    (single-threaded: its threads deadlock), unmounted after the block;
    None where it could not be mounted."""
    image, mount = os.path.join(root, "fat.img"), os.path.join(root, "fat")
    os.makedirs(mount, exist_ok=True)
    with open(image, "wb") as f:
        f.truncate(4 * 1024 * 1024)
    subprocess.run([shutil.which("mkfs.fat", path=FAT_TOOLS), image],
                   check=True, capture_output=True, timeout=60)
    left_behind.mounted(mount)
    if subprocess.run(["fusefat", "-s", "-o", "rw+", image, mount],
                      capture_output=True, timeout=60).returncode:
        yield None
        return
    try:
        for name, data in files.items():
            put(os.path.join(mount, name), data)
        yield mount
    finally:
        subprocess.run(["umount", "-l", mount], timeout=60)


def recover_as_the_manual_says(mount):
    """After a failure: where TEMPSYSP.NEW stands, the workfile is moved
    onto the name, the old file's private name and the marker deleted;
    elsewhere the parameter file is whole, and the workfile is deleted.
    What is wrong with the folder first, if anything."""
    names = os.listdir(mount)
    if MARKER in names:
        # The partial file first: some fusefat versions refuse a rename
        # over a file.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(mount, "P.TXT"))
        os.rename(os.path.join(mount, WORK), os.path.join(mount, "P.TXT"))
        for name in names:
            if name.startswith(ASIDE):
                os.unlink(os.path.join(mount, name))
        os.unlink(os.path.join(mount, MARKER))
        return None
    if any(name.startswith(ASIDE) for name in names):
        return f"a private name without the marker: {names}"
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(mount, WORK))
    return None


def runs_on_fusefat(faulty, program, root):
    """On fusefat, which keeps no modes (chmod is refused with ENOSYS), a
    run succeeds; killed at any call, the folder is brought back by the
    manual's recovery, and a rerun then succeeds (a fresh image for each,
    as fusefat hangs after a few runs on one)."""
    if shutil.which("fusefat") is None or not os.path.exists("/dev/fuse") \
            or shutil.which("mkfs.fat", path=FAT_TOOLS) is None:
        return None
    expected = model.updated(ORIGINAL, UPDATE_A)
    files = {"P.TXT": ORIGINAL, "U.TXT": UPDATE_A}
    argv = ["P.TXT", "U.TXT"]
    problems = []

    def plain_run(mount):
        result = subprocess.run([program] + argv, cwd=mount,
                                capture_output=True, timeout=20,
                                stdin=subprocess.DEVNULL)
        got = (outcome(result), read(os.path.join(mount, "P.TXT")),
               sorted(os.listdir(mount)))
        return None if got == ("ok", expected, ["P.TXT", "U.TXT"]) else got
    with fresh_fusefat(root, files) as mount:
        if mount is None:
            return ["fusefat could not mount the image"]
        wrong = plain_run(mount)
        if wrong:
            problems.append(f"a run: {wrong}")
        with tempfile.NamedTemporaryFile() as log:
            put(os.path.join(mount, "P.TXT"), ORIGINAL)
            run(faulty, mount, argv, {"TOVRIN_FAULT_LOG": log.name})
            with open(log.name) as f:
                calls = len(f.read().splitlines())
    for kill_at in range(1, calls + 1):
        with fresh_fusefat(root, files) as mount:
            if mount is None:
                return problems + ["fusefat could not mount the image"]
            subprocess.run([faulty] + argv, cwd=mount, capture_output=True,
                           env=dict(os.environ, TOVRIN_FAULT=f"kill:{kill_at}"),
                           timeout=20, stdin=subprocess.DEVNULL)
            param = read(os.path.join(mount, "P.TXT"))
            marked = os.path.exists(os.path.join(mount, MARKER))
            if not marked and param not in (ORIGINAL, expected):
                problems.append(f"killed at {kill_at}: no marker beside "
                                f"{param!r}")
                continue
            wrong = recover_as_the_manual_says(mount)
            if wrong is None:
                wrong = plain_run(mount)
            if wrong:
                problems.append(f"killed at {kill_at}, recovered, rerun: "
                                f"{wrong}")
    return problems


def acl_of(path):
    return subprocess.run(["getfacl", "-n", "-c", "-p", path],
                          capture_output=True, text=True,
                          check=True, timeout=120).stdout.split()


ACL_CASES = [
    # name, mode, the file's ACL, the directory's default ACL
    ("a granting entry", 0o600, "u:4321:rw-", None),
    ("a denying entry", 0o640, "u:4322:---", None),
    ("entries of a group and a mask", 0o640, "g:4400:r--,m::r--", None),
    ("no ACL in a folder with a default ACL", 0o600, None, "d:u:4321:rwx"),
    ("an ACL in a folder with a default ACL", 0o640, "u:4322:---",
     "d:u:4321:rwx,d:g:4400:rwx"),
    ("a group entry that denies under a mask that grants", 0o604,
     "u:4321:rw-,g::---", None),
]


def acls_kept(faulty, program, root):
    """The new file has exactly the old one's ACL, or none where the old
    had none: a folder's default ACL adds nobody."""
    problems = []
    for name, mode, acl, default in ACL_CASES:
        shutil.rmtree(root)
        param = os.path.join(root, "P.TXT")
        put(param, ORIGINAL)
        put(os.path.join(root, "U.TXT"), UPDATE_A)
        os.chmod(param, mode)
        if acl:
            subprocess.run(["setfacl", "-m", acl, param], check=True, timeout=120)
        if default:
            subprocess.run(["setfacl", "-m", default, root], check=True, timeout=120)
        before = acl_of(param)
        result = run(program, root, ["P.TXT", "U.TXT"])
        if outcome(result) != "ok":
            problems.append(f"{name}: {outcome(result)}")
        elif acl_of(param) != before:
            problems.append(f"{name}: ACL {acl_of(param)}, was {before}")
    return problems


def other_attributes_not_kept(faulty, program, root):
    """Extended attributes other than the ACL stay with the old file, as
    the manual says."""
    param = os.path.join(root, "P.TXT")
    put(param, ORIGINAL)
    put(os.path.join(root, "U.TXT"), UPDATE_A)
    subprocess.run(["setfattr", "-n", "user.note", "-v", "old", param],
                   check=True, timeout=120)
    result = run(program, root, ["P.TXT", "U.TXT"])
    left = subprocess.run(["getfattr", "-d", param], capture_output=True,
                          text=True, timeout=120).stdout
    if outcome(result) != "ok" or "user.note" in left:
        return [f"{outcome(result)}, attributes {left!r}"]
    return []


EVE = 4323      # a member of the group who is denied by the file's ACL


def as_another_user(faulty, program, root):
    """What an unprivileged user may not do, the run does not do for them;
    what it does, it does without opening the text to others, and without
    leaving the caller a file it cannot use."""
    home = os.path.join(root, "home")
    problems = []
    cases = [
        # name, who runs (uid and extra groups; None: root), folder of the
        # file: (mode, gid), the file: (mode, uid, gid), want: outcome,
        # the file's (mode, uid, gid) after, the workfile after
        ("another user's file in a group-writable folder",
         (USER, [GROUP]), (0o775, GROUP), (0o644, OTHER, GROUP),
         ("Parameter file deletion error", (0o644, OTHER, GROUP),
          "expected")),
        ("a folder one may search but not list",
         (USER, []), (0o733, 0), (0o666, 0, 0),
         ("Failed to open parameter file", (0o666, 0, 0), b"")),
        ("a group the user cannot give: its bits dropped",
         (USER, []), (0o755, USER), (0o664, USER, 4399),
         ("ok", (0o604, USER, USER), None)),
        ("a group the user cannot give: others no more than it could",
         (USER, []), (0o755, USER), (0o604, USER, 4399),
         ("ok", (0o600, USER, USER), None)),
        ("a group the user cannot give: others' execute no more than it",
         (USER, []), (0o755, USER), (0o761, USER, 4399),
         ("ok", (0o700, USER, USER), None)),
        ("root's own file of another group, rewritten by root",
         None, (0o755, 0), (0o640, 0, 4399),
         ("ok", (0o640, 0, 4399), None)),
        ("another user's group-writable file, by a member of its group",
         (USER, [GROUP]), (0o775, GROUP), (0o664, OTHER, GROUP),
         ("ok", (0o664, USER, GROUP), None)),
        ("another user's file of mode 006: the caller keeps its access",
         (USER, []), (0o755, USER), (0o006, OTHER, OTHER),
         ("ok", (0o600, USER, USER), None)),
        # Where the owner changes, the old owner, in the group now, gains
        # nothing: the group and others no more than the old owner had.
        ("a member's file of mode 060, by another member of its group",
         (USER, [GROUP]), (0o775, GROUP), (0o060, OTHER, GROUP),
         ("ok", (0o600, USER, GROUP), None)),
        ("a member's file of mode 066, by another member of its group",
         (USER, [GROUP]), (0o775, GROUP), (0o066, OTHER, GROUP),
         ("ok", (0o600, USER, GROUP), None)),
        ("a member's file of mode 071, by another member of its group",
         (USER, [GROUP]), (0o775, GROUP), (0o071, OTHER, GROUP),
         ("ok", (0o700, USER, GROUP), None)),
        ("another user's file of the caller's own group: the group kept",
         (USER, []), (0o755, USER), (0o660, OTHER, USER),
         ("ok", (0o660, USER, USER), None)),
    ]
    expected = model.updated(ORIGINAL, UPDATE_A)
    for name, runner, (dir_mode, dir_gid), (mode, uid, gid), want in cases:
        shutil.rmtree(root)
        folder = os.path.join(root, "folder")
        param = os.path.join(folder, "P.TXT")
        put(param, ORIGINAL)
        put(os.path.join(home, "U.TXT"), UPDATE_A)
        os.chown(home, USER, USER)
        os.chown(param, uid, gid)
        os.chmod(param, mode)
        os.chown(folder, USER if dir_gid == USER else 0, dir_gid)
        os.chmod(folder, dir_mode)
        prefix = as_user(*runner) if runner else ()
        result = run(program, home, [param, "U.TXT"], prefix=prefix)
        want_outcome, want_rights, want_work = want
        if want_work == "expected":
            want_work = expected
        kept = expected if want_outcome == "ok" else ORIGINAL
        rights = None
        if os.path.exists(param):
            st = os.stat(param)
            rights = (st.st_mode & 0o777, st.st_uid, st.st_gid)
        got = (outcome(result), rights, read(os.path.join(home, WORK)),
               read(param))
        if got != (want_outcome, want_rights, want_work, kept):
            problems.append(f"{name}: {got}")
    return problems


# alice's file of group team with an entry that lets bob write it; bob
# rewrites it and the group cannot be kept: the ACL given, and whether eve,
# in team, may read it. The mode, the entries set, the entries wanted.
ACL_REWRITES = [
    # The group entry denies team what the mask grants: eve, denied
    # before, is denied still, and the new group holds nothing.
    (0o604, "g::---", ("group::---", "mask::---", "other::---",
                       "user::rw-"), False),
    # The group entry grants reading: others keep theirs, no more than the
    # group had.
    (0o664, "g::r--", ("group::---", "mask::---", "other::r--",
                       "user::rw-"), True),
    # Others had more than the group: they get no more than the group.
    (0o606, "g::r--", ("group::---", "mask::---", "other::r--",
                       "user::rw-"), True),
    # bob is in team and keeps the group: its entry, the mask and the
    # named entries stay as they were.
    (0o664, "g::rw-", ("group::rw-", "mask::rw-", f"user:{USER}:rw-",
                       "other::r--"), True, [GROUP]),
]


def acl_rewritten_by_another_user(faulty, program, root):
    """What others get where bob rewrites alice's file of group team whose
    ACL lets him write it: no more than they had, and no more than the
    old group's own entry granted (not the mask, which the mode shows)."""
    problems = []
    for n, (mode, group_entry, wanted, eve_reads, *groups) in enumerate(
            ACL_REWRITES):
        bob = as_user(USER, groups[0] if groups else ())
        folder = os.path.join(root, f"folder{n}")
        home = os.path.join(root, f"home{n}")
        param = os.path.join(folder, "P.TXT")
        put(param, ORIGINAL)
        put(os.path.join(home, "U.TXT"), UPDATE_A)
        os.chown(home, USER, USER)
        os.chown(folder, USER, USER)
        os.chown(param, OTHER, GROUP)
        os.chmod(param, mode)
        subprocess.run(["setfacl", "-m", f"u:{USER}:rw-,{group_entry}",
                        param], check=True, timeout=120)
        eve = as_user(EVE, [GROUP]) + ["cat", param]
        before = subprocess.run(eve, capture_output=True, timeout=120)
        if (before.returncode == 0) != eve_reads:
            problems.append(f"{mode:o} {group_entry}: eve before the run")
            continue
        result = run(program, home, [param, "U.TXT"], prefix=bob)
        if outcome(result) != "ok" or read(param) != model.updated(
                ORIGINAL, UPDATE_A):
            problems.append(f"{mode:o} {group_entry}: bob's run: "
                            f"{outcome(result)}, {read(param)!r}")
            continue
        after = subprocess.run(eve, capture_output=True, timeout=120)
        if after.returncode == 0 and not eve_reads:
            problems.append(f"{mode:o} {group_entry}: eve reads the new file")
        acl = acl_of(param)
        for entry in wanted:
            if entry not in acl:
                problems.append(f"{mode:o} {group_entry}: no {entry} in "
                                f"{acl}")
    return problems


def name_never_free_in_a_sticky_folder(faulty, program, root):
    """In a sticky folder that everyone may write, as a shared temporary
    folder is, another user tries all the time to make a file under the
    parameter file's name: where the file system exchanges names, the name
    is never free, and every run succeeds."""
    folder = os.path.join(root, "shared")
    home = os.path.join(root, "home")
    param = os.path.join(folder, "P.TXT")
    os.makedirs(folder)
    os.chmod(folder, 0o1777)
    put(os.path.join(home, "U.TXT"), UPDATE_A)
    os.chown(home, USER, USER)
    racer_code = ("import os,sys\n"
                  "print('ready', flush=True)\n"
                  "while True:\n"
                  "    try:\n"
                  "        os.close(os.open(sys.argv[1], os.O_WRONLY |"
                  " os.O_CREAT | os.O_EXCL, 0o644))\n"
                  "        print('taken', flush=True)\n"
                  "        break\n"
                  "    except FileExistsError:\n"
                  "        pass\n")
    racer = subprocess.Popen(as_user(OTHER) + [sys.executable, "-c",
                                               racer_code, param],
                             stdout=subprocess.PIPE, text=True)
    problems = []
    try:
        put(param, ORIGINAL)
        os.chown(param, USER, USER)
        if racer.stdout.readline().strip() != "ready":
            return ["the racer did not start"]
        text = ORIGINAL
        for n in range(40):
            result = run(program, home, [param, "U.TXT"],
                         prefix=as_user(USER))
            text = model.updated(text, UPDATE_A)
            if racer.poll() is not None:
                problems.append(f"run {n}: the other user took the name "
                                f"({outcome(result)})")
                break
            if outcome(result) != "ok" or read(param) != text:
                problems.append(f"run {n}: {outcome(result)}, "
                                f"{read(param)!r}")
                break
    finally:
        racer.kill()
        racer.wait(timeout=60)
    return problems


def calls_that_let_the_run_go_on(faulty, program, root):
    """A file system that keeps no locks, and a system that will not say
    what the caller may do: the run goes on, unlocked, or by the mode's
    rule, and where the owner changes hands, the caller gets reading and
    writing only."""
    cases = [
        # fault, who runs, the file's (mode, uid), want: outcome, mode after
        ("fail:flock.*=ENOLCK", None, (0o644, 0), ("ok", 0o644)),
        ("fail:flock.*=EOPNOTSUPP", None, (0o644, 0), ("ok", 0o644)),
        ("fail:faccessat.*=EIO", None, (0o640, 0), ("ok", 0o640)),
        ("fail:faccessat.*=EPERM", None, (0o444, 0),
         ("Parameter file deletion error", 0o444)),
        ("fail:faccessat.*=EIO", USER, (0o757, OTHER), ("ok", 0o605)),
        ("fail:faccessat.*=EPERM", USER, (0o006, OTHER), ("ok", 0o600)),
    ]
    expected = model.updated(ORIGINAL, UPDATE_A)
    problems = []
    for fault, runner, (mode, uid), (want, want_mode) in cases:
        shutil.rmtree(root)
        param = os.path.join(root, "folder", "P.TXT")
        put(param, ORIGINAL)
        put(os.path.join(root, "home", "U.TXT"), UPDATE_A)
        for path in (os.path.dirname(param), os.path.join(root, "home")):
            os.chown(path, USER, USER)
        os.chown(param, uid, uid)
        os.chmod(param, mode)
        prefix = as_user(runner) if runner else ()
        result = run(faulty, os.path.join(root, "home"), [param, "U.TXT"],
                     {"TOVRIN_FAULT": fault}, prefix)
        kept = expected if want == "ok" else ORIGINAL
        got = (outcome(result), read(param), os.stat(param).st_mode & 0o777)
        if got != (want, kept, want_mode):
            problems.append(f"{fault} as {runner or 'root'} on a file of "
                            f"mode {mode:o}: {got}")
    return problems


def lock_held_by_another_user(faulty, program, root):
    """A lock on the folder held by someone else is waited for, within a
    bound: the run then gives up with nothing touched; a lock released
    in time lets it go on."""
    folder = os.path.join(root, "folder")
    put(os.path.join(folder, "P.TXT"), ORIGINAL)
    put(os.path.join(folder, "U.TXT"), UPDATE_A)
    holder_code = ("import fcntl,os,sys,time\n"
                   "fd=os.open(sys.argv[1],os.O_RDONLY)\n"
                   "fcntl.flock(fd,fcntl.LOCK_EX)\n"
                   "print('held',flush=True)\n"
                   "time.sleep(float(sys.argv[2]))\n")
    problems = []
    for hold, program_used, env, want in (
            (60, faulty, {"TOVRIN_FAST_WAIT": "30"}, "Failed to open workfile"),
            (1, program, {}, "ok")):
        holder = subprocess.Popen(
            as_user(OTHER) + [sys.executable, "-c", holder_code, folder,
                              str(hold)],
            stdout=subprocess.PIPE, text=True)
        if holder.stdout.readline().strip() != "held":
            problems.append("the holder could not lock the folder")
            holder.kill()
            continue
        result = run(program_used, folder, ["P.TXT", "U.TXT"], env)
        holder.kill()
        holder.wait(timeout=60)
        kept = ORIGINAL if want != "ok" else model.updated(ORIGINAL, UPDATE_A)
        if (outcome(result) != want or
                read(os.path.join(folder, "P.TXT")) != kept or
                read(os.path.join(folder, WORK)) is not None):
            problems.append(f"lock held {hold} s: {outcome(result)}, "
                            f"{os.listdir(folder)}")
    return problems


def closed_output(faulty, program, root):
    """A failure reported into a closed pipe still ends with status 1; a
    closed standard input and output are not where the failure text goes:
    the workfile holds the text and nothing else."""
    reader, writer = os.pipe()
    os.close(reader)
    result = subprocess.run([program, "only one"], stdout=writer, cwd=root, timeout=120)
    os.close(writer)
    problems = [] if result.returncode == 1 else [
        f"a closed pipe: status {result.returncode}"]
    put(os.path.join(root, "P.TXT"), ORIGINAL)
    put(os.path.join(root, "U.TXT"), UPDATE_A)
    os.chmod(os.path.join(root, "P.TXT"), 0o444)

    def close_standard_streams():
        os.close(0)
        os.close(1)
    result = subprocess.run([program, "P.TXT", "U.TXT"], cwd=root,
                            preexec_fn=close_standard_streams, timeout=120)
    work = read(os.path.join(root, WORK))
    if result.returncode != 1 or work != model.updated(ORIGINAL, UPDATE_A):
        problems.append(f"closed streams: status {result.returncode}, "
                        f"workfile {work!r}")
    return problems


def workfile_reached_as_the_parameter_file(faulty, program, root):
    """However its path reaches it, the run's own workfile is never read as
    the parameter file (here through a path too long to be looked up
    whole, so that only the file itself can tell)."""
    put(os.path.join(root, "U.TXT"), UPDATE_A)
    long_path = "./" * 2045 + WORK
    result = run(program, root, [long_path, "U.TXT"])
    if (outcome(result), read(os.path.join(root, WORK))) != (
            "Failed to open parameter file", b""):
        return [f"{outcome(result)}, workfile "
                f"{read(os.path.join(root, WORK))!r}"]
    return []


def pair_in_one_folder(program, root, n):
    """Two runs started together in one folder, on files of two others."""
    base = os.path.join(root, str(n))
    cwd = os.path.join(base, "work")
    files = {"a": UPDATE_A, "b": UPDATE_B}
    for side, updates in files.items():
        put(os.path.join(base, side, "P.TXT"), ORIGINAL)
        put(os.path.join(cwd, f"U{side}.TXT"), updates)
    runs = {side: subprocess.Popen(
        [program, os.path.join(base, side, "P.TXT"), f"U{side}.TXT"],
        cwd=cwd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        for side in files}
    problems = []
    for side, process in runs.items():
        out, _ = process.communicate(timeout=60)
        result = subprocess.CompletedProcess([], process.returncode, out)
        got = read(os.path.join(base, side, "P.TXT"))
        want = {"ok": model.updated(ORIGINAL, files[side]),
                "Failed to open workfile": ORIGINAL}.get(outcome(result))
        if got != want:
            problems.append(f"pair {n}, run {side}: {outcome(result)}, "
                            f"left {got!r}")
    if read(os.path.join(cwd, WORK)) not in (None, b""):
        problems.append(f"pair {n}: a workfile with text is left")
    shutil.rmtree(base)
    return problems


def pair_on_one_file(program, root, n):
    """Two runs started together on one file, from two folders."""
    base = os.path.join(root, str(n))
    put(os.path.join(base, "data", "P.TXT"), ORIGINAL)
    runs = []
    for side, updates in (("one", UPDATE_A), ("two", UPDATE_B)):
        put(os.path.join(base, side, "U.TXT"), updates)
        runs.append(subprocess.Popen(
            [program, "../data/P.TXT", "U.TXT"], cwd=os.path.join(base, side),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL))
    problems = []
    for process in runs:
        out, _ = process.communicate(timeout=60)
        if process.returncode != 0 or out:
            problems.append(f"pair {n}: status {process.returncode}, {out!r}")
    both = {model.updated(model.updated(ORIGINAL, UPDATE_A), UPDATE_B),
            model.updated(model.updated(ORIGINAL, UPDATE_B), UPDATE_A)}
    got = read(os.path.join(base, "data", "P.TXT"))
    if got not in both:
        problems.append(f"pair {n}: {got!r}")
    shutil.rmtree(base)
    return problems


def many_pairs(faulty, program, root):
    """400 pairs in one folder and 100 on one file: nothing is lost, and
    every success is applied."""
    problems = []
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for found in pool.map(lambda n: pair_in_one_folder(program, root, n),
                              range(400)):
            problems += found
        for found in pool.map(lambda n: pair_on_one_file(program, root, n),
                              range(400, 500)):
            problems += found
    return problems


CASES = [
    (second_run_in_the_same_folder, False),
    (second_run_on_the_same_file, False),
    (repointed_path, False),
    (repointed_path_as_user, True),
    (name_swapped_before_the_delete, False),
    (name_swapped_where_renames_may_replace, False),
    (name_taken_while_the_file_is_aside, False),
    (old_file_given_its_name_back, False),
    (acl_changed_after_the_read, False),
    (append_during_the_copy_back,
     "needs root: only root's open of the partial file (mode 000) meets "
     "its write lease; a user's is refused at once"),
    (rights_set_on_the_partial_file, False),
    (hidden_edit_while_the_marker_is_made, False),
    (same_size_edit_right_after_the_read, True),
    (same_size_edit_with_whole_second_stamps, True),
    (same_size_edit_on_fat, True),
    (two_views_of_one_folder, True),
    (partial_file_where_modes_are_not_kept, True),
    (runs_on_fusefat, True),
    (acls_kept, False),
    (other_attributes_not_kept, False),
    (as_another_user, True),
    (acl_rewritten_by_another_user, True),
    (name_never_free_in_a_sticky_folder, True),
    (calls_that_let_the_run_go_on, True),
    (lock_held_by_another_user, True),
    (closed_output, False),
    (waiting_run_after_a_failed_copy_back, False),
    (workfile_reached_as_the_parameter_file, False),
    (many_pairs, False),
]


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--faulty", required=True,
                        help="the program built with fault injection")
    parser.add_argument("--program", required=True, help="the real program")
    parser.add_argument("--only", help="run only the case of this name")
    args = parser.parse_args()
    faulty = os.path.abspath(args.faulty)
    program = os.path.abspath(args.program)
    results = []
    for case, needs_root in CASES:
        name = case.__name__
        if args.only and name != args.only:
            continue
        if needs_root and os.geteuid() != 0:
            why = needs_root if isinstance(needs_root, str) else \
                "needs root (setpriv, chown, mounts)"
            results.append((name, why))
            continue
        with tempfile.TemporaryDirectory() as top:
            os.chmod(top, 0o755)  # other users reach what lies below
            root = os.path.join(top, "t")
            os.mkdir(root)
            results.append((name, case(faulty, program, root)))
    return casefile.report(results)


if __name__ == "__main__":
    sys.exit(main())
