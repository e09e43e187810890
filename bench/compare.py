#!/usr/bin/env python3
"""Times whole processes: the zipkit tool against Info-ZIP zip and unzip,
libarchive's bsdtar and Python's zipfile, on the benchmark corpora.

Usage: compare.py CORPUS_DIR ZIPKIT_TOOL [RUNS] > table.md

Besides the corpora, /usr/include is added to a new archive by zipkit (on
every core and on one), zip -r -6 and, when installed, 7-Zip; the sizes of
the archives written follow the table.

Each command runs RUNS times (default 5); the table gives the median wall
time, the ratio to zipkit, the throughput in MiB/s of uncompressed data, and
the peak resident memory as /usr/bin/time reports it. A data file for the chart goes beside the corpus (compare.dat).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

PY = sys.executable


def measure(command, runs, cwd=None, before=None):
    """Median wall time, and the peak resident memory that /usr/bin/time
    reports for the command (in MiB)."""
    times, peaks = [], []
    for _ in range(runs):
        if before:
            before()
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", *command], cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            raise SystemExit(f"failed ({result.returncode}): {' '.join(command)}: {result.stderr.decode()}")
        times.append(elapsed)
        peaks.append(int(result.stderr.decode().split()[-1]) / 1024)
    return statistics.median(times), max(peaks)


def uncompressed(path):
    with zipfile.ZipFile(path) as z:
        return sum(i.file_size for i in z.infolist())


def main():
    corpus, tool = sys.argv[1], os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp(prefix="zipkit-compare-")
    out = os.path.join(work, "out")

    def clean():
        shutil.rmtree(out, ignore_errors=True)
        for name in os.listdir(work):
            if name.endswith(".zip"):
                os.remove(os.path.join(work, name))

    rows = []
    chart = []
    families = ["zipkit", "Info-ZIP", "bsdtar", "Python", "7-Zip"]

    def family(label):
        for name, prefix in (("zipkit", "zipkit"), ("Info-ZIP", "unzip"), ("Info-ZIP", "zip -q -r"),
                             ("bsdtar", "bsdtar"), ("Python", "python"), ("7-Zip", "7z")):
            if label.startswith(prefix) and label not in ("zip -q -r -9", "zipkit add --threads 1"):
                return name
        return None

    archive_sizes = []

    def workload(title, size, commands, written=None):
        results = []
        for label, cmd in commands:
            results.append((label, *measure(cmd, runs, cwd=work, before=clean)))
            if written and os.path.exists(written):
                archive_sizes.append((title, label, os.path.getsize(written)))
        base = results[0][1]
        speeds = {}
        for label, seconds, peak in results:
            speed = size / seconds / (1 << 20)
            rows.append((title, label, seconds, seconds / base, speed, peak))
            if family(label):
                speeds[family(label)] = speed
        chart.append((title, [speeds.get(f) for f in families]))

    for name in ["many.zip", "usr-include.zip", "big-deflated.zip", "big-stored.zip", "past-pow2.zip"]:
        path = os.path.join(corpus, name)
        if not os.path.exists(path):
            continue
        size = uncompressed(path)
        workload(f"test {name}", size, [
            ("zipkit test", [tool, "test", path]),
            ("unzip -tq", ["unzip", "-tq", path]),
            ("python testzip", [PY, "-c", "import sys,zipfile; zipfile.ZipFile(sys.argv[1]).testzip()", path]),
            ("bsdtar -xOf", ["sh", "-c", 'bsdtar -xOf "$0" > /dev/null', path]),
        ])
        if name.startswith("big") or name.startswith("past"):
            entry = zipfile.ZipFile(path).namelist()[0]
            workload(f"cat {name}", size, [
                ("zipkit cat", ["sh", "-c", '"$0" cat "$1" "$2" > /dev/null', tool, path, entry]),
                ("unzip -p", ["sh", "-c", 'unzip -p "$0" "$1" > /dev/null', path, entry]),
                ("bsdtar -xOf", ["sh", "-c", 'bsdtar -xOf "$0" "$1" > /dev/null', path, entry]),
                ("python read", [PY, "-c", "import sys,zipfile; zipfile.ZipFile(sys.argv[1]).read(sys.argv[2])", path, entry]),
            ])
        else:
            workload(f"extract {name}", size, [
                ("zipkit extract", [tool, "extract", path, "-d", out]),
                ("unzip -q", ["unzip", "-q", path, "-d", out]),
                ("bsdtar -xf", ["sh", "-c", 'mkdir -p "$1" && bsdtar -xf "$0" -C "$1"', path, out]),
                ("python extractall", [PY, "-c", "import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])", path, out]),
            ])
    files = os.path.join(corpus, "files")
    if os.path.isdir(files):
        size = sum(os.path.getsize(os.path.join(files, f)) for f in os.listdir(files))
        workload("add 20,000 files", size, [
            ("zipkit add", [tool, "add", os.path.join(work, "a.zip"), files]),
            ("zip -q -r", ["zip", "-q", "-r", os.path.join(work, "a.zip"), files]),
            ("zip -q -r -9", ["zip", "-q", "-r", "-9", os.path.join(work, "a.zip"), files]),
            ("python zipfile -6", [PY, "-c", "import os,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=6)\n"
                                            "[z.write(os.path.join(sys.argv[2],f),f) for f in sorted(os.listdir(sys.argv[2]))]\nz.close()",
                                   os.path.join(work, "a.zip"), files]),
        ])
    include = "/usr/include"
    if os.path.isdir(include):
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(include) for f in fs
                   if os.path.isfile(os.path.join(d, f)))
        target = os.path.join(work, "a.zip")
        commands = [
            ("zipkit add", [tool, "add", target, include]),
            ("zipkit add --threads 1", [tool, "add", "--threads", "1", target, include]),
            ("zip -q -r -6", ["zip", "-q", "-r", "-6", target, include]),
        ]
        # Debian's 7zip package names its program 7zz.
        seven = shutil.which("7z") or shutil.which("7zz")
        if seven:
            commands.append(("7z a -tzip -mx5", [seven, "a", "-tzip", "-mx5", "-bso0", "-bsp0", target, include]))
        workload("add /usr/include", size, commands, written=target)
    # One entry through a pipe, never held whole: zip -, 7-Zip's -si.
    piped = os.path.join(corpus, "big-stored.zip")
    if os.path.exists(piped):
        target = os.path.join(work, "a.zip")
        commands = [
            ("zipkit add - --as", ["sh", "-c", 'cat "$2" | "$0" add "$1" - --as big', tool, target, piped]),
            ("zipkit add - --as --threads 1",
             ["sh", "-c", 'cat "$2" | "$0" add --threads 1 "$1" - --as big', tool, target, piped]),
            ("zip -q -6 -", ["sh", "-c", 'cat "$1" | zip -q -6 "$0" -', target, piped]),
        ]
        seven = shutil.which("7z") or shutil.which("7zz")
        if seven:
            commands.append(("7z a -tzip -mx5 -si", ["sh", "-c", 'cat "$2" | "$0" a -tzip -mx5 -bso0 -bsp0 -sibig "$1"',
                                                    seven, target, piped]))
        workload("add from standard input", os.path.getsize(piped), commands, written=target)
    shutil.rmtree(work, ignore_errors=True)

    print("| workload | tool | median s | × zipkit | MiB/s | peak MiB |")
    print("|---|---|---:|---:|---:|---:|")
    for title, label, seconds, ratio, speed, peak in rows:
        print(f"| {title} | {label} | {seconds:.3f} | {ratio:.2f} | {speed:.0f} | {peak:.0f} |")
    if archive_sizes:
        print()
        print("| workload | tool | archive MB |")
        print("|---|---|---:|")
        for title, label, written in archive_sizes:
            print(f"| {title} | {label} | {written / 1e6:.1f} |")
    with open(os.path.join(corpus, "compare.dat"), "w") as dat:
        dat.write('"workload" ' + " ".join(f'"{f}"' for f in families) + "\n")
        for title, speeds in chart:
            dat.write(f'"{title}" ' + " ".join("?" if v is None else f"{v:.1f}" for v in speeds) + "\n")


if __name__ == "__main__":
    main()
