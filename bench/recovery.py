#!/usr/bin/env python3
"""Damaged archives recovered by zipkit, bsdtar, 7-Zip and zip -FF.

Usage: recovery.py ZIPKIT [--tree DIR]

Archives of one tree (Info-ZIP, 7-Zip, Python zipfile, zipkit, Info-ZIP with
zip64 forced) and a jar with data descriptors from Debian's Java packages are
cut at every 5 % of their length and have their central directory zeroed.
Each tool extracts what it can of every damaged copy (zipkit with --recover,
zip -FF by its repaired archive); each file it writes is compared with the
original entry. Prints a Markdown table per archive: files with the
original content, files with other content (and, for zip -FF, entries its
archive lists that unzip does not extract), and the damaged copies where a
tool got fewer right than the best of the others; then the time and memory
of zipkit repair on hostile inputs.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

TOOLS = ("zipkit", "bsdtar", "7-Zip", "zip -FF")
JAR = "/usr/share/java/wagon-http-shaded-3.5.3.jar"  # Debian's libwagon-http-shaded-java


def quiet(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs).returncode


def files_below(root):
    found = {}
    for current, _, names in os.walk(root):
        for name in names:
            path = os.path.join(current, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as source:
                    found[os.path.relpath(path, root)] = source.read()
    return found


def originals(archive):
    with zipfile.ZipFile(archive) as z:
        return {i.filename: z.read(i) for i in z.infolist() if not i.filename.endswith("/")}


def extract(tool, zipkit, damaged, out, work):
    """What tool makes of the damaged archive: files by name, and entries it listed but did not write."""
    os.makedirs(out)
    if tool == "zipkit":
        quiet([zipkit, "extract", "--recover", "-q", damaged, "-d", out])
    elif tool == "bsdtar":
        quiet(["bsdtar", "-xf", damaged, "-C", out])
    elif tool == "7-Zip":
        quiet(["7zz", "x", "-y", "-bd", "-o" + out, damaged])
    else:
        fixed = os.path.join(work, "fixed.zip")
        if os.path.exists(fixed):
            os.remove(fixed)
        quiet(["zip", "-FF", damaged, "--out", fixed], input=b"y\n" * 10, timeout=600)
        return repaired_entries(fixed, out)
    return files_below(out), 0


def repaired_entries(fixed, out):
    """The files unzip extracts from zip -FF's archive, and how many more entries that archive lists."""
    if not os.path.exists(fixed):
        return {}, 0
    quiet(["unzip", "-o", "-qq", fixed, "-d", out])
    listed = subprocess.run(["unzip", "-Z1", fixed], capture_output=True).stdout.decode(errors="replace")
    files = [name for name in listed.splitlines() if name and not name.endswith("/")]
    found = files_below(out)
    return found, max(0, len(files) - len(found))


def zeroed_directory(data):
    data = bytearray(data)
    end = data.rindex(b"PK\x05\x06")
    size, offset = struct.unpack("<II", data[end + 12:end + 20])
    if offset == 0xFFFFFFFF:  # zip64: the locator before the end record points at its own end record
        locator = data.rindex(b"PK\x06\x07", 0, end)
        zip64_end = struct.unpack("<Q", data[locator + 8:locator + 16])[0]
        size, offset = struct.unpack("<QQ", data[zip64_end + 40:zip64_end + 56])
    data[offset:offset + size] = bytes(size)
    return bytes(data)


def damaged_copies(data):
    copies = [(f"cut at {p} %", data[: len(data) * p // 100]) for p in range(5, 100, 5)]
    copies.append(("central directory zeroed", zeroed_directory(data)))
    return copies


def score(found, unreadable, original):
    right = sum(1 for name, content in found.items() if original.get(name) == content)
    return right, len(found) - right + unreadable


def measure(zipkit, archive, work, tools=TOOLS):
    """For each tool: right files and wrong ones summed over the damaged copies, copies behind the best other,
    and the whole result per copy."""
    original = originals(archive)
    with open(archive, "rb") as source:
        data = source.read()
    totals = {tool: [0, 0, 0] for tool in tools}
    rows = []
    for label, damaged in damaged_copies(data):
        path = os.path.join(work, "damaged.zip")
        with open(path, "wb") as out:
            out.write(damaged)
        results = {}
        for tool in tools:
            out = os.path.join(work, "out")
            shutil.rmtree(out, ignore_errors=True)
            found, unreadable = extract(tool, zipkit, path, out, work)
            results[tool] = score(found, unreadable, original)
        for tool in tools:
            best_other = max(results[t][0] for t in tools if t != tool)
            totals[tool][0] += results[tool][0]
            totals[tool][1] += results[tool][1]
            totals[tool][2] += results[tool][0] < best_other
        rows.append((label, results))
    return len(original), totals, rows


def make_archives(zipkit, tree, work):
    parent, name = os.path.split(os.path.abspath(tree))
    made = {}

    def at(file):
        return os.path.join(work, file)

    quiet(["zip", "-q", "-r", "-X", at("infozip.zip"), name], cwd=parent, check=False)
    made["Info-ZIP zip -r"] = at("infozip.zip")
    quiet(["7zz", "a", "-tzip", "-bd", at("7zip.zip"), name], cwd=parent)
    made["7-Zip 7zz a -tzip"] = at("7zip.zip")
    with zipfile.ZipFile(at("python.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for current, dirs, names in os.walk(tree):
            for entry in sorted(dirs) + sorted(names):
                path = os.path.join(current, entry)
                z.write(path, os.path.relpath(path, parent))
    made["Python zipfile"] = at("python.zip")
    quiet([zipkit, "add", "-q", at("zipkit.zip"), name], cwd=parent)
    made["zipkit add"] = at("zipkit.zip")
    quiet(["zip", "-q", "-r", "-X", "-fz", at("zip64.zip"), name], cwd=parent)
    made["Info-ZIP zip -r -fz (zip64)"] = at("zip64.zip")
    if os.path.exists(JAR):
        made["a Debian jar, data descriptors"] = JAR
    return made


def hostile_inputs():
    """64 MiB each: what a scan that went back, or read a header past the next one, would take quadratic time on."""
    size = 64 << 20
    stored_with_descriptor = b"PK\x03\x04\x14\x00\x08\x00\x00\x00" + bytes(16) + b"\x10\x00\x00\x00" + b"name-of-16-bytes"
    long_names = b"PK\x03\x04\x14\x00\x00\x00\x00\x00" + bytes(16) + b"\xff\xff\xff\xff" + b"long"
    signatures = b"PK\x03\x04PK\x01\x02PK\x07\x08"
    return {
        "local headers of stored entries with data descriptors, each claiming the rest": stored_with_descriptor,
        "headers whose name and extra field claim 64 KiB each": long_names,
        "local header, central record and data descriptor signatures": signatures,
    }, size


def measure_hostile(zipkit, work):
    inputs, size = hostile_inputs()
    print("\n### Hostile inputs, 64 MiB each, zipkit repair\n")
    print("| input | seconds | peak memory (KiB) |")
    print("|---|---:|---:|")
    for label, unit in inputs.items():
        path, fixed = os.path.join(work, "hostile.zip"), os.path.join(work, "hostile-fixed.zip")
        with open(path, "wb") as out:
            out.write((unit * (size // len(unit) + 1))[:size])
        if os.path.exists(fixed):
            os.remove(fixed)
        timed = subprocess.run(["/usr/bin/time", "-f", "%e %M", zipkit, "repair", "-q", path, "-o", fixed],
                               capture_output=True)
        seconds, peak = timed.stderr.decode().strip().splitlines()[-1].split()
        print(f"| {label} | {seconds} | {peak} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zipkit")
    parser.add_argument("--tree", default="/usr/include/linux")
    args = parser.parse_args()
    zipkit = os.path.abspath(args.zipkit)
    with tempfile.TemporaryDirectory() as work:
        for label, archive in make_archives(zipkit, args.tree, work).items():
            entries, totals, rows = measure(zipkit, archive, work)
            print(f"\n### {label}: {entries} files, {os.path.getsize(archive)} bytes\n")
            print("| tool | files right, 20 damaged copies | files wrong or unreadable | copies behind the best other |")
            print("|---|---:|---:|---:|")
            for tool in TOOLS:
                right, wrong, behind = totals[tool]
                print(f"| {tool} | {right} | {wrong} | {behind} |")
            half = dict(rows)["cut at 50 %"]
            print("\nCut at 50 %: " + ", ".join(f"{tool} {half[tool][0]} right, {half[tool][1]} wrong"
                                                for tool in TOOLS))
            sys.stdout.flush()
        measure_hostile(zipkit, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
