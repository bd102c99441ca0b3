# SPDX-License-Identifier: MIT
"""What a test leaves behind should it be stopped, written down as it
happens: a mark that every program it starts carries in its environment,
and what it mounts. The file is TOVRIN_TEST_RECORD (set for every test by
tests/CMakeLists.txt); after the last test, tests/cleanup.py ends the
marked processes and unmounts whatever of the rest is still there.
Without the variable nothing is written down."""
import os


def _note(line):
    record = os.environ.get("TOVRIN_TEST_RECORD")
    if record:
        os.makedirs(os.path.dirname(record), exist_ok=True)
        with open(record, "a") as f:
            f.write(line + "\n")


def start_time(pid):
    """When the process started, in clock ticks since boot; None when it
    is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The name, in parentheses, may hold spaces: count from after it.
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


MARK = "TOVRIN_TEST_PROCESS"


def mark_processes():
    """Marks this test's programs, those it starts from now on, and writes
    the mark down: they can be found after the test is gone, and none
    that is not the tests' is taken for one of them."""
    mark = f"{os.environ.get('TOVRIN_TEST_RECORD')}:{os.getpid()}:" \
           f"{start_time(os.getpid())}"
    os.environ[MARK] = mark
    _note(f"process {mark}")


def mounted(point, image=None):
    """Writes down a mount made at point, of the image file if given (its
    loop device is to be detached)."""
    _note(f"mount {os.path.realpath(point)}")
    if image is not None:
        _note(f"image {os.path.realpath(image)}")
