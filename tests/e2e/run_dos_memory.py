#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""TOVRIN.COM in little memory, in DOSBox: the program is run by a loader
of the tests' own (tests/dos/limit.asm) that leaves it a memory block of N
paragraphs, for N from where DOS refuses to load it up to where 63 updates
of 199 bytes fit, with one short update and with 63 long ones. At every
size the run must succeed with the right bytes, or fail with "Memory
allocation failure" before touching anything, or not be loaded at all;
nothing may be written past the block: neither into the guard block the
loader puts right after it, nor into any memory control block, which a
walk of the chain after each run checks (tests/dos/mcbcheck.asm)."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import casefile
import left_behind
import model
import run_dos_cases

HERE = os.path.dirname(os.path.abspath(__file__))
NOT_LOADED = "255"
GUARD_DAMAGED = "254"


def assemble(source, output, nasm):
    subprocess.run([nasm, "-f", "bin", "-o", output,
                    os.path.join(HERE, "..", "dos", source)], check=True, timeout=120)


def inputs():
    """Each input, and the memory doc/TOVRIN.TXT says it needs, in
    paragraphs: 15 KiB and 27 KiB."""
    parameter = b"AB=1\r\nCD=2\r\n"
    return [("one update", parameter, b"cd=new\r\n", 15 * 64),
            ("63 long updates", parameter,
             b"".join(b"%02d=%s\r\n" % (i, b"v" * 194) for i in range(63)),
             27 * 64)]


def main():
    left_behind.mark_processes()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="TOVRIN.COM")
    parser.add_argument("--dosbox", default="dosbox")
    parser.add_argument("--nasm", default="nasm")
    parser.add_argument("--from-paragraphs", type=int, default=300)
    parser.add_argument("--to-paragraphs", type=int, default=1900)
    parser.add_argument("--step", type=int, default=4)
    args = parser.parse_args()
    sizes = range(args.from_paragraphs, args.to_paragraphs + 1, args.step)
    with tempfile.TemporaryDirectory() as root:
        drive = run_dos_cases.set_up_drive(root, args.program)
        assemble("limit.asm", os.path.join(drive, "BIN", "LIMIT.COM"),
                 args.nasm)
        assemble("mcbcheck.asm", os.path.join(drive, "BIN", "MCBCHECK.COM"),
                 args.nasm)
        runs = []
        lines = []
        for name, parameter, updates, _ in inputs():
            for size in sizes:
                tag = run_dos_cases.case_tag(len(runs))
                folder = os.path.join(drive, run_dos_cases.case_folder(tag))
                os.makedirs(folder)
                for file, data in (("P.TXT", parameter), ("U.TXT", updates)):
                    with open(os.path.join(folder, file), "wb") as f:
                        f.write(data)
                runs.append((name, size, parameter, updates, tag))
                lines += [
                    f"CD \\C{tag}",
                    f"C:\\BIN\\LIMIT {size} C:\\BIN\\TOVRIN.COM P.TXT U.TXT"
                    f" >C:\\OUT\\{tag}.OUT",
                    f"IF ERRORLEVEL 255 GOTO L{tag}",
                    f"IF ERRORLEVEL 254 GOTO G{tag}",
                    f"IF ERRORLEVEL 2 GOTO M{tag}",
                    f"IF ERRORLEVEL 1 GOTO F{tag}",
                    f"ECHO 0 >C:\\OUT\\{tag}.ST",
                    f"GOTO K{tag}",
                    f":L{tag}",
                    f"ECHO {NOT_LOADED} >C:\\OUT\\{tag}.ST",
                    f"GOTO K{tag}",
                    f":G{tag}",
                    f"ECHO {GUARD_DAMAGED} >C:\\OUT\\{tag}.ST",
                    f"GOTO K{tag}",
                    f":M{tag}",
                    f"ECHO more >C:\\OUT\\{tag}.ST",
                    f"GOTO K{tag}",
                    f":F{tag}",
                    f"ECHO 1 >C:\\OUT\\{tag}.ST",
                    f":K{tag}",
                    "C:\\BIN\\MCBCHECK",
                    f"IF ERRORLEVEL 1 ECHO damaged >C:\\OUT\\{tag}.MCB",
                ]
        with open(os.path.join(drive, "RUNALL.BAT"), "w", newline="") as f:
            f.write(run_dos_cases.batch(lines))
        # About 15 s here; a program that destroys DOS's memory hangs it.
        if not run_dos_cases.run_dosbox(args.dosbox, root, drive,
                                        timeout=180):
            return 1
        out_dir = os.path.join(drive, "OUT")
        results = []
        seen = {}
        documented = {name: told for name, _, _, told in inputs()}
        for name, size, parameter, updates, tag in runs:
            problems = []
            got = run_dos_cases.outcome(out_dir, tag)
            files = run_dos_cases.dos_files(os.path.join(drive, run_dos_cases.case_folder(tag)))
            untouched = files == {"P.TXT": parameter, "U.TXT": updates}
            # DOSBox makes the file of a redirection even where IF skips
            # the command, so the word in it counts, not the file.
            mcb = os.path.join(out_dir, tag + ".MCB")
            if os.path.exists(mcb) and b"damaged" in open(mcb, "rb").read():
                problems.append("the memory control blocks are damaged")
            if got is None:
                problems.append("the run did not end")
                kind = None
            elif got == ("0", b""):
                kind = "success"
                if files != {"P.TXT": model.updated(parameter, updates),
                             "U.TXT": updates}:
                    problems.append(f"success leaving {files!r}")
            elif got == ("1", model.failure_text("Memory allocation failure")):
                kind = "no memory"
                if not untouched:
                    problems.append(f"files touched: {files!r}")
            elif got[0] == GUARD_DAMAGED:
                kind = None
                problems.append("written past the end of its memory")
            elif got[0] == NOT_LOADED:
                kind = "not loaded"
                if not untouched or got[1]:
                    problems.append(f"not loaded, yet {files!r}, {got[1]!r}")
            else:
                kind = None
                problems.append(f"outcome {got!r}")
            seen.setdefault(name, []).append((size, kind))
            results.append((f"{name} in {size} paragraphs", problems))
        for name, outcomes in seen.items():
            kinds = [kind for _, kind in outcomes]
            for kind in ("not loaded", "no memory", "success"):
                if kind not in kinds:
                    results.append((f"{name}: some size ends in {kind}",
                                    ["none did"]))
            # More memory never makes a run fail that succeeded with less.
            first_success = kinds.index("success") if "success" in kinds else 0
            if any(k != "success" for k in kinds[first_success:]):
                results.append((f"{name}: every size past the first success "
                                "succeeds", ["some did not"]))
            told = documented[name]
            least = min((s for s, k in outcomes if k == "success"),
                        default=None)
            results.append((f"{name}: succeeds within the {told} paragraphs "
                            "the manual names",
                            [] if least is not None and least <= told else
                            [f"the least that succeeds: {least}"]))
            sizes_of = {k: [s for s, kk in outcomes if kk == k]
                        for k in set(kinds)}
            print(f"{name}: " + ", ".join(
                f"{k} {min(v)}-{max(v)} paragraphs"
                for k, v in sorted(sizes_of.items(), key=lambda i: min(i[1]))
                if k is not None))
        return casefile.report(results)


if __name__ == "__main__":
    sys.exit(main())
