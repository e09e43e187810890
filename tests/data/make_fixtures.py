#!/usr/bin/env python3
"""Writes the reference archives the tests read, each made by another tool.

Usage: make_fixtures.py OUTPUT_DIR

Every fixture is deterministic (fixed contents and times), so the tests may
state exact expectations about it.
"""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib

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


# The wrong password the tests try on traditionally encrypted fixtures.
WRONG_PASSWORD = b"wrong"


def _crc32_step(crc, byte):
    return zlib.crc32(bytes([byte]), crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


def _check_byte_passes(header, password, crc, dos_time):
    """Whether traditional encryption's 12-byte header, decrypted with password, ends in a byte libzip accepts: the
    CRC-32's high byte or the MS-DOS time's, either."""
    keys = [0x12345678, 0x23456789, 0x34567890]

    def update(byte):
        keys[0] = _crc32_step(keys[0], byte)
        keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = _crc32_step(keys[2], (keys[1] >> 24) & 0xFF)

    for byte in password:
        update(byte)
    last = 0
    for byte in header:
        temp = (keys[2] | 2) & 0xFFFF
        last = byte ^ (((temp * (temp ^ 1)) >> 8) & 0xFF)
        update(last)
    return last in ((crc >> 24) & 0xFF, (dos_time >> 8) & 0xFF)


def passes_check_byte(path, name, password):
    """Whether password gets past the check byte of the traditionally encrypted entry name: one wrong password in
    256 does, as the header is drawn at random, and then fails later as damaged data."""
    with open(path, "rb") as raw, zipfile.ZipFile(path) as archive:
        info = archive.getinfo(name)
        raw.seek(info.header_offset)
        local = raw.read(30)
        raw.seek(info.header_offset + 30 + int.from_bytes(local[26:28], "little")
                 + int.from_bytes(local[28:30], "little"))
        return _check_byte_passes(raw.read(12), password, info.CRC, int.from_bytes(local[10:12], "little"))


def refuses_wrong_password(path):
    """Whether WRONG_PASSWORD fails every traditionally encrypted entry's check byte."""
    with zipfile.ZipFile(path) as archive:
        encrypted = [info.filename for info in archive.infolist() if info.flag_bits & 1]
    return not any(passes_check_byte(path, name, WRONG_PASSWORD) for name in encrypted)


def written_until_wrong_password_refused(write, path):
    """Writes path with write() again until WRONG_PASSWORD is refused at once, so tests of it are not flaky."""
    for _ in range(64):
        if os.path.exists(path):
            os.remove(path)
        write()
        if refuses_wrong_password(path):
            return
    raise RuntimeError(f"{path}: every header drawn let the wrong password through")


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


FIXED_EPOCH = 1582979696  # FIXED_TIME as seconds, in UTC


def make_unix_tree(root, lookalike_names=True):
    """A folder with the modes, links and names the interop tests expect.

    With lookalike_names it holds both caf\u00e9.txt in UTF-8 and caf\x82.txt,
    which libzip's CP437 guess reads alike, so libzip cannot add both.
    """
    files = {
        "bin/run.sh": (b"#!/bin/sh\necho run\n", 0o755),
        "notes.txt": (b"notes\n", 0o644),
        "private.txt": (b"private\n", 0o600),
        "readonly.txt": (b"read only\n", 0o444),
    }
    if lookalike_names:
        files["caf\u00e9.txt"] = (b"utf-8 name\n", 0o644)
    for folder, mode in (("", 0o755), ("bin", 0o755), ("closed", 0o750), ("closed/inner", 0o700)):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for name, (data, mode) in files.items():
        with open(os.path.join(root, name), "wb") as out:
            out.write(data)
        os.chmod(os.path.join(root, name), mode)
    with open(os.path.join(os.fsencode(root), b"caf\x82.txt"), "wb") as out:
        out.write(b"cp437 name\n")
    os.symlink("notes.txt", os.path.join(root, "link-to-notes"))
    os.symlink("../notes.txt", os.path.join(root, "bin", "link-up"))
    os.symlink("bin", os.path.join(root, "link-to-bin"))
    for folder, mode in (("closed/inner", 0o700), ("closed", 0o750), ("bin", 0o755)):
        os.chmod(os.path.join(root, folder), mode)
    for current, dirs, names in os.walk(os.fsencode(root)):
        for name in dirs + names:
            os.utime(os.path.join(current, name), (FIXED_EPOCH, FIXED_EPOCH), follow_symlinks=False)
    os.utime(root, (FIXED_EPOCH, FIXED_EPOCH))


def archive_tree(path, command):
    with tempfile.TemporaryDirectory() as work:
        make_unix_tree(os.path.join(work, "tree"))
        subprocess.run(command + [os.path.abspath(path), "tree"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, TZ="UTC"))


@fixture("infozip-unix.zip", "Info-ZIP zip -r -y: Unix modes, folders, symbolic links, a UTF-8 and a CP437 name")
def infozip_unix(path):
    archive_tree(path, ["zip", "-q", "-r", "-y"])


@fixture("7zip-unix.zip", "7-Zip 7zz a -snl: Unix modes, folders, symbolic links, a UTF-8 name flagged, a CP437 one raw")
def sevenzip_unix(path):
    archive_tree(path, [shutil.which("7zz") or "7z", "a", "-tzip", "-snl", "-bd"])


class RawNameInfo(zipfile.ZipInfo):
    """An entry whose name bytes go into the archive exactly as given; zipfile would encode the name itself."""
    __slots__ = ("raw_name", "raw_flag_bits")

    def _encodeFilenameFlags(self):
        return self.raw_name, self.raw_flag_bits


def raw_entry(raw_name, flag_bits=0, extra=b"", system=3, attributes=0o644 << 16):
    info = RawNameInfo(raw_name.decode("utf-8", "replace"), FIXED_TIME)
    info.raw_name, info.raw_flag_bits = raw_name, flag_bits
    info.create_system = system
    info.external_attr = attributes
    info.extra = extra
    return info


def unicode_path_field(raw_name, utf8_name):
    """Info-ZIP's Unicode path extra field (0x7075): the UTF-8 name of a name stored in another encoding."""
    import struct
    import zlib
    body = struct.pack("<BI", 1, zlib.crc32(raw_name)) + utf8_name
    return struct.pack("<HH", 0x7075, len(body)) + body


@fixture("names.zip", "Python zipfile, names written as raw bytes: UTF-8 with and without the flag, CP437, the 0x7075 field")
def names(path):
    write_python(path, [
        (raw_entry("flagged-caf\u00e9.txt".encode(), 0x800), b"utf-8, flagged"),
        (raw_entry("unflagged-caf\u00e9.txt".encode()), b"utf-8, no flag"),
        (raw_entry(b"cp437-caf\x82.txt"), b"cp437"),
        (raw_entry(b"field-caf\x82.txt", extra=unicode_path_field(b"field-caf\x82.txt", "field-caf\u00e9.txt".encode())),
         b"cp437 with a unicode path field"),
    ])


@fixture("msdos-attributes.zip", "Python zipfile as an MS-DOS writer: a folder marked only by its attribute, a read-only file")
def msdos_attributes(path):
    write_python(path, [
        (raw_entry(b"dosdir", system=0, attributes=0x10), b""),
        (raw_entry(b"dosdir/inner.txt", system=0, attributes=0x20), b"inside"),
        (raw_entry(b"readonly.txt", system=0, attributes=0x21), b"read only"),
        (raw_entry(b"ntfs-folder/", system=11, attributes=0x10), b""),
    ])


@fixture("bad-deflate.zip", "Python zipfile, then the first byte of the deflated data made an invalid block type")
def bad_deflate(path):
    write_python(path, [(entry("broken.txt"), b"compressible text " * 200)])
    raw = bytearray(open(path, "rb").read())
    # The local header is 30 bytes and the name's; the data follows at once.
    raw[30 + len("broken.txt")] = 0xFF
    open(path, "wb").write(raw)


@fixture("encrypted.zip", "Info-ZIP zip -P: one entry under traditional PKWARE encryption")
def encrypted(path):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "secret.txt"), "wb") as out:
            out.write(b"secret\n")
        written_until_wrong_password_refused(
            lambda: subprocess.run(["zip", "-q", "-X", "-P", "password", os.path.abspath(path), "secret.txt"],
                                   cwd=work, check=True), path)


@fixture("encrypted-stored.zip", "Info-ZIP zip -0 -P: two stored entries under traditional PKWARE encryption")
def encrypted_stored(path):
    with tempfile.TemporaryDirectory() as work:
        for name, data in {"secret.txt": b"stored secret\n" * 20, "noise.bin": pattern(3000, 7)}.items():
            with open(os.path.join(work, name), "wb") as out:
                out.write(data)
        written_until_wrong_password_refused(
            lambda: subprocess.run(["zip", "-q", "-X", "-0", "-P", "password", os.path.abspath(path), "secret.txt",
                                    "noise.bin"], cwd=work, check=True), path)


@fixture("7zip-aes-stored.zip", "7-Zip 7zz a -mx=0 -mem=AES256 -p's3cret pass': two stored entries under AES-256")
def sevenzip_aes_stored(path):
    with tempfile.TemporaryDirectory() as work:
        for name, data in {"secret.txt": b"stored secret\n" * 20, "noise.bin": pattern(3000, 7)}.items():
            with open(os.path.join(work, name), "wb") as out:
                out.write(data)
            os.utime(os.path.join(work, name), (FIXED_EPOCH, FIXED_EPOCH))
        subprocess.run([shutil.which("7zz") or "7z", "a", "-tzip", "-mx=0", "-mem=AES256", "-ps3cret pass", "-bd",
                        os.path.abspath(path), "secret.txt", "noise.bin"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL)


@fixture("empty.zip", "Python zipfile: no entries and no comment, the 22 bytes of an end record alone")
def empty(path):
    write_python(path, [])


@fixture("infozip-times.zip", "Info-ZIP zip: old.txt of 2020-02-29 with its Unix time and owner in extra fields")
def infozip_times(path):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "old.txt"), "wb") as out:
            out.write(b"old content\n")
        os.utime(os.path.join(work, "old.txt"), (1582979696, 1582979696))
        subprocess.run(["zip", "-q", os.path.abspath(path), "old.txt"], cwd=work, check=True)


# Seconds since 1970 (UTC) of each file's time: before 1970, within the
# signed 32 bits of the extended timestamp, and past 2038, where Info-ZIP
# reads its 32 bits as unsigned because the MS-DOS date says so.
FAR_TIMES = {"1960.txt": -315619200, "2030.txt": 1893456000, "2038.txt": 2147483648,
             "2040.txt": 2222121600, "2100.txt": 4133937601}


@fixture("infozip-far-times.zip", "Info-ZIP zip: files of 1960, 2030, 2038 (just past 2^31 s), 2040 and 2100")
def infozip_far_times(path):
    with tempfile.TemporaryDirectory() as work:
        for name, seconds in FAR_TIMES.items():
            with open(os.path.join(work, name), "wb") as out:
                out.write(name.encode())
            os.utime(os.path.join(work, name), (seconds, seconds))
        subprocess.run(["zip", "-q", os.path.abspath(path), *FAR_TIMES], cwd=work, check=True)


@fixture("utf8-control-name.zip", "Python zipfile: a name flagged UTF-8 that holds a control byte, 'caf\u00e9\\x01.txt'")
def utf8_control_name(path):
    write_python(path, [(entry("caf\u00e9\x01.txt"), b"control")])

def declare_size(path, size):
    """Makes the first entry's local header and central record declare size uncompressed bytes."""
    with open(path, "rb") as original:
        raw = bytearray(original.read())
    for signature, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        start = raw.index(signature)
        raw[start + at:start + at + 4] = size.to_bytes(4, "little")
    with open(path, "wb") as out:
        out.write(raw)


@fixture("overlong-deflated.zip", "Python zipfile, then patched: 'bomb.txt' declares 1000 bytes and inflates to 256 MiB")
def overlong_deflated(path):
    with zipfile.ZipFile(path, "w") as archive, archive.open(entry("bomb.txt"), "w") as content:
        zeros = bytes(1 << 20)
        for _ in range(256):
            content.write(zeros)
    declare_size(path, 1000)


@fixture("overlong-stored.zip", "Python zipfile, then patched: stored 'bomb.txt' declares 1000 of its 65536 bytes")
def overlong_stored(path):
    write_python(path, [(entry("bomb.txt", zipfile.ZIP_STORED), pattern(65536))])
    declare_size(path, 1000)


@fixture("overlap-bomb.zip", "Python zipfile, then patched: stored 'a.txt' holds 'b.txt', whose record points inside it")
def overlap_bomb(path):
    inner = io.BytesIO()
    write_python(inner, [(entry("b.txt", zipfile.ZIP_STORED), b"bravo")])
    held = inner.getvalue()[:30 + len("b.txt") + len("bravo")]
    write_python(path, [(entry("a.txt", zipfile.ZIP_STORED), held), (entry("b.txt", zipfile.ZIP_STORED), b"bravo")])
    with open(path, "rb") as original:
        raw = bytearray(original.read())
    record = central_record(raw, 1)
    raw[record + 42:record + 46] = (30 + len("a.txt")).to_bytes(4, "little")
    with open(path, "wb") as out:
        out.write(raw)


def write_inconsistent(path, patch):
    """Two stored entries written by Python's zipfile, then patch(bytes) makes a local header disagree."""
    first = entry("a.txt", zipfile.ZIP_STORED)
    first.extra = b"\x99\x99\x04\x00abcd"
    write_python(path, [(first, b"alpha"), (entry("b.txt", zipfile.ZIP_STORED), b"bravo")])
    with open(path, "rb") as original:
        raw = bytearray(original.read())
    patch(raw)
    with open(path, "wb") as out:
        out.write(raw)


def central_record(raw, number):
    at = -1
    for _ in range(number + 1):
        at = raw.index(b"PK\x01\x02", at + 1)
    return at


def add_to(raw, at, size, amount):
    value = int.from_bytes(raw[at:at + size], "little") + amount
    raw[at:at + size] = value.to_bytes(size, "little")


# What each archive's first local header (at offset 0) says that its central
# directory record does not; libzip's consistency check refuses every one.
INCONSISTENT = {
    "signature": ("the local header's signature is broken", lambda raw: raw.__setitem__(3, 0x05)),
    "version": ("the local header needs a later zip version", lambda raw: raw.__setitem__(4, 63)),
    "method": ("the local header says deflated, the central directory stored", lambda raw: raw.__setitem__(8, 8)),
    "time": ("the local header has another modification time", lambda raw: add_to(raw, 10, 2, 1)),
    "crc": ("the local header has another CRC", lambda raw: add_to(raw, 14, 4, 1)),
    "compressed-size": ("the local header has another compressed size", lambda raw: add_to(raw, 18, 4, 1)),
    "size": ("the local header has another uncompressed size", lambda raw: add_to(raw, 22, 4, 1)),
    "name": ("the local header has another name", lambda raw: raw.__setitem__(30, ord("x"))),
    "zip64-field": ("the local header's sizes are 0xFFFFFFFF, without a data descriptor or a zip64 field",
                    lambda raw: raw.__setitem__(slice(18, 26), b"\xff" * 8)),
    "extra-field": ("the local header's extra field runs past its end", lambda raw: add_to(raw, 37, 2, 5)),
    "overlapping": ("both central records point at the first entry's data",
                    lambda raw: raw.__setitem__(slice(central_record(raw, 1) + 42, central_record(raw, 1) + 46),
                                                bytes(4))),
}


for _kind, (_what, _patch) in INCONSISTENT.items():
    FIXTURES[f"inconsistent-{_kind}.zip"] = (
        "Python zipfile, then patched: " + _what,
        lambda path, patch=_patch: write_inconsistent(path, patch))

# Deflate64's own codes: a copy 60000 bytes back (beyond deflate's 32 KiB
# window), runs long enough for length code 285's 16 extra bits, and repeats
# within the old window; the tests make the same bytes with patternBytes.
DEFLATE64_ENTRIES = {
    "far.bin": pattern(40000, 3) + pattern(20000, 4) + pattern(40000, 3),
    "runs.bin": b"x" * 200000 + pattern(1000, 5),
    "repeats.bin": pattern(3000, 6) * 30,
}


def write_deflate64(path, extra_options=()):
    with tempfile.TemporaryDirectory() as work:
        for name, data in DEFLATE64_ENTRIES.items():
            with open(os.path.join(work, name), "wb") as out:
                out.write(data)
            os.utime(os.path.join(work, name), (FIXED_EPOCH, FIXED_EPOCH))
        subprocess.run([shutil.which("7zz") or "7z", "a", "-tzip", "-mm=Deflate64", "-bd", *extra_options,
                        os.path.abspath(path), *sorted(DEFLATE64_ENTRIES)],
                       cwd=work, check=True, stdout=subprocess.DEVNULL)


@fixture("deflate64.zip", "7-Zip 7zz a -mm=Deflate64: far.bin, repeats.bin and runs.bin, method 9")
def deflate64(path):
    write_deflate64(path)


@fixture("deflate64-zipcrypto.zip", "7-Zip 7zz a -mm=Deflate64 -mem=ZipCrypto -p's3cret pass': the same entries encrypted")
def deflate64_zipcrypto(path):
    written_until_wrong_password_refused(lambda: write_deflate64(path, ["-mem=ZipCrypto", "-ps3cret pass"]), path)


@fixture("deflate64-aes.zip", "7-Zip 7zz a -mm=Deflate64 -mem=AES256 -p's3cret pass': the same entries, AE-2 (CRC field 0)")
def deflate64_aes(path):
    write_deflate64(path, ["-mem=AES256", "-ps3cret pass"])


def first_entry_data(raw):
    """Where the first entry's compressed bytes start, and how many there are."""
    name_length = int.from_bytes(raw[26:28], "little")
    extra_length = int.from_bytes(raw[28:30], "little")
    return 30 + name_length + extra_length, int.from_bytes(raw[18:22], "little")


def patch_deflate64(path, patch):
    write_deflate64(path)
    raw = bytearray(open(path, "rb").read())
    patch(raw)
    open(path, "wb").write(raw)


def truncate_first_entry(raw):
    """Cuts far.bin's stream to half; its sizes, the later offsets and the end record follow."""
    start, size = first_entry_data(raw)
    cut = size // 2
    del raw[start + cut:start + size]
    for at in (18, central_record(raw, 0) + 20):
        raw[at:at + 4] = cut.to_bytes(4, "little")
    for number in (1, 2):
        add_to(raw, central_record(raw, number) + 42, 4, -(size - cut))
    end = raw.rindex(b"PK\x05\x06")
    add_to(raw, end + 16, 4, -(size - cut))


# far.bin, the first entry, made wrong in four ways.
DEFLATE64_FAULTS = {
    "damaged": ("its first block has the invalid type 3",
                lambda raw: raw.__setitem__(first_entry_data(raw)[0], 0xFF)),
    "truncated": ("its stream cut to half", truncate_first_entry),
    "crc": ("its CRC-32 one more in both headers",
            lambda raw: [add_to(raw, at, 4, 1) for at in (14, central_record(raw, 0) + 16)]),
    "size": ("its size one less in both headers",
             lambda raw: [add_to(raw, at, 4, -1) for at in (22, central_record(raw, 0) + 24)]),
}

for _kind, (_what, _patch) in DEFLATE64_FAULTS.items():
    FIXTURES[f"deflate64-{_kind}.zip"] = (
        "7-Zip 7zz a -mm=Deflate64, then patched: far.bin with " + _what,
        lambda path, patch=_patch: patch_deflate64(path, patch))
class _Unseekable:
    """A stream that cannot seek, so zipfile ends each entry with a data descriptor."""

    def __init__(self, out):
        self.out = out

    def write(self, data):
        return self.out.write(data)

    def flush(self):
        self.out.flush()


# Contents for the data descriptor fixtures: stored data that holds a
# descriptor's signature and a local header's, as a stored archive would.
DESCRIPTOR_CONTENTS = [
    ("deflated.txt", zipfile.ZIP_DEFLATED, False, b"deflated with a descriptor\n" * 40),
    ("stored.bin", zipfile.ZIP_STORED, False, b"PK\x07\x08" + pattern(3000, 3) + b"PK\x03\x04PK\x07\x08"),
    ("empty.txt", zipfile.ZIP_STORED, False, b""),
    ("zip64-deflated.txt", zipfile.ZIP_DEFLATED, True, b"zip64 sizes in the descriptor\n" * 40),
    ("zip64-stored.bin", zipfile.ZIP_STORED, True, pattern(5000, 4)),
]


@fixture("streamed-descriptors.zip",
         "Python zipfile to an unseekable stream: stored, deflated and zip64 entries ending in signed data descriptors")
def streamed_descriptors(path):
    with open(path, "wb") as raw:
        with zipfile.ZipFile(_Unseekable(raw), "w") as archive:
            for name, method, zip64, data in DESCRIPTOR_CONTENTS:
                info = entry(name, method)
                with archive.open(info, "w", force_zip64=zip64) as out:
                    out.write(data)


# Stored content that holds a data descriptor of its own first bytes, as a
# file may hold any bytes; the real descriptor follows the whole content.
FAKE_DESCRIPTOR_PREFIX = b"the first bytes of the content\n" * 10


def write_fake_descriptor(path, after_fake):
    import struct
    import zlib
    prefix = FAKE_DESCRIPTOR_PREFIX
    tricky = (prefix + b"PK\x07\x08" + struct.pack("<III", zlib.crc32(prefix), len(prefix), len(prefix)) + after_fake +
              b"the rest of the content, which the look-alike would cut off\n" * 10)
    with open(path, "wb") as raw:
        with zipfile.ZipFile(_Unseekable(raw), "w") as archive:
            for name, data in (("first.txt", b"the first entry\n" * 5), ("tricky.bin", tricky),
                               ("last.txt", b"the last entry\n" * 4)):
                with archive.open(entry(name, zipfile.ZIP_STORED), "w") as out:
                    out.write(data)


@fixture("fake-descriptor.zip",
         "Python zipfile to an unseekable stream, stored: tricky.bin holds a descriptor of its first 320 bytes")
def fake_descriptor(path):
    write_fake_descriptor(path, b"")


@fixture("fake-descriptor-before-a-signature.zip",
         "As fake-descriptor.zip, with a local header's signature right after the look-alike descriptor")
def fake_descriptor_before_a_signature(path):
    write_fake_descriptor(path, b"PK\x03\x04")


@fixture("unsigned-descriptors.zip",
         "Written here: the entries of streamed-descriptors.zip with data descriptors that lack their signature")
def unsigned_descriptors(path):
    import struct
    import zlib
    records, central = bytearray(), bytearray()
    for name, method, zip64, data in DESCRIPTOR_CONTENTS:
        packed = data if method == zipfile.ZIP_STORED else zlib.compress(data, 6)[2:-4]
        crc, raw_name = zlib.crc32(data), name.encode()
        extra = struct.pack("<HHQQ", 1, 16, 0, 0) if zip64 else b""
        offset = len(records)
        records += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if zip64 else 20, 8, method, 0x6000, 0x505D, 0,
                               0xFFFFFFFF if zip64 else 0, 0xFFFFFFFF if zip64 else 0, len(raw_name), len(extra))
        records += raw_name + extra + packed
        records += struct.pack("<IQQ" if zip64 else "<III", crc, len(packed), len(data))
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 45 if zip64 else 20, 8, method, 0x6000,
                               0x505D, crc, len(packed), len(data), len(raw_name), 0, 0, 0, 0, 0, offset) + raw_name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(DESCRIPTOR_CONTENTS), len(DESCRIPTOR_CONTENTS),
                      len(central), len(records), 0)
    open(path, "wb").write(bytes(records + central + end))


def write_handmade(path, entries):
    """An archive written byte by byte. Each entry: raw name, content, method (stored or deflated), and optionally
    local_extra and central_extra (bytes), descriptor ("32" or "64": a data descriptor with sizes of that many bits,
    the local header's sizes then 0xFFFFFFFF with no zip64 field), signed (the descriptor's signature, default
    True)."""
    import struct
    import zlib
    records, central = bytearray(), bytearray()
    for e in entries:
        data, method = e["data"], e["method"]
        packed = data if method == zipfile.ZIP_STORED else zlib.compress(data, 6)[2:-4]
        crc, name = zlib.crc32(data), e["name"]
        local_extra, central_extra = e.get("local_extra", b""), e.get("central_extra", b"")
        descriptor = e.get("descriptor")
        flags = 0x08 if descriptor else 0
        version = 45 if descriptor == "64" else 20
        offset = len(records)
        if descriptor:
            local_crc, local_sizes = 0, (0xFFFFFFFF, 0xFFFFFFFF)
        else:
            local_crc, local_sizes = crc, (len(packed), len(data))
        records += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0x6000, 0x505D, local_crc,
                               *local_sizes, len(name), len(local_extra))
        records += name + local_extra + packed
        if descriptor:
            records += b"PK\x07\x08" if e.get("signed", True) else b""
            records += struct.pack("<IQQ" if descriptor == "64" else "<III", crc, len(packed), len(data))
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, version, flags, method, 0x6000, 0x505D, crc,
                               len(packed), len(data), len(name), len(central_extra), 0, 0, 0, 0, offset)
        central += name + central_extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(records), 0)
    open(path, "wb").write(bytes(records + central + end))


def ntfs_times_field():
    """The NTFS extra field (0x000A) WinZip writes beside a name: modification, access and creation times."""
    import struct
    body = struct.pack("<IHHQQQ", 0, 1, 24, 132271172960000000, 132271172960000000, 132271172960000000)
    return struct.pack("<HH", 0x000A, len(body)) + body


@fixture("unicode-path-names.zip",
         "Written here as WinZip writes names: CP437 bytes, no UTF-8 flag, their UTF-8 in a Unicode path field "
         "(0x7075) in both headers beside NTFS times; fields that are not UTF-8 or hold a control byte")
def unicode_path_names(path):
    def both(raw_name, utf8_name):
        field = unicode_path_field(raw_name, utf8_name) + ntfs_times_field()
        return {"local_extra": field, "central_extra": field}

    write_handmade(path, [
        dict(name=b"caf\x82.txt", data=b"caf\xc3\xa9\n" * 20, method=zipfile.ZIP_DEFLATED,
             **both(b"caf\x82.txt", "caf\u00e9.txt".encode())),
        dict(name=b"\x8e\x99\x9a.txt", data=b"umlauts\n", method=zipfile.ZIP_STORED,
             **both(b"\x8e\x99\x9a.txt", "\u00c4\u00d6\u00dc.txt".encode())),
        dict(name=b"bad\x81.txt", data=b"not utf-8\n", method=zipfile.ZIP_STORED,
             **both(b"bad\x81.txt", b"bad\xff.txt")),
        # libzip 1.7.3 takes no control byte in the field's name; later releases do.
        dict(name=b"tab\x82.txt", data=b"control\n", method=zipfile.ZIP_STORED,
             **both(b"tab\x82.txt", "tab\x01\u00e9.txt".encode())),
        dict(name=b"plain.txt", data=b"ascii\n", method=zipfile.ZIP_DEFLATED),
    ])


@fixture("inconsistent-unicode-name.zip",
         "unicode-path-names.zip, then patched: the first local header names another entry, xaf\\x82.txt")
def inconsistent_unicode_name(path):
    unicode_path_names(path)
    with open(path, "rb") as original:
        raw = bytearray(original.read())
    raw[30] = ord("x")
    with open(path, "wb") as out:
        out.write(raw)


@fixture("descriptor-wide-sizes.zip",
         "Written here as a streaming writer that knows no sizes: local headers with 0xFFFFFFFF for both sizes and "
         "no zip64 field, data descriptors with 32- and 64-bit sizes, signed and not")
def descriptor_wide_sizes(path):
    write_handmade(path, [
        dict(name=b"deflated.txt", data=b"streamed with a descriptor\n" * 40, method=zipfile.ZIP_DEFLATED,
             descriptor="32"),
        dict(name=b"stored.bin", data=b"PK\x07\x08" + pattern(3000, 7), method=zipfile.ZIP_STORED,
             descriptor="64"),
        dict(name=b"unsigned.txt", data=b"no signature\n" * 30, method=zipfile.ZIP_DEFLATED, descriptor="32",
             signed=False),
        dict(name=b"unsigned-64.bin", data=pattern(4000, 8), method=zipfile.ZIP_STORED, descriptor="64",
             signed=False),
        dict(name=b"empty.txt", data=b"", method=zipfile.ZIP_STORED, descriptor="32"),
    ])


@fixture("infozip-streamed.zip", "Info-ZIP zip to a pipe: deflated entries ending in data descriptors, folders")
def infozip_streamed(path):
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "tree")
        os.makedirs(os.path.join(root, "sub"))
        for name, data in {"a.txt": b"streamed by zip\n" * 100, "sub/b.bin": pattern(20000, 5)}.items():
            with open(os.path.join(root, name), "wb") as out:
                out.write(data)
        # A pipe, not a file: zip seeks back to fill in sizes wherever it can.
        streamed = subprocess.run(["zip", "-q", "-r", "-X", "-", "tree"], cwd=work, check=True,
                                  stdout=subprocess.PIPE).stdout
        open(path, "wb").write(streamed)


@fixture("infozip-zip64.zip", "Info-ZIP zip -fz: zip64 end records and extra fields on a small archive")
def infozip_zip64(path):
    with tempfile.TemporaryDirectory() as work:
        for name, data in {"a.txt": b"zip64 by zip\n" * 50, "b.bin": pattern(5000, 8)}.items():
            with open(os.path.join(work, name), "wb") as out:
                out.write(data)
            os.utime(os.path.join(work, name), (FIXED_EPOCH, FIXED_EPOCH))
        subprocess.run(["zip", "-q", "-fz", "-X", os.path.abspath(path), "a.txt", "b.bin"], cwd=work, check=True)


# The stubs of self-extractors: a shell script, and a program's own bytes.
SCRIPT_STUB = b"#!/bin/sh\n# a self-extracting archive follows\nexec unzip -o \"$0\"\n" + b"#" * 900 + b"\n"


def program_stub():
    with open(shutil.which("true"), "rb") as program:
        return program.read()


def prefixed(path, stub, plain, adjust):
    """stub's bytes, then the archive that plain writes: cat stub a.zip, then zip -A when adjust."""
    with tempfile.TemporaryDirectory() as work:
        archive = os.path.join(work, "plain.zip")
        plain(archive)
        with open(path, "wb") as out, open(archive, "rb") as data:
            out.write(stub + data.read())
    if adjust:
        subprocess.run(["zip", "-q", "-A", path], check=True)


for stub_name, stub in (("script", lambda: SCRIPT_STUB), ("program", program_stub)):
    for plain_name, plain in (("infozip-unix", infozip_unix), ("five", five), ("infozip-zip64", infozip_zip64)):
        for adjust in (False, True):
            # zip -A cannot adjust a zip64 archive.
            if adjust and plain_name == "infozip-zip64":
                continue
            name = f"{stub_name}-{plain_name}{'-adjusted' if adjust else ''}.zip"
            fixture(name, f"a {stub_name} stub before {plain_name}.zip, "
                          f"{'offsets adjusted by zip -A' if adjust else 'offsets not adjusted'}")(
                lambda path, stub=stub, plain=plain, adjust=adjust: prefixed(path, stub(), plain, adjust))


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
