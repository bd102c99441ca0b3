# SPDX-License-Identifier: MIT
"""Reading the table of end-to-end cases shared by every host's runner.

A file's content is a string whose characters are bytes (0 to 255), or a
list of such strings and [string, count] pairs, joined in order. A file
of `before` that `after` does not name is expected unchanged; null in
`after` means the file must be gone.
"""
import json
import os

import model


def content(value):
    if isinstance(value, str):
        return value.encode("latin-1")
    parts = []
    for item in value:
        if isinstance(item, str):
            parts.append(item)
        else:
            parts.append(item[0] * item[1])
    return "".join(parts).encode("latin-1")


def load(path, host, only=None):
    """The cases for a host; with only, just the case of that name."""
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)
    names = [c["name"] for c in cases]
    dupes = {n for n in names if names.count(n) > 1}
    if dupes:
        raise SystemExit(f"duplicate case names: {sorted(dupes)}")
    if only is not None:
        if only not in names:
            raise SystemExit(f"no case named {only!r}")
        cases = [c for c in cases if c["name"] == only]
    return [c for c in cases
            if host in c.get("hosts", ["posix", "dos", "windows"])]


def expected_files(case, unchanged=None):
    """What the files must hold after the run: those of `before` (and of
    `unchanged`, a map of what the runner set up itself) as they were,
    with `after` laid over them; a name mapped to None must be gone."""
    want = {name: content(v) for name, v in case.get("before", {}).items()}
    want.update(unchanged or {})
    for name, value in case.get("after", {}).items():
        want[name] = None if value is None else content(value)
    return {name: v for name, v in want.items() if v is not None}


def make_files(root, case):
    """The case's directories and files before the run, below root."""
    for d in case.get("dirs", []):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for name, value in case.get("before", {}).items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(value))


def expected_output(case):
    """Standard output and status the case expects."""
    if "fail" in case:
        return model.failure_text(case["fail"]), 1
    return b"", 0


def read_file(path):
    """A file's bytes, or None where there is no such file. A file of the
    caller's own that grants no reading (a partial file of mode 000, which
    only root may read as it stands) is read through a moment's read bit
    for its owner, its mode then put back."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
    except PermissionError:
        if os.geteuid() == 0 or os.stat(path).st_uid != os.geteuid():
            raise
    return read_own_unreadable_file(path)


def read_own_unreadable_file(path):
    mode = os.stat(path).st_mode & 0o7777
    os.chmod(path, mode | 0o400)
    try:
        with open(path, "rb") as f:
            return f.read()
    finally:
        os.chmod(path, mode)


def compare(got, want):
    """Problems between two maps of file names to contents."""
    return [f"{name}: {got.get(name)!r}, expected {want.get(name)!r}"
            for name in sorted(set(got) | set(want))
            if got.get(name) != want.get(name)]


def report(results):
    """Prints each failed case and the summary; the exit status. A case
    whose problems are None was skipped, or a string: skipped, for that
    reason."""
    passed = failed = skipped = 0
    for name, problems in results:
        if problems is None or isinstance(problems, str):
            skipped += 1
            print(f"SKIP {name}" + (f": {problems}" if problems else ""))
        elif problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print(f"    {p}")
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed or not passed else 0
