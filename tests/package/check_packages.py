#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what the build ships: the install tree, the Debian package, the
DOS and Windows archives, that the four documents (README, manual page,
TOVRIN.TXT, TOVRIN-WIN.TXT) name every message and the limits, and that the
README's first command works in a fresh clone."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import left_behind  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))

PARAMETER = b"AB first\r\nCD second\r\nEF third\r\n"
UPDATES = b"cd SECOND\r\nxy new\r\n"
UPDATED = b"AB first\r\ncd SECOND\r\nEF third\r\nxy new\r\n"


def messages():
    with open(os.path.join(TOP, "report", "messages.h")) as f:
        text = f.read()
    return re.findall(r'"([^"]+)"', text)


def constant(path, name):
    with open(os.path.join(TOP, path)) as f:
        return int(re.search(name + r" = (\d+);", f.read()).group(1))


def limits():
    """The limits every document states, as the program defines them."""
    updates = constant("updates/updates.h", "max_updates")
    line = constant("textfile/textfile.h", "line_capacity")
    return {f"at most {updates} updates": rf"\b{updates} updates",
            f"lines of {line} bytes": rf"\b{line} (bytes|characters)",
            "a longer line counts as several": r"counts as several"}


def walked_example(program):
    """Problems running a program on the example of the manual."""
    with tempfile.TemporaryDirectory() as root:
        for name, data in (("P.TXT", PARAMETER), ("U.TXT", UPDATES)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        result = subprocess.run([program, "P.TXT", "U.TXT"], cwd=root,
                                capture_output=True, timeout=600)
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
                       check=True, capture_output=True, timeout=600)
        problems = expect_files(prefix, installed_files(build))
        return problems or walked_example(os.path.join(prefix, "bin/tovrin"))


def built_deb(build, out):
    subprocess.run(["cpack", "-G", "DEB", "-B", out,
                    "--config", os.path.join(build, "CPackConfig.cmake")],
                   check=True, capture_output=True, timeout=600)
    debs = [n for n in os.listdir(out) if n.endswith(".deb")]
    return os.path.join(out, debs[0]) if len(debs) == 1 else None


# What cpack says where a tool the Debian package needs is missing.
DEB_NEEDS = ("The Debian package needs {} to name the libraries it depends "
             "on: apt-get install dpkg-dev file, then run cpack again (no "
             "package is built without its Depends).")


def shlibdeps_on(build):
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        return re.search(r'set\(CPACK_DEBIAN_PACKAGE_SHLIBDEPS "ON"\)',
                         f.read()) is not None


# Where CMake's find_program looks for a program besides PATH.
PROGRAM_FOLDERS = ["/usr/local/bin", "/usr/bin", "/bin", "/usr/local/sbin",
                   "/usr/sbin", "/sbin", "/usr/local", "/usr", "/"]


def hidden_tool_problems(build, tools):
    """cpack where the tools are not to be found (every folder that holds
    one is skipped by CMake's searches, CPack's own included; the other
    tools are reached through links in a folder of their own): it must stop
    with the sentence that names them and build no package."""
    with tempfile.TemporaryDirectory() as out:
        shown = os.path.join(out, "bin")
        os.mkdir(shown)
        for tool in {"dpkg-shlibdeps", "file"} - set(tools):
            os.symlink(shutil.which(tool), os.path.join(shown, tool))
        folders = os.environ["PATH"].split(os.pathsep) + PROGRAM_FOLDERS
        skipped = sorted({folder for folder in folders for tool in tools
                          if os.path.exists(os.path.join(folder, tool))})
        run = subprocess.run(
            ["cpack", "-G", "DEB", "-B", out, "--config",
             os.path.join(build, "CPackConfig.cmake"),
             "-D", "CMAKE_IGNORE_PATH=" + ";".join(skipped)],
            env=dict(os.environ, PATH=shown + os.pathsep + os.environ["PATH"]),
            capture_output=True, text=True, timeout=600)
        said = re.sub(r"\s+", " ", run.stdout + run.stderr)
        want = DEB_NEEDS.format(" and ".join(tools))
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        if run.returncode == 0 or want not in said or debs:
            return [f"cpack without {tools}: status {run.returncode}, "
                    f"packages {debs}, said {said!r}"]
    return []


def check_deb(build):
    with tempfile.TemporaryDirectory() as out, \
            tempfile.TemporaryDirectory() as root:
        deb = built_deb(build, out)
        if deb is None:
            return ["expected one .deb"]
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True, timeout=600)
        info = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends"],
                              check=True, capture_output=True, text=True,
                              timeout=600)
        problems = [] if "Package: tovrin" in info.stdout else [info.stdout]
        # The dynamic program needs the C library, and the package says so.
        if shlibdeps_on(build) and \
                not re.search(r"^Depends: .*\blibc6\b", info.stdout, re.M):
            problems.append(f"the package names no libc6: {info.stdout!r}")
        problems += expect_files(os.path.join(root, "usr"),
                                 installed_files(build))
        problems += walked_example(os.path.join(root, "usr/bin/tovrin"))
    if shlibdeps_on(build):
        for tools in (["dpkg-shlibdeps"], ["file"], ["dpkg-shlibdeps", "file"]):
            problems += hidden_tool_problems(build, tools)
    return problems


def check_lintian(build):
    with tempfile.TemporaryDirectory() as out:
        deb = built_deb(build, out)
        if deb is None:
            return ["expected one .deb"]
        lint = subprocess.run(["lintian", "--fail-on", "error,warning",
                               "--tag-display-limit", "0", deb],
                              capture_output=True, text=True, timeout=600)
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
    problems = [f"{name} lacks {m!r}" for m in messages() if m not in flat]
    return problems + [f"{name} does not say {rule}"
                       for rule, pattern in limits().items()
                       if not re.search(pattern, flat, re.IGNORECASE)]


# What each archive holds, by name: the program, its manual, the licence
# and (in the FreeDOS package layout of the DOS archive) its description.
DOS_ARCHIVE = {"BIN/TOVRIN.COM": "program", "DOC/TOVRIN/TOVRIN.TXT": "manual",
               "DOC/TOVRIN/LICENSE.TXT": "licence",
               "APPINFO/TOVRIN.LSM": "description"}
WINDOWS_ARCHIVE = {"tovrin.exe": "program", "TOVRINW.TXT": "manual",
                   "LICENSE.TXT": "licence"}
# The fields a FreeDOS package's description gives, between Begin3 and End.
LSM_FIELDS = ["Title", "Version", "Entered-date", "Description", "Keywords",
              "Author", "Maintained-by", "Platforms", "Copying-policy"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
          "Oct", "Nov", "Dec"]


def project_version():
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        return re.search(r"project\(tovrin VERSION (\S+)", f.read()).group(1)


def release_date():
    """The date of the latest release in the change log, as YYYY-MM-DD."""
    with open(os.path.join(TOP, "ChangeLog")) as f:
        line = next(line for line in f if line.startswith(" -- "))
    day, month, year = re.search(r"(\d+) ([A-Z][a-z]{2}) (\d{4})", line).groups()
    return f"{year}-{MONTHS.index(month) + 1:02d}-{int(day):02d}"


def lsm_problems(name, data):
    """A FreeDOS package description: Begin3, one line for each field (a
    long value goes on in indented lines), End."""
    problems = plain_text_problems(name, data)
    lines = data.decode("ascii", "replace").split("\r\n")
    if lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != "Begin3" or lines[-1] != "End":
        return problems + [f"{name} does not run from Begin3 to End: {lines}"]
    fields = {}
    for line in lines[1:-1]:
        field = re.match(r"([A-Za-z-]+):\s+(\S.*)$", line)
        if field and field.group(1) not in fields:
            fields[field.group(1)] = field.group(2)
        elif field or not line.startswith(" "):
            problems.append(f"{name}: line {line!r}")
    problems += [f"{name} lacks {field}" for field in LSM_FIELDS
                 if field not in fields]
    want = {"Title": "TOVRIN", "Version": project_version(),
            "Entered-date": release_date(), "Copying-policy": "MIT"}
    return problems + [f"{name}: {field} {fields[field]!r}, not {value!r}"
                       for field, value in want.items()
                       if field in fields and fields[field] != value]


def short_name_problems(archive_name, names):
    """DOS names: every part of a path 8.3, in upper case."""
    part = re.compile(r"[A-Z0-9_-]{1,8}(\.[A-Z0-9_-]{1,3})?$")
    return [f"{archive_name}: {name} is not a DOS name" for name in names
            if not all(part.match(p) for p in name.split("/"))]


def archive_problems(build, archive_name, layout):
    """An archive of the program, its manual and the licence, each file where
    the layout puts it."""
    with zipfile.ZipFile(os.path.join(build, archive_name)) as archive:
        names = sorted(n for n in archive.namelist() if not n.endswith("/"))
        if names != sorted(layout):
            return [f"{archive_name} holds {names}, not {sorted(layout)}"]
        files = {kind: (name, archive.read(name))
                 for name, kind in layout.items()}
    problems = []
    program, binary = files["program"]
    with open(os.path.join(build, os.path.basename(program)), "rb") as f:
        if binary != f.read():
            problems.append(f"{program} differs from the build's")
    for kind in ("manual", "licence"):
        problems += plain_text_problems(*files[kind])
    manual, text = files["manual"]
    problems += missing_messages(f"{manual} of {archive_name}",
                                 text.decode("ascii", "replace"))
    if "description" in files:
        problems += lsm_problems(*files["description"])
    return problems


def shared_folder_problems(build, first, second):
    """Both archives unpacked into one folder: a name in both must hold the
    same bytes in both (the licence), so that neither overwrites the other's
    file with another text."""
    with zipfile.ZipFile(os.path.join(build, first)) as a, \
            zipfile.ZipFile(os.path.join(build, second)) as b:
        shared = set(a.namelist()) & set(b.namelist())
        return [f"{name} differs between {first} and {second}"
                for name in sorted(shared) if a.read(name) != b.read(name)]


def check_zip(build):
    return archive_problems(build, "TOVRIN.ZIP", DOS_ARCHIVE) + \
        short_name_problems("TOVRIN.ZIP", DOS_ARCHIVE)


def check_windows_zip(build):
    problems = archive_problems(build, "TOVRIN-WIN.ZIP", WINDOWS_ARCHIVE)
    if os.path.exists(os.path.join(build, "TOVRIN.ZIP")):
        problems += shared_folder_problems(build, "TOVRIN.ZIP",
                                           "TOVRIN-WIN.ZIP")
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p",
                           os.path.join(build, "tovrin.exe")],
                          capture_output=True, text=True, timeout=600)
    dlls = sorted(set(re.findall(r"DLL Name: (\S+)", dump.stdout)))
    system = {"KERNEL32.dll", "SHELL32.dll", "msvcrt.dll", "USER32.dll",
              "ADVAPI32.dll", "ntdll.dll"}
    if dump.returncode == 0 and set(dlls) - system:
        problems.append(f"tovrin.exe needs DLLs beyond Windows' own: {dlls}")
    return problems


# What the disk holds after each message, as every document must say it:
# the parameter file's state and what TEMPSYSP.TMP holds.
UNCHANGED = "nothing changed"
AS_IT_WAS_EMPTY = "the parameter file as it was, an empty workfile"
AS_IT_WAS_PARTIAL = "the parameter file as it was, part of the text in the workfile"
AS_IT_WAS_COMPLETE = "the parameter file as it was, the whole text in the workfile"
GONE_COMPLETE = "the parameter file gone, the whole text in the workfile"
PARTIAL_COMPLETE = "the parameter file partial, the whole text in the workfile"


def outcome(text):
    """The outcome an entry of a document describes (with the heading of
    its group), from the words every document uses for it."""
    flat = re.sub(r"\s+", " ", text).lower().replace("no complete text", "")
    if "nothing has been changed" in flat or "nothing touched" in flat:
        return UNCHANGED
    if re.search(r"complete (updated|new) text", flat):
        if "gone" in flat:
            return GONE_COMPLETE
        if "partial" in flat or "part of the text" in flat:
            return PARTIAL_COMPLETE
        return AS_IT_WAS_COMPLETE if "as it was" in flat else None
    if "as it was" not in flat:
        return None
    if "empty" in flat and "replaces" in flat:
        return AS_IT_WAS_EMPTY
    if "partial" in flat or "part of the text" in flat:
        return AS_IT_WAS_PARTIAL
    return None


def readme_entries(text):
    """The README's table: each message's "what the disk holds" column."""
    rows = re.findall(r"^\| ([^|]+?) \| ([^|]*) \|$", text, re.M)
    return {message: disk for message, disk in rows if message in messages()}


def listed_entries(text):
    """A manual's list of messages: each message alone on a line, its entry
    indented deeper below it, and the paragraph before a group of entries
    (its heading) saying what they have in common."""
    entries, heading, current, depth, blank = {}, [], None, 0, False
    for line in text.splitlines():
        if not line.strip():
            blank = True
            continue
        indent = len(line) - len(line.lstrip())
        if line.strip() in messages():
            current, depth = line.strip(), indent
            entries[current] = " ".join(heading)
        elif current is not None and indent > depth:
            entries[current] += " " + line.strip()
        else:
            if current is not None or blank:
                heading = []
            current = None
            heading.append(line.strip())
        blank = False
    return entries


def between(text, start, end):
    """The lines from the one that is start to the next that is end."""
    lines = text.splitlines()
    if start not in lines:
        return ""
    first = lines.index(start)
    last = lines.index(end, first) if end in lines[first:] else len(lines)
    return "\n".join(lines[first:last])


def partial_workfile_messages(text):
    """The messages named where a document's account of a failure says
    after which TEMPSYSP.TMP is "a partial one"."""
    flat = re.sub(r"\s+", " ", text)
    named = set()
    for found in re.finditer(r"a partial one", flat):
        clause = flat[:found.start()]
        clause = clause[clause.lower().rfind("after "):]
        named |= {m for m in messages() if m in clause}
    return named


def advice_problems(documents):
    """Every document describes the same outcome for each message, and
    names as leaving part of the text in the workfile the same messages
    as its own entries do."""
    problems = []
    outcomes = {name: {message: outcome(entry)
                       for message, entry in entries.items()}
                for name, (entries, _) in documents.items()}
    for message in messages():
        said = {name: found.get(message) for name, found in outcomes.items()}
        if None in said.values() or len(set(said.values())) != 1:
            problems.append(f"the outcome of {message!r}: {said}")
    for name, (_, text) in documents.items():
        partial = {m for m, o in outcomes[name].items()
                   if o == AS_IT_WAS_PARTIAL}
        listed = partial_workfile_messages(text)
        if listed and listed != partial:
            problems.append(f"{name} names {sorted(listed)} as leaving a "
                            f"partial workfile, its entries {sorted(partial)}")
    return problems


# The one remark of mandoc's style kept: its BSD base leaves .Os empty,
# while Debian's groff prints "BSD" in the footer of a page that does so.
OS_NAMED = re.compile(r"STYLE: operating system explicitly specified: "
                      r"Os Debian")


def check_docs(build):
    problems = []
    lint = subprocess.run(["mandoc", "-Tlint", "-W", "all",
                           os.path.join(TOP, "doc", "tovrin.1")],
                          capture_output=True, text=True, timeout=600)
    said = [line for line in (lint.stdout + lint.stderr).splitlines()
            if not OS_NAMED.search(line)]
    # mandoc's status is 1 where it said no more than a style remark.
    if lint.returncode > 1 or said:
        problems.append(f"mandoc: {lint.stdout}{lint.stderr}")
    rendered = re.sub(".\b", "", subprocess.run(
        ["mandoc", "-Tascii", os.path.join(TOP, "doc", "tovrin.1")],
        capture_output=True, text=True, timeout=600).stdout)
    problems += missing_messages("the manual page", rendered)
    documents = {"the manual page": (listed_entries(
        between(rendered, "DIAGNOSTICS", "SEE ALSO")), rendered)}
    with open(os.path.join(TOP, "README.md")) as f:
        readme = f.read()
    problems += missing_messages("the README", readme)
    documents["the README"] = (readme_entries(readme), readme)
    for manual in ("TOVRIN.TXT", "TOVRIN-WIN.TXT"):
        with open(os.path.join(TOP, "doc", manual)) as f:
            text = f.read()
        problems += missing_messages(f"doc/{manual}", text)
        documents[f"doc/{manual}"] = (listed_entries(
            between(text, "MESSAGES, AND WHAT TO DO", "AFTER A FAILURE")), text)
    return problems + advice_problems(documents)


# What example/try.sh needs, by command, and the Debian package of each.
TRY_NEEDS = {"cmake": "cmake", "g++": "g++", "make": "make"}
# The commands try.sh runs before it installs anything.
BASE_COMMANDS = ["bash", "dirname", "tr", "awk", "id", "cat", "env"]
# An apt-get that logs how it is called, for a bare machine's PATH.
FAKE_APT_GET = """#!/bin/sh
echo "${DEBIAN_FRONTEND:-interactive} $*" >> "$APT_LOG"
"""


def fresh_clone(root):
    clone = os.path.join(root, "tovrin")
    subprocess.run(["git", "clone", "--quiet", TOP, clone], check=True, timeout=600)
    return clone


def base_path(root):
    """A folder of the commands that a bare machine has, and nothing else."""
    folder = os.path.join(root, "bare-bin")
    os.makedirs(folder)
    for name in BASE_COMMANDS:
        os.symlink(shutil.which(name), os.path.join(folder, name))
    return folder


def bare_install_problems(root, try_sh):
    """try.sh on a bare PATH with apt-get: as root it installs what it lacks
    (after an update, without questions); otherwise it names the packages."""
    bare = os.path.join(root, "bare-bin")
    log = os.path.join(root, "apt.log")
    apt_get = os.path.join(bare, "apt-get")
    with open(apt_get, "w") as f:
        f.write(FAKE_APT_GET)
    os.chmod(apt_get, 0o755)
    packages = " ".join(TRY_NEEDS.values())
    # The output of apt-get goes to a log of this check's own, so that the
    # log of what the test command installed is kept.
    env = dict(os.environ, PATH=bare, APT_LOG=log,
               TOVRIN_APT_LOG=os.path.join(root, "apt-get-output.log"))
    env.pop("DEBIAN_FRONTEND", None)
    run = subprocess.run(["bash", try_sh], env=env, capture_output=True,
                         text=True, timeout=600)
    os.remove(apt_get)
    calls = []
    if os.path.exists(log):
        with open(log) as f:
            calls = f.read().splitlines()
    if os.geteuid() == 0:
        want = ["update", f"install -y {packages}"]
        if [call.split(" ", 1)[-1] for call in calls] != want or \
                not calls[-1].startswith("noninteractive "):
            return [f"try.sh as root on a bare machine called apt-get as "
                    f"{calls}, not {want}"]
    elif calls or packages not in run.stderr:
        return [f"try.sh without root: apt-get {calls}, said {run.stderr!r}"]
    return []


def check_readme(build):
    """The README's first command, example/try.sh, in a fresh clone: on a
    bare machine it names the packages it installs; here it builds and runs
    the example. (The second, tests/run_all.sh, is what CI runs on a fresh
    clone.)"""
    problems = []
    with tempfile.TemporaryDirectory() as root:
        clone = fresh_clone(root)
        try_sh = os.path.join(clone, "example", "try.sh")
        for path, want in ((base_path(root), sorted(TRY_NEEDS.values())),
                           (os.environ["PATH"], sorted(
                               package for command, package in TRY_NEEDS.items()
                               if not shutil.which(command)))):
            listed = subprocess.run(["bash", try_sh, "--missing"],
                                    env=dict(os.environ, PATH=path),
                                    capture_output=True, text=True, timeout=600)
            if listed.returncode != 0 or sorted(listed.stdout.split()) != want:
                problems.append(f"try.sh --missing with PATH={path}: "
                                f"{listed.stdout!r}{listed.stderr!r}, not {want}")
        problems += bare_install_problems(root, try_sh)
        run = subprocess.run(["bash", try_sh], capture_output=True, text=True, timeout=600)
        with open(os.path.join(clone, "example", "CONFIG.SYS"), "rb") as f:
            parameter = f.read()
        with open(os.path.join(clone, "example", "UPDATE.TXT"), "rb") as f:
            updates = f.read()
        sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
        import model
        want = model.updated(parameter, updates)
        after = run.stdout.split("exit status 0\n", 1)[-1]
        shown = [line.split()[0] for line in after.splitlines()
                 if line.startswith("  ")]
        expected = [line.split()[0] for line in
                    want.decode("latin-1").splitlines()]
        if run.returncode != 0 or "exit status 0" not in run.stdout or \
                shown != expected:
            problems.append(f"try.sh in a fresh clone: status "
                            f"{run.returncode}, {run.stdout}{run.stderr}")
        status = subprocess.run(["git", "-C", clone, "status", "--porcelain",
                                 "--untracked-files=no"],
                                capture_output=True, text=True, timeout=600).stdout
        if status:
            problems.append(f"try.sh changed files of the tree: {status}")
    return problems


CHECKS = {"install": check_install, "deb": check_deb, "zip": check_zip,
          "docs": check_docs, "lintian": check_lintian,
          "windows_zip": check_windows_zip, "readme": check_readme}


def main():
    left_behind.mark_processes()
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
