#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: archives made by Python's zipfile,
Info-ZIP zip and 7-Zip (Deflate64), small enough to mutate quickly.

Usage: make_corpus.py OUTPUT_DIR
"""
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

TIME = (2021, 6, 1, 8, 30, 0)


def info(name, method=zipfile.ZIP_DEFLATED, comment=b""):
    entry = zipfile.ZipInfo(name, TIME)
    entry.compress_type = method
    entry.comment = comment
    return entry


def python_archives(out):
    def write(name, entries, comment=b""):
        with zipfile.ZipFile(os.path.join(out, name), "w") as archive:
            for entry, data in entries:
                archive.writestr(entry, data)
            archive.comment = comment

    text = b"The quick brown fox jumps over the lazy dog.\n" * 20
    write("stored.zip", [(info("a.txt", zipfile.ZIP_STORED), text), (info("b.bin", zipfile.ZIP_STORED), bytes(range(256)))])
    write("deflated.zip", [(info("a.txt"), text), (info("dir/b.txt"), text[:100])])
    write("comments.zip", [(info("a.txt", comment=b"entry"), b"a"), (info("b.txt", comment=b"x\0y"), b"b")],
          comment=b"archive comment")
    write("empty-entries.zip", [(info("empty.txt"), b""), (info("folder/", zipfile.ZIP_STORED), b""),
                                (info("folder/empty", zipfile.ZIP_STORED), b"")])
    write("many.zip", [(info(f"n{i:03}", zipfile.ZIP_STORED), bytes([i % 256])) for i in range(120)])
    write("utf8-names.zip", [(info("caf\u00e9/\u00fcber.txt"), b"utf-8 name")])
    with zipfile.ZipFile(os.path.join(out, "zip64.zip"), "w") as archive:
        with archive.open(info("forced-zip64.txt"), "w", force_zip64=True) as entry:
            entry.write(b"zip64 records for a small entry\n")
    # For the check of local headers: padding between entries and trailing bytes.
    with zipfile.ZipFile(os.path.join(out, "padded.zip"), "w") as archive:
        archive.writestr(info("a.txt", zipfile.ZIP_STORED), text[:50])
        archive.fp.write(bytes(16))
        archive.start_dir = archive.fp.tell()
        archive.writestr(info("b.txt"), text)
    with open(os.path.join(out, "padded.zip"), "ab") as archive:
        archive.write(b"trailing")
    # A name in CP437 with its UTF-8 in a Unicode path field (0x7075), as WinZip writes names.
    stored, utf8 = b"caf\x82.txt", "caf\u00e9.txt".encode()
    field = struct.pack("<BI", 1, zlib.crc32(stored)) + utf8
    named = info(stored.decode("cp437"))
    named.extra = struct.pack("<HH", 0x7075, len(field)) + field
    write("unicode-path.zip", [(named, text[:80])])
    recovery_archives(out, text)


class Unseekable:
    """A stream zipfile cannot seek in, so each entry ends in a data descriptor."""

    def __init__(self, out):
        self.out = out

    def write(self, data):
        return self.out.write(data)

    def flush(self):
        self.out.flush()


def recovery_archives(out, text):
    """What recovery reads: data descriptors, an archive cut short, a central directory zeroed."""
    with open(os.path.join(out, "descriptors.zip"), "wb") as raw:
        with zipfile.ZipFile(Unseekable(raw), "w") as archive:
            for name, method, zip64 in (("d.txt", zipfile.ZIP_DEFLATED, False), ("s.bin", zipfile.ZIP_STORED, False),
                                        ("z.bin", zipfile.ZIP_STORED, True)):
                with archive.open(info(name, method), "w", force_zip64=zip64) as entry:
                    entry.write(text[:200] + b"PK\x07\x08")
    whole = open(os.path.join(out, "descriptors.zip"), "rb").read()
    # Sizes of 0xFFFFFFFF and no zip64 field before the first descriptor, as streaming writers leave them.
    open(os.path.join(out, "descriptors-wide-sizes.zip"), "wb").write(whole[:18] + b"\xff" * 8 + whole[26:])
    open(os.path.join(out, "descriptors-cut.zip"), "wb").write(whole[: len(whole) * 2 // 3])
    deflated = bytearray(open(os.path.join(out, "deflated.zip"), "rb").read())
    directory = deflated.rindex(b"PK\x01\x02", 0, deflated.rindex(b"PK\x01\x02"))
    deflated[directory:-22] = bytes(len(deflated) - 22 - directory)
    open(os.path.join(out, "deflated-zeroed.zip"), "wb").write(bytes(deflated))


def infozip_archives(out):
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "tree", "sub"))
        with open(os.path.join(work, "tree", "sub", "file.txt"), "wb") as f:
            f.write(b"Info-ZIP content\n" * 10)
        # A name with a byte above 0x7f that is not UTF-8.
        with open(os.path.join(os.fsencode(work), b"tree", b"caf\xe9.txt"), "wb") as f:
            f.write(b"latin-1 name")
        run = dict(cwd=work, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["zip", "-q", "-r", "-X", os.path.join(out, "infozip-tree.zip"), "tree"], **run)
        subprocess.run(["zip", "-q", "-0", "-r", "-X", os.path.join(out, "infozip-stored.zip"), "tree"], **run)
        subprocess.run(["zip", "-q", "-z", os.path.join(out, "infozip-comment.zip"), "tree/sub/file.txt"],
                       input=b"an Info-ZIP archive comment\n", cwd=work, check=True, stdout=subprocess.DEVNULL)
        # Written to a pipe: sizes come after the data, in data descriptors.
        with open(os.path.join(out, "infozip-streamed.zip"), "wb") as target:
            subprocess.run(["zip", "-q", "-", "-"], input=b"streamed through a pipe\n" * 5, stdout=target, check=True)
        # A self-extractor's stub before archives whose offsets do not count it, a zip64 one among them.
        subprocess.run(["zip", "-q", "-fz", "-r", "-X", os.path.join(work, "zip64.zip"), "tree"], **run)
        stub = b"#!/bin/sh\nexec unzip \"$0\"\n"
        for plain in ("infozip-tree.zip", "zip64.zip"):
            source = os.path.join(out, plain) if plain != "zip64.zip" else os.path.join(work, plain)
            with open(source, "rb") as archive, open(os.path.join(out, "stub-" + plain), "wb") as target:
                target.write(stub + archive.read())


def sevenzip_archives(out):
    with tempfile.TemporaryDirectory() as work:
        # Repeats 40000 bytes back, beyond deflate's window, and a long run.
        block = bytes((i * 7919) % 251 for i in range(1500))
        with open(os.path.join(work, "far.bin"), "wb") as f:
            f.write(block + bytes(range(256)) * 150 + block + b"r" * 3000)
        subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", "-bd", os.path.join(out, "7zip-deflate64.zip"),
                        "far.bin"], cwd=work, check=True, stdout=subprocess.DEVNULL)


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    python_archives(out)
    infozip_archives(out)
    sevenzip_archives(out)
    print(f"{len(os.listdir(out))} seed archives in {out}")


if __name__ == "__main__":
    main()
