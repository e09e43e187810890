#!/usr/bin/env python3
"""Appending one small file to archives of 10 MiB to 1 GiB (4 GiB with --big), eight stored entries of random
bytes each, with the zipkit tool, Python's zipfile in mode 'a', Info-ZIP's zip -g and 7-Zip's 7zz a. Each run
gets a fresh copy of the archive, synced first so that no tool pays for the copy's write-back. Prints a
Markdown table of medians.

    bench/append.py ZIPKIT_TOOL FOLDER [RUNS] [--big]
"""

import os
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

MIB = 1 << 20


def make_archive(path, size):
    piece = os.urandom(MIB)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
        for entry in range(8):
            with z.open(f"part{entry}.bin", "w", force_zip64=size // 8 >= (4 << 30) - MIB) as out:
                for _ in range(size // 8 // MIB):
                    out.write(piece)


def fresh_copy(source, target):
    shutil.copyfile(source, target)
    with open(target, "rb+") as copy:
        os.fsync(copy.fileno())


def main():
    tool, folder = os.path.abspath(sys.argv[1]), sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].isdigit() else 3
    sizes = [10 * MIB, 100 * MIB, 1024 * MIB] + ([4096 * MIB] if "--big" in sys.argv else [])
    os.makedirs(folder, exist_ok=True)
    small = os.path.join(folder, "small.txt")
    with open(small, "w") as out:
        out.write("a small file\n" * 10)
    target = os.path.join(folder, "target.zip")
    python_append = "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'a'); z.write(sys.argv[2],'small.txt'); z.close()"
    tools = {
        "zipkit add": lambda: [tool, "add", "-q", target, "small.txt"],
        "Python zipfile 'a'": lambda: [sys.executable, "-c", python_append, target, small],
        "zip -g": lambda: ["zip", "-qg", target, "small.txt"],
        "7zz a": lambda: ["7zz", "a", "-bd", "-bso0", target, "small.txt"],
    }
    print("| archive | " + " | ".join(tools) + " |")
    print("|---|" + "---|" * len(tools))
    for size in sizes:
        source = os.path.join(folder, f"archive-{size // MIB}.zip")
        if not os.path.exists(source):
            make_archive(source, size)
        cells = []
        for name, command in tools.items():
            if shutil.which(command()[0]) is None:
                cells.append("n/a")
                continue
            times = []
            for _ in range(runs):
                fresh_copy(source, target)
                started = time.perf_counter()
                subprocess.run(command(), cwd=folder, check=True, stdin=subprocess.DEVNULL)
                times.append(time.perf_counter() - started)
                with zipfile.ZipFile(target) as z:
                    assert z.namelist()[-1] == "small.txt", (name, z.namelist())
            cells.append(f"{statistics.median(times) * 1000:.0f} ms")
        label = f"{size // MIB} MiB" if size < 1024 * MIB else f"{size // (1024 * MIB)} GiB"
        print(f"| {label} | " + " | ".join(cells) + " |", flush=True)
    os.remove(target)


if __name__ == "__main__":
    main()
