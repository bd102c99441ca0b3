#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fault sweeps: every file call of a run failing in turn, every write cut
short in turn, the process killed at every call in turn, every
allocation of the update storage failing in turn (as many as an
undisturbed run makes), and the disk full at every byte of the output.
After each run the promise must hold: the parameter file is as it was or
holds the complete updated text, or the workfile does; a failure is
reported as the banner and one message with status 1, and leaves the disk
as that message says; a success leaves exactly the updated text. Each
failed call must end the run with the one message the table OUTCOMES gives
for it, or let it go on where the table says so; the calls of GOES_ON_WITH
must let it go on when they fail with each of the errors listed there.

Then the plain program is run twice more on what the fault left, as a
user would rerun it: the promise must hold after each of those runs too,
and a rerun that reports success must leave the updated text."""
import argparse
import errno
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import casefile  # noqa: E402
import left_behind  # noqa: E402
import model  # noqa: E402

WORK = model.WORKFILE
MARKER = "TEMPSYSP.NEW"
RUN_LIMIT = 60  # seconds for one run; the longest takes well under one
BEFORE_WORKFILE = {"Must have exactly 2 arguments", "Missing update file",
                   "Update file read error", "Memory allocation failure",
                   "Too many updates in file"}
FIRST_PASS = {"Parameter file read error", "Workfile I/O error"}
PARAMETER_GONE = {"Work file rewind error", "Failed to re-open parameter file"}
SECOND_PASS = {"Work file read error", "Parameter file I/O error"}


# The input whose updates, of the longest lines, take more than one block
# of the update storage: an allocation after the first is refused too.
SEVERAL_BLOCKS = "longest updates"


def inputs():
    """Inputs whose runs span several buffers of DOS's 512 bytes, one that
    spans several of the POSIX program's own, and one whose updates need
    several allocations."""
    crlf = b"".join(b"K%d=value number %d of the file\r\n" % (i % 10, i)
                    for i in range(40))
    lf_only = b"".join(b"L%d=%s\n" % (i % 7, b"v" * (i * 7 % 60))
                       for i in range(45)) + b"LL" + b"z" * 300 + b"\n"
    return [
        ("crlf lines", crlf, b"k3=new three\r\nk5=new five\r\nzz=added\r\n"
         b"k3=second three\r\nyy=also added\r\n"),
        ("lf lines and a long line", lf_only,
         b"l0=first\nll=long replaced\nqq=end"),
        ("walked example", b"AB first\r\nCD second\r\nEF third\r\n",
         b"cd SECOND\r\nxy new\r\n"),
        ("several host buffers",
         b"".join(b"Q%d=%s\n" % (i % 10, b"w" * (i % 90)) for i in range(3000)),
         b"q1=one\nq2=two\nzz=end\n"),
        (SEVERAL_BLOCKS,
         b"".join(b"B%c=old %d\r\n" % (65 + i % 20, i) for i in range(30)),
         b"".join((b"%c%c=new %d " % (b"bB"[i % 2], 65 + i % 26, i))
                  .ljust(model.PIECE - 1, b"u") + b"\n" for i in range(45))),
    ]


# The fault build's settings of each sweep, and the mode of the folder:
# as the system is; where the file system refuses a rename that does not
# replace; in a folder others may write (sticky, as a shared temporary
# folder is), where the new file takes the old one's name by an exchange,
# and there where the exchange is refused too.
NO_FLAG = {"TOVRIN_NO_RENAME_FLAG": "1"}
SETTINGS = [("", {}, 0o700), (", renames that may replace", NO_FLAG, 0o700),
            (", a folder others may write", {}, 0o1777),
            (", a folder others may write, renames that may replace",
             NO_FLAG, 0o1777)]


def sweeps():
    """Each input under each setting (the others than the first with one
    input only): its name, its texts, the fault build's environment and
    the folder's mode."""
    for n, (suffix, env, mode) in enumerate(SETTINGS):
        for name, original, updates in inputs()[:None if n == 0 else 1]:
            yield name + suffix, original, updates, env, mode


def size_limits(expected, buffer):
    """Every byte of a small output; around each buffer's end of a large
    one, and around its own end."""
    if len(expected) < 8192:
        return range(0, len(expected) + 2)
    points = {0, 1, len(expected) - 1, len(expected), len(expected) + 1}
    for end in range(buffer, len(expected), buffer):
        points |= {end - 1, end, end + 1}
    return sorted(points)


read = casefile.read_file


def problems_after(result, original, expected, root, killed_ok,
                   call_failed=False):
    """What is wrong with the disk and the output after one run
    (call_failed: one of its calls was made to fail)."""
    param = read(os.path.join(root, "P.TXT"))
    work = read(os.path.join(root, WORK))
    whole = param in (original, expected) or work == expected
    if not whole:
        return [f"nothing whole is left: parameter {param!r}, workfile {work!r}"]
    if result.returncode == -signal.SIGKILL and killed_ok:
        return []
    # The old file's private name on its way out, or its reservation, is
    # never left by a run that ended by itself.
    aside = [n for n in os.listdir(root) if n.startswith("TEMPSYSP.OLD.")]
    # But an empty file under it (a reservation, or the new empty file of
    # an exchange that was refused) where a call of its removal was made
    # to fail: it holds no text.
    if call_failed:
        aside = [n for n in aside if read(os.path.join(root, n)) != b""]
    if aside:
        return [f"left {aside}"]
    if result.returncode == 0:
        if result.stdout or param != expected or work not in (None, expected):
            return [f"success with parameter {param!r}, workfile {work!r}, "
                    f"output {result.stdout!r}"]
        return []
    message = model.message_in(result.stdout)
    if result.returncode != 1 or message is None:
        return [f"status {result.returncode}, output {result.stdout!r}"]
    # The marker of a rewrite is made only once the old file is about to
    # go: a run that stopped before leaves none.
    before_deletion = BEFORE_WORKFILE | FIRST_PASS | {
        "Failed to open workfile", "Failed to open parameter file"}
    if message in before_deletion and os.path.exists(
            os.path.join(root, MARKER)):
        return [f"{message}: left {MARKER}"]

    def prefix(data):
        return data is not None and expected.startswith(data)
    if message in BEFORE_WORKFILE:
        ok = param == original and work is None
    elif message == "Failed to open workfile":
        ok = param == original and work in (None, b"")
    elif message == "Failed to open parameter file":
        ok = param == original and work == b""
    elif message in FIRST_PASS:
        ok = param == original and prefix(work)
    elif message == "Parameter file deletion error":
        ok = param == original and work == expected
    elif message in PARAMETER_GONE:
        # The name free, or, where the new file took it by an exchange,
        # holding that file empty, of mode 000, the marker beside it.
        exchanged = param == b"" and mode_of(os.path.join(root, "P.TXT")) \
            == 0 and os.path.exists(os.path.join(root, MARKER))
        ok = (param is None or exchanged) and work == expected
    else:
        ok = prefix(param) and work == expected
    if not ok:
        return [f"{message}: parameter {param!r}, workfile {work!r}"]
    return []


GOES_ON = "goes on"

# The old file's private name: reserved where renames that do not replace
# are refused, the old file renamed over the reservation; or, in a folder
# others may write, the new empty file made there and exchanged with the
# old one, which is then checked.
PRIVATE_NAME = {
    "open TEMPSYSP.OLD": "Parameter file deletion error",
    "fstatat TEMPSYSP.OLD": "Parameter file deletion error",
    "fstat": "Parameter file deletion error",
    "close": GOES_ON,
    "renameat P.TXT": "Parameter file deletion error",
    "renameat2 TEMPSYSP.OLD": "Parameter file deletion error",
    # The new empty file, where the exchange is refused, removed: where
    # that fails, it stays, and so does the reservation's name.
    "unlink TEMPSYSP.OLD": "Parameter file deletion error",
}

# The new parameter file's calls, from its owner to its rights.
COPY_BACK = {
    # Its owner read, its name checked, then its mode looked at before
    # its rights are given.
    "fstat": ("Failed to re-open parameter file",
              "Parameter file I/O error", "Parameter file I/O error"),
    "fchown": GOES_ON,  # the owner or group that cannot be given
    # The write lease, taken and let go of: where it cannot be had (see
    # GOES_ON_WITH), the run goes on without.
    "lease P.TXT": GOES_ON,
    "ioctl P.TXT": "Parameter file I/O error",  # a clone that failed
    "read": "Work file read error",
    "write": "Parameter file I/O error",
    "fsync P.TXT": "Parameter file I/O error",
    "fsync .": "Parameter file I/O error",
    "fstatat P.TXT": "Parameter file I/O error",
    # An ACL that cannot be given: the group and others get nothing.
    "fsetxattr": GOES_ON,
    "fremovexattr": GOES_ON,
    "fchmod": "Parameter file I/O error",
    # The new file is whole and synced: the run has succeeded. A marker
    # that cannot be removed is only left behind.
    "fstatat TEMPSYSP.NEW": GOES_ON,
}

# What a run must end with when one call fails (with the fault build's
# usual error for it): for each call, after the last call that opens,
# deletes or rewinds a file (its n-th of the run), the message, or GOES_ON
# for a failure the run must get over; a tuple gives it for each time that
# call comes there in turn. A path is relative to the run's folder. A call
# in the log that the table has no row for fails the sweep: each new call
# is given its row here.
OUTCOMES = {
    ("open U.TXT", 1): {
        "open U.TXT": "Missing update file",
        "read": "Update file read error",
        "close": GOES_ON,  # the updates are all in memory
    },
    ("open .", 1): {  # the folder, held and locked for the run
        "open .": "Failed to open parameter file",
        "flock .": GOES_ON,  # see GOES_ON_WITH
    },
    ("open " + WORK, 1): {
        "open " + WORK: "Failed to open workfile",
        "flock " + WORK: GOES_ON,
        "fstatat " + WORK: "Failed to open workfile",
        "fstat": "Failed to open workfile",
        # Whether the new workfile is one of the run's files; then the
        # parameter file itself, as it is opened.
        "fstatat P.TXT": (GOES_ON, "Failed to open parameter file"),
        "fstatat U.TXT": GOES_ON,
        # The marker of a rewrite beside the parameter file, looked for.
        "fstatat TEMPSYSP.NEW": "Failed to open parameter file",
    },
    ("open P.TXT", 1): {
        "open P.TXT": "Failed to open parameter file",
        # The file read, the workfile's, the file again after the wait;
        # then the workfile's as its name is checked, and the parameter
        # file's folder's: whether others may write there (a folder that
        # cannot be looked at may be one: the exchange).
        "fstat": ("Failed to open parameter file",
                  "Failed to open parameter file",
                  "Failed to open parameter file", "Workfile I/O error",
                  GOES_ON),
        "faccessat P.TXT": GOES_ON,  # see GOES_ON_WITH
        # The file system's time-stamp step, for the wait on a fresh
        # change: without it, a tick of the clock.
        "clock_getres": GOES_ON,
        "fstatfs P.TXT": GOES_ON,
        # The read lease that watches for writers: where it is not had,
        # the run waits out a fresh stamp as before (see GOES_ON_WITH).
        "lease P.TXT": GOES_ON,
        # An ACL that cannot be read: the new file is opened to nobody
        # else; a folder's: it may let others write there.
        "fgetxattr": GOES_ON,
        "read": "Parameter file read error",
        "close": GOES_ON,
        "write": "Workfile I/O error",
        # The workfile synced and its name checked; the name goes on the
        # disk with the marker's.
        "fsync " + WORK: "Workfile I/O error",
        "fstatat " + WORK: "Workfile I/O error",
    },
    ("open .", 2): {  # the workfile's deletion made durable
        "open .": GOES_ON,
        "fsync .": GOES_ON,
        "close": GOES_ON,
        # Whether the marker's folder is this one, whose sync served it.
        "fstat": GOES_ON,
        "fstatat .": GOES_ON,
    },
    # The marker of the rewrite made, and its entry synced; then the name
    # checked, the old file moved to its private name, and checked there.
    ("open TEMPSYSP.NEW", 1): {
        "open TEMPSYSP.NEW": "Parameter file deletion error",
        "close": "Parameter file deletion error",
        "fsync .": "Parameter file deletion error",
        # The marker's; then, with the look at ".", whether the workfile's
        # folder is the marker's, whose sync put its name on the disk too:
        # where that cannot be told, the current folder is synced.
        "fstat": ("Parameter file deletion error", GOES_ON),
        "fstatat .": GOES_ON,
        "fstatat P.TXT": "Parameter file deletion error",
        # The old file's ACL read again: one that cannot be may have
        # changed.
        "fgetxattr": "Parameter file deletion error",
        "renameat2 P.TXT": "Parameter file deletion error",
        "fstatat TEMPSYSP.OLD": "Parameter file deletion error",
    },
    # Where renames that do not replace are refused: the private name
    # reserved, then the old file renamed over the reservation.
    ("open TEMPSYSP.OLD", 1): PRIVATE_NAME,
    # In a folder others may write where the exchange is refused: the new
    # empty file removed, then the private name reserved as elsewhere.
    ("open TEMPSYSP.OLD", 2): PRIVATE_NAME,
    ("unlink TEMPSYSP.OLD", 1): {
        "unlink TEMPSYSP.OLD": "Parameter file deletion error",
        # In a folder others may write where the exchange is refused: the
        # new empty file removed, the old file then renamed as elsewhere.
        "close": GOES_ON,
        "renameat2 P.TXT": "Parameter file deletion error",
        # The old file gone: its read lease let go of.
        "lease TEMPSYSP.OLD": GOES_ON,
    },
    ("unlink TEMPSYSP.OLD", 2): {
        "unlink TEMPSYSP.OLD": "Parameter file deletion error",
        "lease TEMPSYSP.OLD": GOES_ON,
        "close": GOES_ON,
    },
    ("lseek", 1): {
        "lseek": "Work file rewind error",
        # Whether the workfile is on FUSE, where it is read anew.
        "fstatfs " + WORK: GOES_ON,
        # Where the new file took the old one's name by an exchange, it is
        # open already: the copy-back follows.
        **COPY_BACK,
    },
    ("open P.TXT", 2): {  # the new parameter file
        "open P.TXT": "Failed to re-open parameter file",
        **COPY_BACK,
    },
    ("unlink TEMPSYSP.NEW", 1): {
        "unlink TEMPSYSP.NEW": GOES_ON,
        "fsync .": GOES_ON,
        "close": GOES_ON,
        # The workfile is only left behind.
        "fstatat " + WORK: GOES_ON,
        "fstat": GOES_ON,
    },
    ("unlink " + WORK, 1): {
        "unlink " + WORK: GOES_ON,
        "close": GOES_ON,
    },
    ("open .", 3): {  # the workfile's deletion made durable
        "open .": GOES_ON,
        "fsync .": GOES_ON,
        "close": GOES_ON,
    },
}

# Calls whose failure with these errors must let the run go on, wherever
# they come: a file system that keeps no locks; an access check the system
# will not answer or forbids; a file system without ACLs; one that cannot
# clone, or not between these files; one that keeps no modes (fusefat).
GOES_ON_WITH = {
    "flock": ("ENOLCK", "EOPNOTSUPP"),
    "fchmod": ("ENOSYS", "EOPNOTSUPP"),
    "lease": ("EAGAIN", "EACCES"),
    "faccessat": ("EIO", "EPERM"),
    "fremovexattr": ("ENOTSUP",),
    "ioctl": ("EOPNOTSUPP", "EXDEV", "EINVAL", "ENOTTY"),
}


def marker_problems(result, original, root, entries, kind, fault):
    """A run that ends with the old file back under its name leaves no
    marker of its rewrite, but where the marker, once made, could not be
    looked at: it might be another run's by the time it is removed."""
    if kind != "failed calls" or result.returncode != 1:
        return []
    if model.message_in(result.stdout) != "Parameter file deletion error":
        return []
    if read(os.path.join(root, "P.TXT")) != original:
        return []
    n = int(fault.split(":")[1])
    unknown = entries[n - 1] == "fstat" and n > 1 and \
        entries[n - 2] == "open " + MARKER
    if unknown or not os.path.exists(os.path.join(root, MARKER)):
        return []
    return [f"the file as it was, and {MARKER} left beside it"]


def relative_entries(log_lines, root):
    """The log's entries with paths in root named relative to it."""
    root = os.path.realpath(root)
    entries = []
    for line in log_lines:
        call, _, path = line.partition(" ")
        if path == root:
            path = "."
        elif path.startswith(root + "/"):
            path = path[len(root) + 1:]
        # The old file's private name holds the run's process number.
        # (the old file's own descriptor, after its deletion, too).
        path = re.sub(r"^TEMPSYSP\.OLD\.[0-9]+( \(deleted\))?$",
                      "TEMPSYSP.OLD", path)
        entries.append(f"{call} {path}" if path else call)
    return entries


def is_landmark(entry):
    return entry.startswith(("open ", "unlink ")) or entry == "lseek"


def expected_outcomes(entries):
    """For each entry of a run's log, what its failure must end the run
    with, or a problem: a call the table has no row for."""
    outcomes = []
    seen = {}
    landmark = None
    in_landmark = {}
    for entry in entries:
        if is_landmark(entry):
            seen[entry] = seen.get(entry, 0) + 1
            landmark = (entry, seen[entry])
            in_landmark = {}
        key = entry.split()[0] if entry.startswith("write ") else entry
        in_landmark[key] = in_landmark.get(key, 0) + 1
        row = OUTCOMES.get(landmark, {}).get(key)
        if isinstance(row, tuple):
            nth = in_landmark[key]
            row = row[nth - 1] if nth <= len(row) else None
        if row is None:
            row = (f"the table has no row for {entry!r} (number "
                   f"{in_landmark[key]} there) after {landmark}: give "
                   f"it one")
            outcomes.append(("missing", row))
        else:
            outcomes.append(("outcome", row))
    return outcomes


def outcome_problems(result, want):
    """Whether the run ended as the table says."""
    if want == GOES_ON:
        if result.returncode != 0:
            return [f"status {result.returncode}, output {result.stdout!r}: "
                    f"the run must go on"]
        return []
    if result.returncode != 1 or result.stdout != model.failure_text(want):
        return [f"status {result.returncode}, output {result.stdout!r}: "
                f"expected {want!r}"]
    return []


def rerun_problems(program, root, original, expected):
    """Two more plain runs on what is left; what goes wrong after each."""
    problems = []
    for n in (1, 2):
        result = run(program, root, original, None)
        param = read(os.path.join(root, "P.TXT"))
        work = read(os.path.join(root, WORK))
        if param not in (original, expected) and work != expected:
            problems.append(f"rerun {n} left nothing whole: parameter "
                            f"{param!r}, workfile {work!r}")
        elif result.returncode == 0 and param != expected:
            problems.append(f"rerun {n} succeeded with parameter {param!r}")
    return problems


def sync_order_problems(log_lines, root):
    """Each copy of the text, with its directory entry, is on the disk
    before the other copy leaves its name, and the workfile's deletion
    after it."""
    root = os.path.realpath(root)
    work_synced = "fsync " + os.path.join(root, WORK)
    param_synced = "fsync " + os.path.join(root, "P.TXT")
    dir_synced = "fsync " + root
    try:
        # The old file's leaving its name: a rename, or the exchange.
        deleted = next(n for n, line in enumerate(log_lines)
                       if line.startswith("renameat"))
        work_deleted = log_lines.index("unlink " + WORK)
    except (ValueError, StopIteration) as missing:
        return [f"call missing from the log: {missing!r}"]

    def synced_between(first, then, start, end):
        try:
            at = log_lines.index(first, start, end)
            log_lines.index(then, at + 1, end)
            return True
        except ValueError:
            return False
    problems = []
    if not synced_between(work_synced, dir_synced, 0, deleted):
        problems.append("the workfile and its directory are not synced "
                        "before the parameter file is deleted")
    if not synced_between(param_synced, dir_synced, deleted, work_deleted):
        problems.append("the new parameter file and its directory are not "
                        "synced before the workfile is deleted")
    if dir_synced not in log_lines[work_deleted:]:
        problems.append("the workfile's deletion is not synced")
    return problems


def run(program, root, original, updates, env=None, limit=None):
    """One run in root; with updates, on fresh files, else on what is there."""
    if updates is not None:
        for name in os.listdir(root):
            os.unlink(os.path.join(root, name))
        with open(os.path.join(root, "P.TXT"), "wb") as f:
            f.write(original)
        with open(os.path.join(root, "U.TXT"), "wb") as f:
            f.write(updates)

    def apply_limit():
        # SIGXFSZ as the shell leaves it: the program must not die of it.
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    command = [program, "P.TXT", "U.TXT"]
    try:
        return subprocess.run(
            command, cwd=root, env=dict(os.environ, **(env or {})),
            capture_output=True, stdin=subprocess.DEVNULL, timeout=RUN_LIMIT,
            preexec_fn=apply_limit if limit is not None else None)
    except subprocess.TimeoutExpired:
        # Killed: a run that hangs is a failure of its own.
        return subprocess.CompletedProcess(
            command, f"none: killed after {RUN_LIMIT} s", b"", b"")


def mode_of(path):
    return os.stat(path).st_mode & 0o7777


def file_system_of(path):
    """The type of the file system path is on, and where it is mounted."""
    path = os.path.realpath(path)
    best = ("unknown", "/")
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best[1]):
                best = (fields[2], point)
    return f"{best[0]} ({best[1]})"


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--faulty", required=True,
                        help="the program built with fault injection")
    parser.add_argument("--program", required=True, help="the real program")
    args = parser.parse_args()
    faulty = os.path.abspath(args.faulty)
    program = os.path.abspath(args.program)
    counts = {"failed calls": 0, "short writes": 0, "crash points": 0,
              "allocation failures": 0, "file size limits": 0}
    passed = failed = 0
    with tempfile.TemporaryDirectory() as root, \
            tempfile.TemporaryDirectory() as logs:
        log = os.path.join(logs, "calls")
        allocation_count = os.path.join(logs, "allocations")
        for name, original, updates, setting, folder_mode in sweeps():
            os.chmod(root, folder_mode)
            expected = model.updated(original, updates)
            if os.path.exists(allocation_count):
                os.unlink(allocation_count)
            base = run(faulty, root, original, updates,
                       dict(setting, TOVRIN_FAULT_LOG=log,
                            TOVRIN_ALLOCATION_COUNT=allocation_count))
            with open(log) as f:
                log_lines = f.read().splitlines()
            allocations = read(allocation_count)
            if allocations is None:
                print(f"FAIL {name}: the run wrote no count of allocations")
                failed += 1
                continue
            allocations = int(allocations)
            calls = [line.split()[0] for line in log_lines]
            if base.returncode != 0 or read(os.path.join(root, "P.TXT")) != expected:
                print(f"FAIL {name}: the run without faults went wrong")
                failed += 1
                continue
            base_mode = mode_of(os.path.join(root, "P.TXT"))
            order = sync_order_problems(log_lines, root)
            if order:
                print(f"FAIL {name}: {order}")
                failed += 1
            entries = relative_entries(log_lines, root)
            wanted = expected_outcomes(entries)
            runs = []
            for n, (call, (kind, want)) in enumerate(zip(calls, wanted), 1):
                if kind == "missing":
                    print(f"FAIL {name}, call {n}: {want}")
                    failed += 1
                    continue
                runs.append(("failed calls", f"fail:{n}", call, want, None))
                for error in GOES_ON_WITH.get(call, ()):
                    runs.append(("failed calls", f"fail:{n}", call, GOES_ON,
                                 error))
                runs.append(("crash points", f"kill:{n}", call, None, None))
                if call == "write":
                    runs.append(("short writes", f"short:{n}", call, want,
                                 None))
            # Each allocation the run makes fails in turn: a run that
            # stores updates must make at least one.
            if model.pieces(model.as_read(updates)) and allocations == 0:
                print(f"FAIL {name}: the run stored its updates without an "
                      f"allocation")
                failed += 1
            if name.startswith(SEVERAL_BLOCKS) and allocations < 2:
                print(f"FAIL {name}: {allocations} allocation(s) for the "
                      f"updates, not several")
                failed += 1
            for k in range(1, allocations + 1):
                runs.append(("allocation failures", f"alloc:{k}", "malloc",
                             "Memory allocation failure", None))
            for kind, fault, call, want, error in runs:
                env = dict(setting, TOVRIN_FAULT=fault)
                if error is not None:
                    env["TOVRIN_FAULT_ERRNO"] = str(getattr(errno, error))
                result = run(faulty, root, original, updates, env)
                problems = problems_after(result, original, expected, root,
                                          kind == "crash points",
                                          kind == "failed calls")
                if want is not None:
                    problems += outcome_problems(result, want)
                problems += marker_problems(result, original, root, entries,
                                            kind, fault)
                # Where the error is one the run must get over, nothing of
                # it shows: the new file has the rights of an undisturbed
                # run's; where the file system refused to set a mode, as
                # one that keeps none does, it keeps the mode it was made
                # with, which grants nothing.
                want_mode = 0 if call == "fchmod" else base_mode
                if error is not None and not problems and \
                        mode_of(os.path.join(root, "P.TXT")) != want_mode:
                    problems.append(
                        f"mode {mode_of(os.path.join(root, 'P.TXT')):o}, "
                        f"not {want_mode:o}")
                if kind != "allocation failures":
                    problems += rerun_problems(program, root, original,
                                               expected)
                counts[kind] += 1
                shown = fault if error is None else f"{fault} {error}"
                if kind != "allocation failures":
                    call = entries[int(fault.split(":")[1]) - 1]
                if problems:
                    failed += 1
                    print(f"FAIL {name}, {shown} ({call}): {problems}")
                else:
                    passed += 1
            # The program's buffer, as its largest write shows it.
            buffer = max(int(line.split()[1]) for line in log_lines
                         if line.startswith("write "))
            # The plain program's limits are its own: once for each input.
            for limit in (size_limits(expected, buffer) if not setting
                          else []):
                result = run(program, root, original, updates, limit=limit)
                problems = problems_after(result, original, expected, root, False)
                # No file may grow past the limit, and the workfile holds
                # the whole new text.
                problems += outcome_problems(
                    result, GOES_ON if limit >= len(expected)
                    else "Workfile I/O error")
                problems += rerun_problems(program, root, original, expected)
                counts["file size limits"] += 1
                if problems:
                    failed += 1
                    print(f"FAIL {name}, file size limit {limit}: {problems}")
                else:
                    passed += 1
        where = file_system_of(root)
    print(f"on {where}: " +
          ", ".join(f"{n} {kind}" for kind, n in counts.items()))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
