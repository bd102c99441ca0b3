"""Reading the table of end-to-end cases shared by every host's runner.

A file's content is a string whose characters are bytes (0 to 255), or a
list of such strings and [string, count] pairs, joined in order.
"""
import json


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


def load(path, host):
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)
    names = [c["name"] for c in cases]
    dupes = {n for n in names if names.count(n) > 1}
    if dupes:
        raise SystemExit(f"duplicate case names: {sorted(dupes)}")
    return [c for c in cases if host in c.get("hosts", ["posix", "dos"])]
