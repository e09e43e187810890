#!/usr/bin/env python3
"""Writes the benchmark corpora, deterministic and never committed.

Usage: make_corpus.py OUTPUT_DIR [--small]

  many.zip         20,000 entries of 1-8 KiB text-like data, deflated
  big-deflated.zip one 256 MiB entry of text-like data, deflated
  big-stored.zip   the same entry, stored
  csv.zip          one 60 MiB entry of CSV-like rows, deflated
  past-pow2.zip    one stored entry of 128 MiB + 16 KiB (just past a power of two)
  tiny.zip         200,000 tiny stored entries
  hundred-thousand.zip 100,000 tiny stored entries in 100 folders, for appends
  usr-include.zip  /usr/include, zipped by Info-ZIP zip -r
  files/           20,000 files of 1-8 KiB text-like data, for adding

--small divides every count and size by 100 (a smoke run). Existing outputs
are kept, so a second run costs nothing.
"""
import os
import random
import subprocess
import sys
import zipfile

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at which but have an "
         "they you were her she there been one all we their has would when if so no will what can more out up who "
         "archive entry deflate buffer central directory header comment index stream chunk offset record").split()
TIME = (2024, 1, 1, 0, 0, 0)


def text(rng, size):
    out = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + ".\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def big_text(size):
    """size bytes: a 4 MiB block of text repeated, each copy numbered, so the
    stream never repeats within deflate's window."""
    rng = random.Random(7)
    block = text(rng, 4 << 20)
    parts = []
    done = 0
    n = 0
    while done < size:
        piece = (b"block %08d\n" % n) + block
        parts.append(piece[: size - done])
        done += len(parts[-1])
        n += 1
    return b"".join(parts)


def csv_rows(size):
    """size bytes of comma-separated rows: an id, a date, a word, an amount."""
    rng = random.Random(11)
    rows = [b"id,date,name,amount\n"]
    length = len(rows[0])
    n = 0
    while length < size:
        row = b"%d,2024-%02d-%02d,%s,%d.%02d\n" % (n, rng.randint(1, 12), rng.randint(1, 28),
                                                   rng.choice(WORDS).encode(), rng.randint(0, 99999), rng.randint(0, 99))
        rows.append(row)
        length += len(row)
        n += 1
    return b"".join(rows)[:size]


def info(name, method):
    entry = zipfile.ZipInfo(name, TIME)
    entry.compress_type = method
    return entry


def make(path, build):
    if os.path.exists(path):
        return
    build(path + ".part")
    os.replace(path + ".part", path)
    print(f"{os.path.basename(path)}: {os.path.getsize(path)} bytes")


def main():
    out = os.path.abspath(sys.argv[1])
    scale = 100 if "--small" in sys.argv[2:] else 1
    os.makedirs(out, exist_ok=True)

    def many(path):
        rng = random.Random(1)
        with zipfile.ZipFile(path, "w", compresslevel=6) as z:
            for i in range(20000 // scale):
                z.writestr(info(f"dir{i // 1000:02}/entry{i:05}.txt", zipfile.ZIP_DEFLATED), text(rng, rng.randint(1024, 8192)))

    def big(method):
        def build(path):
            with zipfile.ZipFile(path, "w", compresslevel=6, allowZip64=True) as z:
                z.writestr(info("big.txt", method), big_text((256 << 20) // scale))
        return build

    def csv(path):
        with zipfile.ZipFile(path, "w", compresslevel=6) as z:
            z.writestr(info("rows.csv", zipfile.ZIP_DEFLATED), csv_rows((60 << 20) // scale))

    def past_pow2(path):
        with zipfile.ZipFile(path, "w", allowZip64=True) as z:
            z.writestr(info("past.bin", zipfile.ZIP_STORED), big_text(((128 << 20) + (16 << 10)) // scale))

    def tiny(path):
        with zipfile.ZipFile(path, "w") as z:
            for i in range(200000 // scale):
                z.writestr(info(f"t/{i:06}", zipfile.ZIP_STORED), b"%d" % i)

    def hundred_thousand(path):
        with zipfile.ZipFile(path, "w") as z:
            for i in range(100000 // scale):
                z.writestr(info(f"d{i // 1000:02}/e{i:05}.txt", zipfile.ZIP_STORED), b"%d" % i)

    def usr_include(path):
        subprocess.run(["zip", "-q", "-r", "-X", path, "include"], cwd="/usr", check=True)

    make(os.path.join(out, "many.zip"), many)
    make(os.path.join(out, "big-deflated.zip"), big(zipfile.ZIP_DEFLATED))
    make(os.path.join(out, "big-stored.zip"), big(zipfile.ZIP_STORED))
    make(os.path.join(out, "csv.zip"), csv)
    make(os.path.join(out, "past-pow2.zip"), past_pow2)
    make(os.path.join(out, "tiny.zip"), tiny)
    make(os.path.join(out, "hundred-thousand.zip"), hundred_thousand)
    if scale == 1:
        make(os.path.join(out, "usr-include.zip"), usr_include)

    files = os.path.join(out, "files")
    if not os.path.isdir(files):
        rng = random.Random(3)
        os.makedirs(files + ".part", exist_ok=True)
        for i in range(20000 // scale):
            with open(os.path.join(files + ".part", f"f{i:05}.txt"), "wb") as f:
                f.write(text(rng, rng.randint(1024, 8192)))
        os.replace(files + ".part", files)


if __name__ == "__main__":
    main()
