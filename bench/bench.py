#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times tovrin against the tools a user would reach for instead, and
against the limit of its own design, at four sizes of parameter file and on
the update lookup's worst case, and prints the ratios and a verdict per
target.

The limit (limit.c): a plain C program making exactly tovrin's durable
calls in the same order, converting LF to CR LF with memchr and memcpy and
doing nothing else. It is built like the tovrin it is compared with
(static against static, dynamic against dynamic).

The peers: unix2dos as it is (it does not flush), and the peers that make
the text as durable as tovrin does (each copy on the disk before the other
goes): unix2dos and sed -i followed by sync of the file, and a python3
one-liner that writes a temporary file, fsyncs it and renames it. The
floors: the same two copies with dd, 512 bytes at a time (what a 512-byte
buffer allows) and 1 MiB at a time (the disk's own limit), each flushed.

Every tool runs on a fresh copy of the same file, the tools taking turns
within a round; a ratio is taken within each round (tovrin's time over the
peer's in the same round), and the median, least and greatest of the
rounds' ratios are shown. Both builds of tovrin are measured: static
(-DTOVRIN_STATIC=ON) and dynamic (a plain build's, as the Debian package
carries).
Peak memory is the largest resident set of tovrin's run at each size.

The lookup's worst case is timed on a tmpfs (/dev/shm), where the CPU
shows: 63 updates whose keys crowd the index tovrin uses (few first bytes,
each second byte's high four bits shared), against lines that reach the
deepest step of the index and match none; beside it the same updates
against lines whose first byte no update has.
Everything is built and written under build-bench/, but for the tmpfs
files, removed at the end."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
OUT = os.path.join(TOP, "build-bench")
KEYS = [bytes([a, b]) for a in range(65, 91) for b in range(65, 91)]
PYTHON_PEER = (
    "import os,sys\n"
    "d=open('P.TXT','rb').read().replace(b'\\n',b'\\r\\n')\n"
    "f=open('P.TMP','wb');f.write(d);f.flush();os.fsync(f.fileno());f.close()\n"
    "os.rename('P.TMP','P.TXT')\n"
    "fd=os.open('.',os.O_RDONLY);os.fsync(fd)\n")


def install_missing(packages):
    """Installs the Debian package of each missing tool, where allowed."""
    missing = [p for tool, p in packages.items() if shutil.which(tool) is None]
    if not missing:
        return
    if os.geteuid() != 0:
        raise SystemExit(f"missing tools: apt-get install {' '.join(missing)}")
    subprocess.run(["apt-get", "update"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["apt-get", "install", "-y"] + missing, check=True,
                   stdout=subprocess.DEVNULL,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def build(static):
    out = os.path.join(OUT, "static" if static else "dynamic")
    subprocess.run(["cmake", "-S", TOP, "-B", out, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTOVRIN_TESTS=OFF", "-DTOVRIN_DOS=OFF", "-DTOVRIN_WINDOWS=OFF",
                    f"-DTOVRIN_STATIC={'ON' if static else 'OFF'}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "tovrin", "-j",
                    str(min(4, os.cpu_count()))], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(out, "tovrin")


def build_limit(static):
    """The limit program, linked as the tovrin build of the same kind, and
    beside it the floor for CR LF text (the same with the DOS reading
    rules)."""
    folder = os.path.join(OUT, "static" if static else "dynamic")
    link = ["-static"] if static else ["-Wl,-z,relro,-z,now"]
    for name, define in (("limit", []), ("limit-dos", ["-DDOS_READING"])):
        subprocess.run(["cc", "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror"]
                       + define + ["-o", os.path.join(folder, name),
                                   os.path.join(TOP, "bench", "limit.c")]
                       + link, check=True)
    return os.path.join(folder, "limit")


def updates():
    return [KEYS[j * 7] + b"=updated %d" % j for j in range(63)]


# The keys that crowd tovrin's index: seven first bytes with nine second
# bytes each, all of one high half ('0' to '8'), and lines of those first
# bytes whose second bytes share that half and match none (':' to '?').
WORST_UPDATES = [bytes([a, b]) + b"=updated" for a in b"ABCDEFG"
                 for b in b"012345678"]
WORST_LINES = [bytes([a, b]) for a in b"ABCDEFG" for b in b":;<=>?"]
# The same line shapes, of first bytes that no update has.
NO_FIRST_MATCH_LINES = [bytes([a, b]) for a in b"HIJKLMNOPQRSTUVWXYZ"
                        for b in b":;<=>?"]


def write_lines(path, keys, size):
    with open(path, "wb") as f:
        n = total = 0
        while total < size:
            block = b"".join(keys[(n + i) % len(keys)] + b"=value %d\n" % (n + i)
                             for i in range(4096))
            f.write(block[:size - total])
            total += len(block)
            n += 4096


def write_parameter_file(path, size, worst_case):
    """Short LF lines, each beginning with a two-letter key. In the worst
    case of the lookup every line shares its first byte with all 63
    waiting updates but matches none of them."""
    firsts = {k[:1] for k in (u[:2] for u in updates())}
    with open(path, "wb") as f:
        n = total = 0
        while total < size:
            if worst_case:
                block = b"".join(b"%s%c=value %d\n" % (
                    sorted(firsts)[(n + i) % len(firsts)], 48 + (n + i) % 10,
                    n + i) for i in range(4096))
            else:
                block = b"".join(KEYS[(n + i) % len(KEYS)] + b"=value %d\n" % (n + i)
                                 for i in range(4096))
            f.write(block[:size - total])
            total += len(block)
            n += 4096


SHAPE_SIZE = 4 << 20


def parameter_text(size):
    """The LF text of write_parameter_file, as bytes."""
    with tempfile.TemporaryDirectory() as top:
        path = os.path.join(top, "text")
        write_parameter_file(path, size, False)
        with open(path, "rb") as f:
            return f.read()


def text_shapes():
    """The texts of the CPU figures, 4 MiB each, with the most each may take
    of the CR LF floor's instructions: the shapes of the text DOS users
    keep (CR LF, blank lines among the others, one-byte lines, blank lines
    only) and LF text."""
    lf = parameter_text(SHAPE_SIZE)
    lines = lf.split(b"\n")
    crlf = lf.replace(b"\n", b"\r\n")[:SHAPE_SIZE]
    blank_in_four = b"".join(
        line + b"\r\n" + (b"\r\n" if n % 3 == 2 else b"")
        for n, line in enumerate(lines))[:SHAPE_SIZE]
    # One byte each, none a key of an update: printable bytes but letters.
    singles = [bytes([b]) for b in range(33, 127) if not chr(b).isalpha()]
    one_byte = b"".join(singles[n % len(singles)] + b"\r\n"
                        for n in range(SHAPE_SIZE // 3))
    blank = b"\r\n" * (SHAPE_SIZE // 2)
    return [("CR LF lines", crlf, 1.00),
            ("CR LF, blank in four", blank_in_four, 1.00),
            ("LF lines", lf, 1.05),
            ("one-byte CR LF lines", one_byte, 1.30),
            ("blank lines only", blank, 1.50)]


# The environment of the counted runs: the same for every caller. The C
# library's start-up looks at each variable (a static build about 500
# instructions a variable), so the caller's own environment would move the
# counts, and most of all the ratio of two short runs.
COUNTED_ENVIRONMENT = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}


def instructions(command, cwd):
    """The instructions valgrind's callgrind counts for one run: the same
    whatever the machine's load or the caller's environment."""
    result = subprocess.run([shutil.which("valgrind") or "valgrind",
                             "--tool=callgrind",
                             "--callgrind-out-file=/dev/null"] + command,
                            cwd=cwd, env=COUNTED_ENVIRONMENT,
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    found = re.search(r"Collected : (\d+)", result.stderr)
    if result.returncode != 0 or not found:
        raise SystemExit(f"callgrind of {command[0]} failed: {result.stderr}")
    return int(found.group(1))


def user_seconds(command, cwd):
    """User CPU seconds of one run, as the kernel accounts them."""
    child = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{command[0]} failed with status {child.returncode}")
    return usage.ru_utime


def paired(first, second, master, top, rounds, measure):
    """The median, least and greatest ratio of two runs' figures (measure:
    seconds of a list of commands), on fresh copies of one text, the two
    taking turns within each round. Each run is a command and the update
    file it is given, and may be repeated within a figure."""
    target = os.path.join(top, "P.TXT")
    per_round = []
    for _ in range(rounds):
        figures = []
        for program, update_file in (first, second):
            figures.append(measure(lambda: (clean(top),
                                            fresh_copy(master, target)),
                                   [program, "P.TXT", update_file], top))
        if figures[1] > 0:
            per_round.append(figures[0] / figures[1])
    if not per_round:
        per_round = [float("nan")]
    return (statistics.median(per_round), min(per_round), max(per_round))


def counted(first, second, master, top):
    """The instructions of each of two runs on fresh copies of one text."""
    target = os.path.join(top, "P.TXT")
    counts = []
    for program, update_file in (first, second):
        clean(top)
        fresh_copy(master, target)
        counts.append(instructions([program, "P.TXT", update_file], top))
    return counts


def user_time_of_one(prepare, command, cwd):
    prepare()
    return user_seconds(command, cwd)


def wall_time_of_many(prepare, command, cwd, runs=20):
    """Wall seconds of runs runs, each on a fresh copy: for a run too short
    for the kernel's accounting of user time, which counts in ticks."""
    total = 0.0
    for _ in range(runs):
        prepare()
        start = time.perf_counter()
        user_seconds(command, cwd)
        total += time.perf_counter() - start
    return total


def measure_cpu(program, rounds):
    """The CPU figures, on a tmpfs where nothing waits for a disk: tovrin
    against the CR LF floor on each text shape, with 63 updates; and tovrin
    with 63 updates against tovrin with one, on a CR LF file of 4 KiB.
    Instructions of runs on 4 MiB; user times of the same text 16 times
    over (64 MiB), long enough for the kernel's ticks."""
    floor = os.path.join(os.path.dirname(program), "limit-dos")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else OUT
    top = tempfile.mkdtemp(prefix="tovrin-bench-", dir=shm)
    try:
        with open(os.path.join(top, "U.TXT"), "wb") as f:
            f.write(b"".join(line + b"\r\n" for line in updates()))
        with open(os.path.join(top, "U1.TXT"), "wb") as f:
            f.write(updates()[0] + b"\r\n")
        ours, theirs = (program, "U.TXT"), (floor, "U.TXT")
        master = os.path.join(top, "master")
        found = []
        for label, text, most in text_shapes():
            with open(master, "wb") as f:
                f.write(text)
            counts = counted(ours, theirs, master, top)
            with open(master, "wb") as f:
                f.write(text * 16)
            times = paired(ours, theirs, master, top, rounds,
                           user_time_of_one)
            found.append((label, "CR LF floor", counts, "user", times, most))
        with open(master, "wb") as f:
            f.write(parameter_text(4 << 10).replace(b"\n", b"\r\n"))
        one = (program, "U1.TXT")
        counts = counted(ours, one, master, top)
        times = paired(ours, one, master, top, rounds, wall_time_of_many)
        found.append(("4 KiB, 63 updates", "tovrin, 1 update", counts,
                      "wall", times, 1.15))
        return found
    finally:
        shutil.rmtree(top, ignore_errors=True)


def print_cpu(program_name, found):
    print(f"== CPU, {program_name}: instructions (callgrind) and their "
          "ratio; time ratio per round (median, min, max)")
    print(f"{'input':<22} {'against':<18} {'theirs':>11} {'tovrin':>11} "
          f"{'ratio':>6}  {'time':<5} {'median':>6} {'min':>6} {'max':>6}")
    for label, against, (ours, theirs), kind, (med, low, high), _ in found:
        print(f"{label:<22} {against:<18} {theirs:>11} {ours:>11} "
              f"{ours / theirs:6.3f}  {kind:<5} {med:6.3f} {low:6.3f} "
              f"{high:6.3f}")
    for label, against, (ours, theirs), _, _, most in found:
        met = ours <= theirs * most
        print(f"{'met   ' if met else 'MISSED'} {label}: at most {most:.2f}x "
              f"the instructions of {against}")


def tools_for(programs):
    tools = {name: [program, "P.TXT", "U.TXT"] for name, program in programs.items()}
    tools.update({"limit " + name[7:]: [limit_of(program), "P.TXT", "U.TXT"]
                  for name, program in programs.items()})
    tools.update({
        "unix2dos": ["unix2dos", "-q", "P.TXT"],
        "unix2dos && sync": ["sh", "-c", "unix2dos -q P.TXT && sync P.TXT"],
        "sed -i && sync": ["sh", "-c", "sed -i 's/$/\\r/' P.TXT && sync P.TXT"],
        "python3 fsync+rename": ["python3", "-c", PYTHON_PEER],
        "512-byte floor": ["sh", "-c",
                           "dd if=P.TXT of=W.TMP bs=512 conv=fsync status=none"
                           " && dd if=W.TMP of=P.TXT bs=512 conv=fsync"
                           " status=none"],
        "disk limit": ["sh", "-c",
                       "dd if=P.TXT of=W.TMP bs=1M conv=fsync status=none"
                       " && dd if=W.TMP of=P.TXT bs=1M conv=fsync status=none"],
    })
    return tools


DURABLE_PEERS = ["unix2dos && sync", "sed -i && sync", "python3 fsync+rename"]


def limit_of(program):
    return os.path.join(os.path.dirname(program), "limit")


# A file changed just now may be waited for by the program (its change time
# finer than the file system shows, where no lease serves instead): every
# input is made at least this long before the run that reads it (files
# written just before the run: file_systems.py).
SETTLE_SECONDS = 0.02


def fresh_copy(master, target):
    shutil.copyfile(master, target)
    time.sleep(SETTLE_SECONDS)


def run(command, cwd):
    """Wall seconds of one command."""
    start = time.perf_counter()
    status = subprocess.call(command, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL
                             if command[0] == "dosbox" else None)
    wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{command[0]} failed with status {status}")
    return wall


def peak_memory(command, cwd):
    """Peak resident set (KiB) of one command, as /usr/bin/time reports it:
    measured in a small parent, so that this script's own memory does not
    count."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.split()[-1])


def clean(work):
    for name in ("W.TMP", "P.TMP", "TEMPSYSP.TMP"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            os.unlink(path)


def measure(tools, master, work, rounds):
    """Each tool's time in each round, and each build's peak memory."""
    times = {name: [] for name in tools}
    target = os.path.join(work, "P.TXT")
    for _ in range(rounds):
        for name, command in tools.items():
            clean(work)
            # The disk settled first, then the input written: no run pays
            # for the one before it.
            os.sync()
            fresh_copy(master, target)
            times[name].append(run(command, work))
    rss = {}
    for name, command in tools.items():
        if name.startswith("tovrin"):
            fresh_copy(master, target)
            rss[name] = peak_memory(command, work)
    return times, rss


DOSBOX_FIXED = """[sdl]
output=surface
[cpu]
core=normal
cycles=fixed 100000
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
"""


# The DOS programs compared, by their names on the drive.
DOS_NAMES = {"now": "TOVRIN.COM", "baseline": "BASE.COM"}


def dos_drive(programs, update_lines, work):
    """A fresh drive for DOSBox at a fixed cycle rate, with the DOS programs
    (their files, under their names of DOS_NAMES) and the update file: the
    drive's folder, and a function that runs DOSBox on it with the given
    commands and gives its wall seconds."""
    drive = os.path.join(work, "dos")
    shutil.rmtree(drive, ignore_errors=True)
    os.makedirs(drive)
    for name, program in programs.items():
        shutil.copyfile(program, os.path.join(drive, DOS_NAMES[name]))
    with open(os.path.join(drive, "U.TXT"), "wb") as f:
        f.write(b"".join(line + b"\r\n" for line in update_lines))
    config = os.path.join(work, "dosbox.conf")
    with open(config, "w") as f:
        f.write(DOSBOX_FIXED)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
               HOME=work)

    def dosbox(*commands):
        arguments = ["dosbox", "-conf", config, "-c", f"MOUNT C {drive}",
                     "-c", "C:"]
        for command in commands + ("EXIT",):
            arguments += ["-c", command]
        start = time.perf_counter()
        subprocess.run(arguments, cwd=work, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=900)
        return time.perf_counter() - start
    return drive, dosbox


def dos_seconds(programs, master, work, rounds):
    """Wall time of DOSBox at a fixed cycle rate running each DOS program
    once on the file, less that of DOSBox running nothing, the programs
    taking turns within each round: each program's seconds, round by
    round."""
    drive, dosbox = dos_drive(programs, updates(), work)

    def session(command):
        fresh_copy(master, os.path.join(drive, "P.TXT"))
        return dosbox(command)
    found = {name: [] for name in programs}
    for _ in range(rounds):
        for name in programs:
            found[name].append(session(f"{DOS_NAMES[name]} P.TXT U.TXT")
                               - session("REM"))
    return found


def dos_repeated_seconds(programs, master, update_lines, work, runs, rounds):
    """Seconds of one run of each DOS program on the file, from DOSBox at a
    fixed cycle rate running it runs times in one session (the file copied
    afresh, deleted first so that COPY asks nothing), less the same session
    with the copies alone, the programs taking turns within each round:
    each program's seconds, round by round."""
    drive, dosbox = dos_drive(programs, update_lines, work)
    shutil.copyfile(master, os.path.join(drive, "M.TXT"))
    batches = {name: f"RUN{n}" for n, name in enumerate(programs)}
    commands = {batch: f"{DOS_NAMES[name]} P.TXT U.TXT"
                for name, batch in batches.items()}
    commands["COPY"] = "REM"
    for batch, command in commands.items():
        with open(os.path.join(drive, batch + ".BAT"), "w",
                  newline="\r\n") as f:
            f.write("".join(f"DEL P.TXT\nCOPY M.TXT P.TXT >NUL\n{command}\n"
                            for _ in range(runs)))
    time.sleep(SETTLE_SECONDS)
    found = {name: [] for name in programs}
    for _ in range(rounds):
        for name, batch in batches.items():
            found[name].append((dosbox(f"CALL {batch}") - dosbox("CALL COPY"))
                               / runs)
    return found


def ratios(times, ours, peer):
    per_round = [a / b for a, b in zip(times[ours], times[peer])]
    return statistics.median(per_round), min(per_round), max(per_round)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds-scale", type=float, default=1.0,
                        help="more or fewer rounds than the default")
    parser.add_argument("--large", action="store_true",
                        help="also 512 MiB (tovrin and the limit only)")
    parser.add_argument("--xfs", action="store_true",
                        help="also 64 MiB on a loop-mounted XFS image with "
                        "reflink (root, xfsprogs), where tovrin clones")
    parser.add_argument("--cpu-only", action="store_true",
                        help="only the CPU figures of the static build")
    parser.add_argument("--dos-baseline", metavar="COM",
                        help="also time TOVRIN.COM (built in build-bench/dos) "
                        "against this earlier TOVRIN.COM on 1 MiB in DOSBox")
    args = parser.parse_args()
    if args.dos_baseline:
        return compare_dos(args.dos_baseline)
    install_missing({"unix2dos": "dos2unix", "/usr/bin/time": "time",
                     "valgrind": "valgrind"})
    cpu_rounds = max(3, round(21 * args.rounds_scale))
    if args.cpu_only:
        program = build(True)
        build_limit(True)
        print_cpu("tovrin static", measure_cpu(program, cpu_rounds))
        return 0
    programs = {"tovrin static": build(True), "tovrin dynamic": build(False)}
    for static in (True, False):
        build_limit(static)
    cpu = {name: measure_cpu(program, cpu_rounds)
           for name, program in programs.items()}
    sizes = [("1 KiB", 1 << 10, 40), ("64 KiB", 64 << 10, 30),
             ("1 MiB", 1 << 20, 15), ("64 MiB", 64 << 20, 5),
             ("1 MiB worst lookup", 1 << 20, 15)]
    if args.large:
        sizes.append(("512 MiB", 512 << 20, 3))
    work = os.path.join(OUT, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(work, "U.TXT"), "wb") as f:
        f.write(b"".join(line + b"\n" for line in updates()))
    tools = tools_for(programs)
    results = {}
    for label, size, rounds in sizes:
        master = os.path.join(work, "master")
        write_parameter_file(master, size, "worst" in label)
        chosen = tools if size < 512 << 20 else {
            name: command for name, command in tools.items()
            if name.startswith(("tovrin", "limit"))}
        results[label] = measure(chosen, master, work,
                                 max(3, round(rounds * args.rounds_scale)))
    shutil.rmtree(work, ignore_errors=True)
    lookup = measure_lookup(programs, max(3, round(7 * args.rounds_scale)))
    if args.xfs:
        results["64 MiB on XFS"] = measure_on_xfs(
            {name: command for name, command in tools.items()
             if name.startswith(("tovrin", "limit"))},
            max(3, round(5 * args.rounds_scale)))

    print(f"{'input':<20} {'build':<15} {'peer':<22} {'peer s':>9} "
          f"{'tovrin s':>9} {'ratio':>7} {'min':>6} {'max':>6}")
    for label, (times, _) in results.items():
        for ours in programs:
            for peer in times:
                if peer.startswith("tovrin") or (
                        peer.startswith("limit") and peer[6:] != ours[7:]):
                    continue
                med, low, high = ratios(times, ours, peer)
                print(f"{label:<20} {ours[7:]:<15} {peer:<22} "
                      f"{statistics.median(times[peer]):9.4f} "
                      f"{statistics.median(times[ours]):9.4f} "
                      f"{med:7.3f} {low:6.3f} {high:6.3f}")
    for ours in programs:
        med, low, high = lookup[ours]
        print(f"{'64 MiB worst keys':<20} {ours[7:]:<15} "
              f"{'no first byte match':<22} {'':>9} {'':>9} "
              f"{med:7.3f} {low:6.3f} {high:6.3f}  (tmpfs)")
    for ours in programs:
        print(f"peak memory, {ours}: " + ", ".join(
            f"{label} {rss[ours]} KiB" for label, (_, rss) in results.items()))
    for label, (times, _) in results.items():
        print(f"start-up cost of the dynamic build at {label}: "
              f"{ratios(times, 'tovrin dynamic', 'tovrin static')[0]:.3f}x "
              f"the static build")

    for name, found in cpu.items():
        print_cpu(name, found)
    for ours in programs:
        targets = []
        for label, (times, _) in results.items():
            for peer in DURABLE_PEERS:
                if peer in times:
                    targets.append((f"{label}: faster than {peer}",
                                    ratios(times, ours, peer)[0] < 1.0))
        limit = "limit " + ours[7:]
        for label in ("1 KiB", "1 MiB", "64 MiB"):
            targets.append((f"{label}: at most 1.05x the limit program",
                            ratios(results[label][0], ours, limit)[0] <= 1.05))
        targets.append(("64 MiB on tmpfs: the worst keys at most 1.10x lines "
                        "of no first byte match", lookup[ours][0] <= 1.10))
        if "64 MiB on XFS" in results:
            targets.append((
                "64 MiB on XFS with reflink: at most 0.70x the limit program",
                ratios(results["64 MiB on XFS"][0], ours, limit)[0] <= 0.70))
        targets += [
            ("64 MiB: at most 1.3x the disk limit",
             ratios(results["64 MiB"][0], ours, "disk limit")[0] <= 1.3),
            ("1 MiB: at most 1.5x the disk limit",
             ratios(results["1 MiB"][0], ours, "disk limit")[0] <= 1.5),
            ("1 KiB: at most 1.2x unix2dos without a flush",
             ratios(results["1 KiB"][0], ours, "unix2dos")[0] <= 1.2),
        ]
        peaks = [rss[ours] for _, rss in results.values()]
        targets.append(("peak memory at most 1 MiB at every size, and flat "
                        "(within 256 KiB of each other)",
                        max(peaks) <= 1024 and max(peaks) - min(peaks) <= 256))
        print(f"== verdicts, {ours}")
        for what, met in targets:
            print(f"{'met   ' if met else 'MISSED'} {what}")
    return 0


class LoopImage:
    """A file system of its own, made on an image in the folder backing
    and loop-mounted under build-bench/; removed on leaving. Each flush of
    the file system becomes a flush of the image file: on the root disk a
    commit of its journal, in memory (/dev/shm) nothing, so that the file
    system's own cost is what shows."""

    def __init__(self, name, mkfs, backing=OUT, size=512 << 20):
        self.image = os.path.join(backing, name + ".img")
        self.mount = os.path.join(OUT, name)
        self.mkfs = mkfs
        self.size = size

    def __enter__(self):
        os.makedirs(self.mount, exist_ok=True)
        with open(self.image, "wb") as f:
            f.truncate(self.size)
        subprocess.run(self.mkfs + [self.image], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["mount", "-o", "loop", self.image, self.mount],
                       check=True)
        return self.mount

    def __exit__(self, *_):
        subprocess.run(["umount", self.mount], check=True)
        os.unlink(self.image)
        os.rmdir(self.mount)


def measure_on_xfs(tools, rounds):
    """The tools at 64 MiB in a loop-mounted XFS image with reflink, under
    the build folder: where the second pass can be a clone."""
    with LoopImage("xfs", ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"],
                   size=1 << 30) as mount:
        work = os.path.join(mount, "work")
        os.makedirs(work)
        with open(os.path.join(work, "U.TXT"), "wb") as f:
            f.write(b"".join(line + b"\n" for line in updates()))
        master = os.path.join(work, "master")
        write_parameter_file(master, 64 << 20, False)
        return measure(tools, master, work, rounds)


def measure_lookup(programs, rounds):
    """Per-round ratio of each build's time on the worst keys to its time on
    lines of no first byte match, 64 MiB each, on a tmpfs."""
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else OUT
    top = tempfile.mkdtemp(prefix="tovrin-bench-", dir=shm)
    try:
        with open(os.path.join(top, "U.TXT"), "wb") as f:
            f.write(b"".join(line + b"\n" for line in WORST_UPDATES))
        masters = {}
        for name, keys in (("worst", WORST_LINES),
                           ("none", NO_FIRST_MATCH_LINES)):
            masters[name] = os.path.join(top, name)
            write_lines(masters[name], keys, 64 << 20)
        target = os.path.join(top, "P.TXT")
        found = {}
        for ours, program in programs.items():
            per_round = []
            for _ in range(rounds):
                seconds = {}
                for name, master in masters.items():
                    clean(top)
                    fresh_copy(master, target)
                    seconds[name] = run([program, "P.TXT", "U.TXT"], top)
                per_round.append(seconds["worst"] / seconds["none"])
            found[ours] = (statistics.median(per_round), min(per_round),
                           max(per_round))
        return found
    finally:
        shutil.rmtree(top, ignore_errors=True)


def compare_dos(baseline):
    """TOVRIN.COM of this tree against an earlier one in DOSBox: the median
    of the per-round ratios (min, max), the two taking turns in each
    round."""
    out = os.path.join(OUT, "dos")
    subprocess.run(["cmake", "-S", TOP, "-B", out, "-DTOVRIN_TESTS=OFF",
                    "-DTOVRIN_WINDOWS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "tovrin_com"],
                   check=True, stdout=subprocess.DEVNULL)
    programs = {"now": os.path.join(out, "TOVRIN.COM"), "baseline": baseline}
    work = os.path.join(OUT, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    master = os.path.join(work, "master")
    write_parameter_file(master, 1 << 20, False)
    with open(master, "rb") as f:
        text = f.read().replace(b"\n", b"\r\n")
    with open(master, "wb") as f:
        f.write(text)
    found = {"1 MiB": dos_seconds(programs, master, work, 7)}
    small = os.path.join(work, "small")
    with open(small, "wb") as f:
        f.write(parameter_text(4 << 10).replace(b"\n", b"\r\n"))
    for label, lines in (("4 KiB, 63 updates", updates()),
                         ("4 KiB, 1 update", updates()[:1])):
        found[label] = dos_repeated_seconds(programs, small, lines, work,
                                            1000, 7)
    shutil.rmtree(work, ignore_errors=True)
    print("TOVRIN.COM against the baseline in DOSBox at fixed cycles, "
          "seconds a run (median) and the ratio per round (median, min, max)")
    for label, times in found.items():
        med, low, high = ratios(times, "now", "baseline")
        print(f"{label:<18} {statistics.median(times['now']):8.4f} "
              f"{statistics.median(times['baseline']):8.4f}  {med:6.3f} "
              f"{low:6.3f} {high:6.3f}")
    for label in ("1 MiB", "4 KiB, 63 updates"):
        met = ratios(found[label], "now", "baseline")[0] <= 1.05
        print(f"{'met   ' if met else 'MISSED'} TOVRIN.COM no slower than the "
              f"baseline on {label} (within 5% of noise)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
