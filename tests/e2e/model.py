# SPDX-License-Identifier: MIT
"""A plain model of what one run leaves, working on the whole text at once.

It is written apart from the program on purpose: texts in memory, no
streams, no buffers. Tests compare the program against it.
"""

WORKFILE = "TEMPSYSP.TMP"
PIECE = 199
MAX_UPDATES = 63


# Every message a run can fail with.
MESSAGES = ("Must have exactly 2 arguments", "Missing update file",
            "Update file read error", "Memory allocation failure",
            "Too many updates in file", "Failed to open workfile",
            "Failed to open parameter file", "Parameter file read error",
            "Workfile I/O error", "Parameter file deletion error",
            "Work file rewind error", "Failed to re-open parameter file",
            "Work file read error", "Parameter file I/O error")


def message_in(output):
    """The message whose failure text output is, or None."""
    return next((m for m in MESSAGES if output == failure_text(m)), None)


def failure_text(message):
    """Standard output of a failed run, as it reaches a file."""
    return ("\n\nTOVRIN error \n" + message + "\n\n\n").replace(
        "\n", "\r\n").encode("latin-1")


def as_read(data):
    """The text a reader sees: everything from the first Ctrl-Z on is
    gone, and so is every CR."""
    return data.split(b"\x1a", 1)[0].replace(b"\r", b"")


def pieces(text):
    """The lines as read: up to and including each LF, at most 199 bytes."""
    result = []
    while text:
        end = text.find(b"\n", 0, PIECE)
        size = PIECE if end < 0 else end + 1
        size = min(size, len(text))
        result.append(text[:size])
        text = text[size:]
    return result


def key(line):
    def fold(byte):
        return byte - 32 if 97 <= byte <= 122 else byte
    return (fold(line[0]), fold(line[1]) if len(line) > 1 else None)


def refusal(updates):
    """The message a run fails with on these updates alone, or None."""
    if len(pieces(as_read(updates))) > MAX_UPDATES:
        return "Too many updates in file"
    return None


def updated(parameter, updates):
    """The new parameter file's bytes, where the updates are accepted
    (see refusal)."""
    waiting = pieces(as_read(updates))
    assert len(waiting) <= MAX_UPDATES, "refused: no file comes of it"
    out = []
    for line in pieces(as_read(parameter)):
        match = next((u for u in waiting if key(u) == key(line)), None)
        if match is not None:
            waiting.remove(match)
            line = match
        out.append(line)
    out.extend(waiting)
    return b"".join(out).replace(b"\n", b"\r\n")
