#!/usr/bin/env python3
"""Appends in place, black-box: the archives they leave, read by every other tool, and crashes at each call of
the write. ZIPKIT_CRASH_ENUMERATION=all kills the tool at every call of every case (scripts/test crashes);
otherwise a representative few are killed."""

import os
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import FIXTURES, TOOL, WorkFolder, make_archive, run, write_file  # noqa: E402

EVERY_CRASH = os.environ.get("ZIPKIT_CRASH_ENUMERATION") == "all"
# The calls a write makes to change files: each is a point where a crash may come.
CRASH_CALLS = ["write", "pwrite64", "ftruncate", "fsync", "rename", "unlink"]


def listing(path):
    """What Python's zipfile reads: each entry's name, CRC, sizes and method, and the archive comment."""
    with zipfile.ZipFile(path) as z:
        return [(i.filename, i.CRC, i.file_size, i.compress_type) for i in z.infolist()], z.comment


class Readers:
    """The checks of every reader that an archive must pass."""

    def assert_every_reader_accepts(self, path, password=None, aes=False):
        """With a password, encrypted entries are tested with it; neither unzip nor Python's zipfile reads AES."""
        secret = [] if password is None else [password]
        commands = [["7zz", "t", *("-p" + p for p in secret), path], [TOOL, "test", "-q", path]]
        if not aes:
            commands.append(["unzip", "-tq", *(a for p in secret for a in ("-P", p)), path])
        for command in commands:
            if shutil.which(command[0]) is None:
                continue
            result = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL,
                                    env=dict(os.environ, ZIPKIT_PASSWORD=password or ""))
            self.assertEqual(result.returncode, 0, (command, result.stdout[-2000:], result.stderr[-2000:]))
        with zipfile.ZipFile(path) as z:
            if not aes:
                if password is not None:
                    z.setpassword(password.encode())
                self.assertIsNone(z.testzip())
            names = z.namelist()
        if shutil.which("bsdtar") is not None:
            # From a pipe bsdtar walks the local headers in order, so it sees anything left between them.
            with open(path, "rb") as data:
                result = subprocess.run(["bsdtar", "-tf", "-"], stdin=data, capture_output=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.decode().splitlines(), names)


class Changes(WorkFolder, Readers):
    """A folder with files to add, and the tool's change of an archive there."""

    def setUp(self):
        super().setUp()
        write_file(self.path("new.txt"), b"new entry\n" * 50)
        write_file(self.path("other.bin"), os.urandom(70000))
        os.environ["ZIPKIT_PASSWORD"] = "secret"
        self.addCleanup(os.environ.pop, "ZIPKIT_PASSWORD")

    def change(self, archive, command, rest):
        result = run(*command, archive, *rest, cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(os.path.basename(archive) + "-journal", os.listdir(os.path.dirname(archive)))
        return result.stderr.decode()


class AppendCases(Changes):
    """Each kind of append: what the tool says it did, and an archive every reader takes, listed as the full
    rewrite of the same change lists it."""

    def test_each_append_is_read_by_every_reader_as_the_rewrite_is(self):
        stub = make_archive(self.path("stub.zip"), {"inner.txt": b"inner"})
        with open(stub, "rb") as data:
            zipped = data.read()
        # A self-extractor: a program before the archive, its offsets counted from the file's start (zip -A).
        sfx = self.path("sfx.zip")
        with open(sfx, "wb") as out:
            out.write(b"#!/bin/sh\necho a self-extractor\nexit 0\n" + zipped)
        subprocess.run(["zip", "-qA", sfx], check=True)
        many = self.path("many.zip")
        with zipfile.ZipFile(many, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(300):
                z.writestr(f"e{i}.txt", b"%d" % i)
            z.comment = b"an archive comment"
        five = os.path.join(FIXTURES, "five.zip")
        appended = "appended 1 entry in place"
        cases = [
            ("plain", five, ["add", "-v"], ["new.txt"], appended),
            ("bzip2", five, ["add", "-v", "--method", "bzip2"], ["new.txt"], appended),
            ("stored", five, ["add", "-v", "-0"], ["other.bin"], appended),
            ("encrypted with AES", five, ["add", "-v", "--encrypt"], ["new.txt"], appended),
            ("encrypted with ZipCrypto", five, ["add", "-v", "--encryption", "zipcrypto"], ["new.txt"], appended),
            ("two entries, to an archive with a comment", many, ["add", "-v"], ["new.txt", "other.bin"],
             "appended 2 entries in place"),
            ("to a self-extractor", sfx, ["add", "-v"], ["new.txt"], appended),
            ("the comment alone", five, ["comment"], ["--set", "a longer comment " * 20], None),
            ("the comment shortened", many, ["comment"], ["--set", "short"], None),
        ]
        for what, original, command, rest, said in cases:
            with self.subTest(what):
                archive = self.path("a.zip")
                shutil.copyfile(original, archive)
                with open(archive, "rb") as before:
                    old = before.read()
                with zipfile.ZipFile(archive) as z:
                    directory = z.start_dir
                told = self.change(archive, command, rest)
                if said:
                    self.assertEqual(told.splitlines()[-1], f"zipkit: {archive}: {said}")
                with open(archive, "rb") as after:
                    new = after.read()
                self.assertEqual(new[:directory], old[:directory], "the bytes before the directory stay")
                self.assertNotIn(b"PK\x06\x06", new, "no zip64 record where none is needed")
                self.assert_every_reader_accepts(archive, password="secret", aes="--encrypt" in command)
                # A byte after the end record: the same change, by the full rewrite.
                rewritten = self.path("rewritten.zip")
                with open(rewritten, "wb") as out:
                    out.write(old + b"\0")
                told = self.change(rewritten, command, rest)
                if said:
                    self.assertEqual(told.splitlines()[-1], f"zipkit: {rewritten}: rewrote the whole archive, as its "
                                     "last entry is not followed by its central directory alone")
                self.assertEqual(listing(archive), listing(rewritten))

    def flagged_archive(self, path):
        """As jar writes them: ASCII names flagged UTF-8 (bit 11), with records libzip would write otherwise (an
        extra field of its own kind, another version made by, an entry comment)."""
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for number, name in enumerate(["META-INF/MANIFEST.MF", "com/example/Main.class", "readme.txt"]):
                info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))
                info.create_version, info.create_system = 20, 0
                info.extra = struct.pack("<HH", 0xCAFE, 0) if number == 0 else b""
                info.comment = b"kept" if number == 2 else b""
                z.writestr(info, name.encode() * 20)
            headers = [i.header_offset for i in z.infolist()]
            directory = z.start_dir
        # zipfile sets the flag on names that are no ASCII alone: it is set here in both records of each entry.
        with open(path, "r+b") as data:
            found = data.read()
            records = [at for at in range(directory, len(found)) if found.startswith(b"PK\x01\x02", at)]
            for at in [h + 6 for h in headers] + [r + 8 for r in records]:
                data.seek(at)
                data.write(struct.pack("<H", struct.unpack_from("<H", found, at)[0] | 0x800))
        self.assertEqual([i.flag_bits & 0x800 for i in zipfile.ZipFile(path).infolist()], [0x800] * 3)
        return path

    def central_records(self, data):
        """The central records of an archive without zip64 records, in order."""
        end = data.rindex(b"PK\x05\x06")
        count, size, offset = struct.unpack_from("<HII", data, end + 10)
        records, at = [], offset
        for _ in range(count):
            lengths = struct.unpack_from("<HHH", data, at + 28)
            records.append(data[at:at + 46 + sum(lengths)])
            at += 46 + sum(lengths)
        self.assertEqual(at, offset + size)
        return records

    def test_an_append_keeps_the_old_central_records_byte_for_byte(self):
        sources = [("made with the UTF-8 flag on ASCII names", self.flagged_archive(self.path("flagged.zip")))]
        if shutil.which("jar") is not None:
            os.makedirs(self.path("classes", "com", "example"))
            write_file(self.path("classes", "com", "example", "Main.class"), b"\xca\xfe\xba\xbe" * 30)
            subprocess.run(["jar", "cf", self.path("made.jar"), "-C", self.path("classes"), "."], check=True)
            sources.append(("made by jar", self.path("made.jar")))
        changes = [(["add", "-v"], ["new.txt"], "appended 1 entry in place"),
                   (["add", "-v"], ["new.txt", "other.bin"], "appended 2 entries in place"),
                   (["comment"], ["--set", "a comment"], None)]
        for what, source in sources:
            for command, rest, said in changes:
                with self.subTest(what, command=command + rest):
                    archive = self.path("a.zip")
                    shutil.copyfile(source, archive)
                    with open(archive, "rb") as before:
                        old = self.central_records(before.read())
                    told = self.change(archive, command, rest)
                    if said:
                        self.assertEqual(told.splitlines()[-1], f"zipkit: {archive}: {said}")
                    with open(archive, "rb") as after:
                        new = self.central_records(after.read())
                    self.assertEqual(new[:len(old)], old)
                    self.assertEqual(len(new), len(old) + (len(rest) if said else 0))
                    self.assert_every_reader_accepts(archive)
        # The rewrite writes each kept entry's local header and central record anew, and they agree.
        archive = self.path("a.zip")
        shutil.copyfile(sources[-1][1], archive)
        self.change(archive, ["rm"], [zipfile.ZipFile(archive).namelist()[-1]])
        self.assert_every_reader_accepts(archive)

    def test_rewrite_takes_the_rewrite_for_a_change_that_could_append(self):
        for command, rest in [(["add", "-v", "--rewrite"], ["new.txt"]),
                              (["comment", "--rewrite"], ["--set", "a comment"])]:
            with self.subTest(command):
                archive = self.fixture("five.zip")
                before = os.stat(archive).st_ino
                told = self.change(archive, command, rest)
                if "-v" in command:
                    self.assertEqual(told.splitlines()[-1],
                                     f"zipkit: {archive}: rewrote the whole archive, as appends in place are turned off")
                self.assertNotEqual(os.stat(archive).st_ino, before, "a new file took the archive's place")
                self.assert_every_reader_accepts(archive)

    def test_an_append_after_a_failed_one_is_whole(self):
        archive = self.fixture("five.zip")
        with open(archive, "rb") as before:
            old = before.read()
        # The sync of the archive fails: its old bytes go back.
        result = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:error=EIO:when=3",
                                 TOOL, "add", archive, "new.txt"], cwd=self.work, capture_output=True,
                                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.decode(), f"zipkit: {archive}: write error: Input/output error\n")
        with open(archive, "rb") as after:
            self.assertEqual(after.read(), old)
        self.assertEqual(sorted(os.listdir(self.work)), ["five.zip", "new.txt", "other.bin"])
        self.assertIn("appended 2 entries in place", self.change(archive, ["add", "-v"], ["new.txt", "other.bin"]))
        self.assert_every_reader_accepts(archive)
        self.assertEqual(len(listing(archive)[0]), 7)

    def test_65535_entries_and_one_more_take_the_zip64_end_records(self):
        archive = self.path("full.zip")
        with zipfile.ZipFile(archive, "w") as z:
            for i in range(65535):
                z.writestr(zipfile.ZipInfo(f"{i}"), b"")
        with open(archive, "rb") as before:
            self.assertNotIn(b"PK\x06\x06", before.read())
        self.assertIn("appended 1 entry in place", self.change(archive, ["add", "-v"], ["new.txt"]))
        with open(archive, "rb") as after:
            data = after.read()
        self.assertIn(b"PK\x06\x06", data)
        # The end record's count of entries says to look in the zip64 one.
        self.assertEqual(struct.unpack_from("<H", data, len(data) - 22 + 10)[0], 0xFFFF)
        self.assert_every_reader_accepts(archive)
        self.assertEqual(len(listing(archive)[0]), 65536)


class PastFourGibibytes(Changes):
    """An append across 4 GiB, in a sparse file: every reader reads the 4 GiB of its holes."""

    def sparse_archive(self, path, size):
        """One stored entry of size zero bytes, the bytes a hole of the file, without zip64 records."""
        crc = 0
        zeros = bytes(16 << 20)
        for _ in range(size // len(zeros)):
            crc = zlib.crc32(zeros, crc)
        crc = zlib.crc32(zeros[:size % len(zeros)], crc)
        name = b"zeros.bin"
        local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, size, size, len(name), 0) + name
        central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, 0, 0, 0, 0x21, crc, size, size,
                              len(name), 0, 0, 0, 0, 0o100644 << 16, 0) + name
        with open(path, "wb") as out:
            out.write(local)
            out.seek(size, os.SEEK_CUR)
            out.write(central)
            out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + size, 0))

    def test_an_append_that_crosses_4_gib_takes_the_zip64_records_it_needs(self):
        archive = self.path("large.zip")
        # Ends 1 MiB short of 4 GiB; the appended entries' data crosses it, so the second one starts past it.
        self.sparse_archive(archive, (4 << 30) - (1 << 20) - 100)
        if os.stat(archive).st_blocks * 512 > 1 << 20:
            self.skipTest("the file system here makes no sparse files")
        write_file(self.path("two.bin"), os.urandom(2 << 20))
        with open(archive, "rb") as before:
            before.seek(-200, os.SEEK_END)
            self.assertNotIn(b"PK\x06\x06", before.read())
        told = self.change(archive, ["add", "-v", "-0"], ["two.bin", "new.txt"])
        self.assertIn("appended 2 entries in place", told)
        with zipfile.ZipFile(archive) as z:
            self.assertGreater(z.getinfo("new.txt").header_offset, 0xFFFFFFFF)
            self.assertEqual(z.read("new.txt"), b"new entry\n" * 50)
        with open(archive, "rb") as after:
            after.seek(-200, os.SEEK_END)
            self.assertIn(b"PK\x06\x06", after.read())
        self.assert_every_reader_accepts(archive)


class Crashes(WorkFolder, Readers):
    """Killed at a call that changes a file, the tool leaves an archive that zipkit's next open finds old or new,
    byte for byte, and that every reader then takes."""

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("needs strace to kill the tool at a call")
        write_file(self.path("new.txt"), b"new entry\n")
        write_file(self.path("big.bin"), os.urandom(700000))
        write_file(self.path("e0.txt"), b"replaced\n")
        self.archive = self.path("a.zip")
        self.environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")

    def traced(self, args, inject=None):
        trace = self.path("trace")
        options = ["-f", "-qq", "-o", trace, "-e", "trace=" + ",".join(CRASH_CALLS)]
        if inject:
            options += ["-e", "inject=" + inject]
        result = subprocess.run(["strace", *options, TOOL, *args], cwd=self.work, capture_output=True,
                                env=self.environment, stdin=subprocess.DEVNULL)
        with open(trace) as lines:
            calls = [line.split(None, 1)[1].split("(", 1)[0] for line in lines if line[:1].isdigit() and "(" in line]
        os.remove(trace)
        return result, calls

    def crash_points(self, old, args):
        """The new archive the change makes, and each call it makes as (name, its count so far)."""
        with open(self.archive, "wb") as out:
            out.write(old)
        result, calls = self.traced(args)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.archive, "rb") as data:
            new = data.read()
        seen = {}
        points = []
        for name in calls:
            seen[name] = seen.get(name, 0) + 1
            points.append((name, seen[name]))
        return new, points

    def assert_old_or_new_after_a_kill(self, old, new, args, name, count):
        with open(self.archive, "wb") as out:
            out.write(old)
        result, _ = self.traced(args, f"{name}:signal=KILL:when={count}")
        self.assertEqual(result.returncode, -9, result.stderr)
        # zipkit's next open puts back what an interrupted append overwrote.
        opened = run("list", self.archive)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        with open(self.archive, "rb") as data:
            after = data.read()
        self.assertIn(after, (old, new), "neither the old archive nor the new one")
        self.assertNotIn("a.zip-journal", os.listdir(self.work))
        self.assert_every_reader_accepts(self.archive)
        # A rewrite killed leaves libzip's temporary file, as any crash does.
        for leftover in os.listdir(self.work):
            if leftover.startswith("a.zip.") or leftover.startswith("a.zip-journal"):
                os.remove(self.path(leftover))

    def test_a_journal_left_for_another_file_puts_nothing_back(self):
        shutil.copyfile(os.path.join(FIXTURES, "five.zip"), self.archive)
        result, _ = self.traced(["add", "a.zip", "big.bin"], "fsync:signal=KILL:when=3")
        self.assertEqual(result.returncode, -9, result.stderr)
        self.assertIn("a.zip-journal", os.listdir(self.work))
        # Another program writes a new archive in its place, as zip and 7-Zip do, before zipkit opens it.
        replacement = make_archive(self.path("replacement.zip"), {"other.txt": b"other"})
        with open(replacement, "rb") as data:
            other = data.read()
        os.replace(replacement, self.archive)
        opened = run("list", self.archive)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertIn(b"other.txt", opened.stdout)
        with open(self.archive, "rb") as data:
            self.assertEqual(data.read(), other)
        self.assertNotIn("a.zip-journal", os.listdir(self.work))

    def test_a_kill_at_any_call_leaves_the_old_or_the_new_archive(self):
        with open(os.path.join(FIXTURES, "five.zip"), "rb") as data:
            five = data.read()
        cases = [
            ("a small append", ["add", "a.zip", "new.txt"]),
            ("an append of more than the write buffer", ["add", "-0", "a.zip", "big.bin", "new.txt"]),
            ("a comment changed in place", ["comment", "a.zip", "--set", "note"]),
            ("a rewrite", ["add", "--replace", "a.zip", "e0.txt"]),
        ]
        # Without ZIPKIT_CRASH_ENUMERATION=all: in a small append, the journal's write and the archive's, the sync
        # of the archive, its cut, and the journal's rename and removal; in a rewrite, its rename.
        chosen = {"a small append": {("write", 1), ("write", 2), ("fsync", 3), ("ftruncate", 2), ("rename", 1),
                                     ("unlink", 1)},
                  "a rewrite": {("rename", 1)}}
        for what, args in cases:
            new, points = self.crash_points(five, args)
            self.assertNotEqual(new, five)
            for name, count in points:
                if not EVERY_CRASH and (name, count) not in chosen.get(what, set()):
                    continue
                with self.subTest(what, call=name, count=count):
                    self.assert_old_or_new_after_a_kill(five, new, args, name, count)


if __name__ == "__main__":
    unittest.main(verbosity=2)
