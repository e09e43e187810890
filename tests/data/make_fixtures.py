#!/usr/bin/env python3
"""Writes the reference archives the tests read, each made by another tool.

Usage: make_fixtures.py OUTPUT_DIR

Every fixture is deterministic (fixed contents and times), so the tests may
state exact expectations about it.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

FIXED_TIME = (2020, 2, 29, 12, 34, 56)


def pattern(size, seed=1):
    """The same byte pattern as the tests' patternBytes()."""
    state = seed
    out = bytearray(size)
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 16) & 0xFF
    return bytes(out)


def entry(name, compress=zipfile.ZIP_DEFLATED, comment=b""):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.compress_type = compress
    info.comment = comment
    return info


def write_python(path, entries, comment=b""):
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in entries:
            archive.writestr(info, data)
        archive.comment = comment


FIXTURES = {}


def fixture(name, what):
    def register(make):
        FIXTURES[name] = (what, make)
        return make
    return register


@fixture("five.zip", "Python zipfile: entries e0.txt to e4.txt holding their own names")
def five(path):
    write_python(path, [(entry(f"e{i}.txt"), f"e{i}.txt".encode()) for i in range(5)])


@fixture("sizes.zip", "Python zipfile: deflated and stored entries of 0 to 32768 bytes around the 16 KiB read chunk")
def sizes(path):
    entries = []
    for size in (0, 16383, 16384, 16385, 32768):
        entries.append((entry(f"deflated-{size}.bin"), pattern(size, size + 1)))
        entries.append((entry(f"stored-{size}.bin", zipfile.ZIP_STORED), pattern(size, size + 1)))
    write_python(path, entries)


@fixture("comments.zip", "Python zipfile: comments stored without a zero byte, one holding a zero byte inside")
def comments(path):
    write_python(path, [
        (entry("hello.txt", comment=b"hello"), b"hello entry"),
        (entry("zero.txt", comment=b"ab\0cd"), b"zero entry"),
        (entry("plain.txt"), b"no comment"),
    ], comment=b"hello")


@fixture("archive-zero-comment.zip", "Python zipfile: archive comment 'ab', a zero byte, 'cd'")
def archive_zero_comment(path):
    write_python(path, [(entry("a.txt"), b"a")], comment=b"ab\0cd")


@fixture("commented.zip", "Python zipfile: two entries with comments and an archive comment, for edit orders")
def commented(path):
    write_python(path, [
        (entry("doc.txt", comment=b"original"), b"original content"),
        (entry("other.txt", comment=b"other comment"), b"other content"),
    ], comment=b"archive comment")


@fixture("bad-crc.zip", "Python zipfile, then one data byte of the stored entry flipped: its CRC fails")
def bad_crc(path):
    data = b"0123456789" * 10
    write_python(path, [(entry("good.txt"), b"fine"), (entry("bad.bin", zipfile.ZIP_STORED), data)])
    raw = bytearray(open(path, "rb").read())
    at = raw.rindex(data)
    raw[at + 50] ^= 0xFF
    open(path, "wb").write(raw)


@fixture("infozip-tree.zip", "Info-ZIP zip -r: a tree with folder entries, an empty file and a UTF-8 name")
def infozip_tree(path):
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "tree")
        os.makedirs(os.path.join(root, "sub", "deeper"))
        os.makedirs(os.path.join(root, "empty-folder"))
        files = {
            "readme.txt": b"Top level file.\r\nWith CRLF line ends.\r\n",
            "sub/data.bin": pattern(40000, 7),
            "sub/deeper/empty.txt": b"",
            "sub/caf\u00e9.txt": "caf\u00e9\n".encode(),
        }
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as out:
                out.write(data)
        os.utime(root, (1582979696, 1582979696))
        for current, dirs, names in os.walk(root):
            for name in dirs + names:
                os.utime(os.path.join(current, name), (1582979696, 1582979696))
        subprocess.run(["zip", "-q", "-r", "-X", os.path.abspath(path), "tree"], cwd=work, check=True)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (what, make) in sorted(FIXTURES.items()):
        target = os.path.join(out, name)
        if os.path.exists(target):
            os.remove(target)
        make(target)
        print(f"{name}: {what}")


if __name__ == "__main__":
    main()
