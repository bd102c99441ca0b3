#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what the build ships: the install tree, the Debian package, the
DOS archive, and that the manuals document every message."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))

PARAMETER = b"AB first\r\nCD second\r\nEF third\r\n"
UPDATES = b"cd SECOND\r\nxy new\r\n"
UPDATED = b"AB first\r\ncd SECOND\r\nEF third\r\nxy new\r\n"


def messages():
    with open(os.path.join(TOP, "report", "messages.h")) as f:
        text = f.read()
    return re.findall(r'"([^"]+)"', text)


def walked_example(program):
    """Problems running a program on the example of the manual."""
    with tempfile.TemporaryDirectory() as root:
        for name, data in (("P.TXT", PARAMETER), ("U.TXT", UPDATES)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        result = subprocess.run([program, "P.TXT", "U.TXT"], cwd=root,
                                capture_output=True)
        with open(os.path.join(root, "P.TXT"), "rb") as f:
            after = f.read()
        if result.returncode != 0 or after != UPDATED or result.stdout:
            return [f"{program}: status {result.returncode}, wrote {after!r}"]
        if sorted(os.listdir(root)) != ["P.TXT", "U.TXT"]:
            return [f"{program} left {sorted(os.listdir(root))}"]
    return []


def expect_files(root, names):
    return [f"missing {n}" for n in names
            if not os.path.isfile(os.path.join(root, n))]


def installed_files(build):
    names = ["bin/tovrin", "share/man/man1/tovrin.1.gz",
             "share/doc/tovrin/README.md", "share/doc/tovrin/copyright",
             "share/doc/tovrin/changelog.gz"]
    if os.path.exists(os.path.join(build, "TOVRIN.COM")):
        names += ["share/doc/tovrin/TOVRIN.TXT", "share/tovrin/dos/TOVRIN.COM",
                  "share/tovrin/dos/TOVRIN.ZIP"]
    return names


def check_install(build):
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                       check=True, capture_output=True)
        problems = expect_files(prefix, installed_files(build))
        return problems or walked_example(os.path.join(prefix, "bin/tovrin"))


def built_deb(build, out):
    subprocess.run(["cpack", "-G", "DEB", "-B", out,
                    "--config", os.path.join(build, "CPackConfig.cmake")],
                   check=True, capture_output=True)
    debs = [n for n in os.listdir(out) if n.endswith(".deb")]
    return os.path.join(out, debs[0]) if len(debs) == 1 else None


def check_deb(build):
    with tempfile.TemporaryDirectory() as out, \
            tempfile.TemporaryDirectory() as root:
        deb = built_deb(build, out)
        if deb is None:
            return ["expected one .deb"]
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        info = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version"],
                              check=True, capture_output=True, text=True)
        problems = [] if "Package: tovrin" in info.stdout else [info.stdout]
        problems += expect_files(os.path.join(root, "usr"),
                                 installed_files(build))
        return problems or walked_example(os.path.join(root, "usr/bin/tovrin"))


def check_lintian(build):
    with tempfile.TemporaryDirectory() as out:
        deb = built_deb(build, out)
        if deb is None:
            return ["expected one .deb"]
        lint = subprocess.run(["lintian", "--fail-on", "error,warning",
                               "--tag-display-limit", "0", deb],
                              capture_output=True, text=True)
        print(lint.stdout, end="")
        report = [line for line in lint.stdout.splitlines()
                  if line.startswith(("E:", "W:"))]
        if lint.returncode != 0 or report:
            return [f"lintian: {line}" for line in report] or [lint.stderr]
        return []


def plain_text_problems(name, data):
    """A text for DOS users: ASCII, CR LF, at most 79 columns."""
    problems = []
    if any(b > 127 for b in data) or b"\x08" in data:
        problems.append(f"{name} is not plain ASCII")
    if data.replace(b"\r\n", b"").count(b"\n") or \
            data.replace(b"\r\n", b"").count(b"\r"):
        problems.append(f"{name} has a line end other than CR LF")
    wide = [line for line in data.split(b"\r\n") if len(line) > 79]
    if wide:
        problems.append(f"{name} has lines over 79 columns: {wide[:2]}")
    return problems


def missing_messages(name, text):
    flat = re.sub(r"\s+", " ", text)
    return [f"{name} lacks {m!r}" for m in messages() if m not in flat]


def archive_problems(build, archive_name, program):
    """An archive of the program, its manual and the licence."""
    with zipfile.ZipFile(os.path.join(build, archive_name)) as archive:
        names = sorted(archive.namelist())
        if names != sorted(["LICENSE.TXT", program, "TOVRIN.TXT"]):
            return [f"{archive_name} holds {names}"]
        binary = archive.read(program)
        manual = archive.read("TOVRIN.TXT")
        licence = archive.read("LICENSE.TXT")
    problems = []
    with open(os.path.join(build, program), "rb") as f:
        if binary != f.read():
            problems.append(f"{program} differs from the build's")
    problems += plain_text_problems("TOVRIN.TXT", manual)
    problems += plain_text_problems("LICENSE.TXT", licence)
    problems += missing_messages(f"TOVRIN.TXT of {archive_name}",
                                 manual.decode("ascii", "replace"))
    return problems


def check_zip(build):
    return archive_problems(build, "TOVRIN.ZIP", "TOVRIN.COM")


def check_windows_zip(build):
    problems = archive_problems(build, "TOVRIN-WIN.ZIP", "tovrin.exe")
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p",
                           os.path.join(build, "tovrin.exe")],
                          capture_output=True, text=True)
    dlls = sorted(set(re.findall(r"DLL Name: (\S+)", dump.stdout)))
    system = {"KERNEL32.dll", "SHELL32.dll", "msvcrt.dll", "USER32.dll",
              "ADVAPI32.dll"}
    if dump.returncode == 0 and set(dlls) - system:
        problems.append(f"tovrin.exe needs DLLs beyond Windows' own: {dlls}")
    return problems


def check_docs(build):
    problems = []
    lint = subprocess.run(["mandoc", "-Tlint", "-W", "warning",
                           os.path.join(TOP, "doc", "tovrin.1")],
                          capture_output=True, text=True)
    if lint.returncode != 0 or lint.stdout or lint.stderr:
        problems.append(f"mandoc: {lint.stdout}{lint.stderr}")
    rendered = subprocess.run(["mandoc", "-Tascii", os.path.join(
        TOP, "doc", "tovrin.1")], capture_output=True, text=True).stdout
    problems += missing_messages("the manual page", re.sub(".\b", "", rendered))
    with open(os.path.join(TOP, "README.md")) as f:
        problems += missing_messages("the README", f.read())
    for manual in ("TOVRIN.TXT", "TOVRIN-WIN.TXT"):
        with open(os.path.join(TOP, "doc", manual)) as f:
            problems += missing_messages(f"doc/{manual}", f.read())
    return problems


CHECKS = {"install": check_install, "deb": check_deb, "zip": check_zip,
          "docs": check_docs, "lintian": check_lintian,
          "windows_zip": check_windows_zip}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    problems = CHECKS[args.check](os.path.abspath(args.build))
    for p in problems:
        print(f"FAIL {p}")
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
