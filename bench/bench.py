#!/usr/bin/env python3
"""Times tovrin against the tools a user would reach for instead, on a
64 MiB parameter file and on a 1 KiB one, and prints the ratios.

Every tool runs on a fresh copy of the same file, the tools taking turns,
several rounds each; the median of each tool's wall times is compared.
Peak memory is the largest resident set of the program's runs."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
KEYS = [bytes([a, b]) for a in range(65, 91) for b in range(65, 91)]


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


def build():
    out = os.path.join(TOP, "build-bench")
    subprocess.run(["cmake", "-S", TOP, "-B", out, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTOVRIN_TESTS=OFF", "-DTOVRIN_DOS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "tovrin", "-j",
                    str(os.cpu_count())], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "tovrin")


def write_parameter_file(path, size):
    """Short CR LF lines, each beginning with a two-letter key."""
    with open(path, "wb") as f:
        n = total = 0
        while total < size:
            block = b"".join(KEYS[(n + i) % len(KEYS)] + b"=value %d\r\n" % (n + i)
                             for i in range(4096))
            f.write(block[:size - total])
            total += len(block)
            n += 4096


def updates():
    return [KEYS[j * 7] + b"=updated %d" % j for j in range(63)]


def run(command, cwd):
    """Wall seconds of one command."""
    start = time.perf_counter()
    status = subprocess.call(command, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL)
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


def measure(program, tools, master, work, rounds):
    """Median wall time of each tool, and the program's peak memory."""
    times = {name: [] for name in tools}
    target = os.path.join(work, "P.TXT")
    for _ in range(rounds):
        for name, command in tools.items():
            shutil.copyfile(master, target)
            os.sync()
            times[name].append(run(command, work))
    shutil.copyfile(master, target)
    rss = peak_memory(tools["tovrin"], work)
    return {n: statistics.median(t) for n, t in times.items()}, rss


def tools_for(program, work, small):
    update_lines = updates()
    sed = ["sed", "-i"]
    for line in update_lines:
        key, text = line[:2].decode(), line.decode()
        sed += ["-e", f"0,/^{key}/{{s/^{key}.*/{text}/}}"]
    sed.append("P.TXT")
    tools = {
        "tovrin": [program, "P.TXT", "U.TXT"],
        "unix2dos": ["unix2dos", "-q", "P.TXT"],
        "sed -i": sed,
        "512-byte floor": ["sh", "-c",
                           "dd if=P.TXT of=W.TMP bs=512 conv=fsync status=none"
                           " && dd if=W.TMP of=P.TXT bs=512 conv=fsync"
                           " status=none"],
    }
    if small:
        tools["cp"] = ["cp", "P.TXT", "C.TXT"]
    return tools


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big-rounds", type=int, default=5)
    parser.add_argument("--small-rounds", type=int, default=40)
    parser.add_argument("--big-mib", type=int, default=64)
    args = parser.parse_args()
    install_missing({"unix2dos": "dos2unix", "/usr/bin/time": "time"})
    program = build()
    results = {}
    with tempfile.TemporaryDirectory(dir=TOP) as work:
        with open(os.path.join(work, "U.TXT"), "wb") as f:
            f.write(b"".join(line + b"\r\n" for line in updates()))
        for label, size, rounds in (("big", args.big_mib << 20, args.big_rounds),
                                    ("small", 1024, args.small_rounds)):
            master = os.path.join(work, f"{label}.master")
            write_parameter_file(master, size)
            tools = tools_for(program, work, label == "small")
            results[label] = measure(program, tools, master, work, rounds)

    big, big_rss = results["big"]
    small, small_rss = results["small"]
    print(f"{'case':<12} {'peer':<16} {'peer s':>9} {'tovrin s':>9} {'ratio':>7}")
    for label, (times, _) in (("64 MiB", results["big"]), ("1 KiB", results["small"])):
        for peer, t in times.items():
            if peer == "tovrin":
                continue
            print(f"{label:<12} {peer:<16} {t:9.4f} {times['tovrin']:9.4f} "
                  f"{times['tovrin'] / t:7.3f}")
    print(f"peak memory: {big_rss} KiB on 64 MiB, {small_rss} KiB on 1 KiB, "
          f"ratio {big_rss / small_rss:.3f}")

    targets = [
        ("64 MiB within 1.15x of the 512-byte floor",
         big["tovrin"] <= 1.15 * big["512-byte floor"]),
        ("64 MiB at most 1.1x unix2dos", big["tovrin"] <= 1.1 * big["unix2dos"]),
        ("1 KiB within 1.2x of cp", small["tovrin"] <= 1.2 * small["cp"]),
        ("1 KiB faster than unix2dos", small["tovrin"] < small["unix2dos"]),
        ("1 KiB faster than sed -i", small["tovrin"] < small["sed -i"]),
        ("peak memory on 64 MiB within 1.05x of 1 KiB", big_rss <= 1.05 * small_rss),
    ]
    for what, met in targets:
        print(f"{'met ' if met else 'MISSED'} {what}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
