#!/usr/bin/env python3
"""Appends in place, black-box: the archives they leave, read by every other tool, and crashes at each call of
the write. ZIPKIT_CRASH_ENUMERATION=all kills the tool at every call of every case (scripts/test crashes);
otherwise a representative few are killed."""

import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import FIXTURES, TOOL, WorkFolder, make_archive, run, write_file  # noqa: E402

EVERY_CRASH = os.environ.get("ZIPKIT_CRASH_ENUMERATION") == "all"
# The calls a write makes to change files: each is a point where a crash may come.
CRASH_CALLS = ["write", "pwrite64", "ftruncate", "fsync", "rename", "renameat2", "unlink"]


JOURNAL_SIGNATURE = b"zipkit journal 2"
JOURNAL_HEADER = struct.Struct("<QQQQQIQ")


def read_journal(path):
    """A journal's offset and saved bytes, as zipkit wrote them."""
    with open(path, "rb") as data:
        journal = data.read()
    assert journal.startswith(JOURNAL_SIGNATURE), journal[:20]
    offset, _, _, _, _, _, count = JOURNAL_HEADER.unpack_from(journal, len(JOURNAL_SIGNATURE))
    start = len(JOURNAL_SIGNATURE) + JOURNAL_HEADER.size
    assert zlib.crc32(journal[:-4]) == struct.unpack_from("<I", journal, len(journal) - 4)[0]
    return offset, journal[start:start + count]


def make_journal(archive, offset, saved, destination=None):
    """A journal that matches archive in every way the file allows: its device and inode, the 64 KiB before offset
    and its times (it is written after the archive's last change)."""
    info = os.stat(archive)
    with open(archive, "rb") as data:
        before = data.read()[max(0, offset - 65536):offset]
    journal = JOURNAL_SIGNATURE + JOURNAL_HEADER.pack(offset, info.st_dev, info.st_ino, int(info.st_mtime), 0,
                                                      zlib.crc32(before), len(saved)) + saved
    journal += struct.pack("<I", zlib.crc32(journal))
    if destination is not None:
        with open(destination, "wb") as out:
            out.write(journal)
    return journal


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


class KilledWrites(WorkFolder):
    """The tool run under strace, which can kill it at a call that changes a file."""

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("needs strace to kill the tool at a call")
        write_file(self.path("new.txt"), b"new entry\n")
        write_file(self.path("big.bin"), os.urandom(700000))
        write_file(self.path("e0.txt"), b"replaced\n")
        write_file(self.path("marker.txt"), b"marker\n")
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


class Crashes(KilledWrites, Readers):
    """Killed at a call that changes a file, the tool leaves an archive that zipkit's next open finds old or new,
    byte for byte, and that every reader then takes."""

    def assert_old_or_new_after_a_kill(self, old, new, args, name, count):
        with open(self.archive, "wb") as out:
            out.write(old)
        result, _ = self.traced(args, f"{name}:signal=KILL:when={count}")
        self.assertEqual(result.returncode, -9, result.stderr)
        with open(self.archive, "rb") as data:
            killed = data.read()
        journal = self.archive + "-journal"
        if os.path.exists(journal):
            # The journal describes the old archive: the untouched bytes before its offset, then the saved ones.
            offset, saved = read_journal(journal)
            self.assertEqual(killed[:offset] + saved, old)
        else:
            self.assertIn(killed, (old, new), "neither the old archive nor the new one")
        # Readers read the archive the journal describes, local headers checked too, and change nothing.
        for command in (["list", self.archive], ["test", "-q", self.archive]):
            opened = run(*command)
            self.assertEqual(opened.returncode, 0, (command, opened.stderr))
        with open(self.archive, "rb") as data:
            self.assertEqual(data.read(), killed, "a read-only list changed the file")
        # The next change puts the old archive back first, and succeeds the first time.
        changed = run("add", self.archive, "marker.txt", cwd=self.work)
        self.assertEqual(changed.returncode, 0, changed.stderr)
        self.assertNotIn("a.zip-journal", os.listdir(self.work))
        self.assert_every_reader_accepts(self.archive)
        names = [entry[0] for entry in listing(self.archive)[0]]
        self.assertEqual(names[-1], "marker.txt")
        for version in (old, new):
            with open(self.path("version.zip"), "wb") as out:
                out.write(version)
            if names[:-1] == [entry[0] for entry in listing(self.path("version.zip"))[0]]:
                break
        else:
            self.fail(f"neither the old entries nor the new ones before the marker: {names}")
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
        for command in (["list", self.archive], ["add", self.archive, "new.txt"]):
            opened = run(*command, cwd=self.work)
            self.assertEqual(opened.returncode, 0, opened.stderr)
            self.assertIn(f"zipkit: {self.archive}: {self.archive}-journal is left alone and the archive read as it "
                          "is, as it was left for another file", opened.stderr.decode())
        self.assertEqual([entry[0] for entry in listing(self.archive)[0]], ["other.txt", "new.txt"])
        self.assertTrue(os.path.exists(self.archive + "-journal"), "a journal of another file was removed")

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
        chosen = {"a small append": {("write", 1), ("write", 2), ("fsync", 3), ("ftruncate", 1), ("renameat2", 1),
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


class PlantedJournals(Changes):
    """What lies beside an archive under its journal's names, planted by another user in a shared folder or left
    there by accident: never applied, followed, waited for or removed."""

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o1777)
        self.archive = self.path("a.zip")
        shutil.copyfile(os.path.join(FIXTURES, "five.zip"), self.archive)
        with zipfile.ZipFile(self.archive) as z:
            self.directory = z.start_dir
        with open(self.archive, "rb") as data:
            self.old = data.read()
        self.journal = self.archive + "-journal"
        self.names = [entry[0] for entry in listing(self.archive)[0]]

    def as_nobody(self, script, data=b""):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to act as another user")
        subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c", script],
                       input=data, check=True)

    def remove_planted(self, path):
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.remove(path)

    def assert_read_as_it_is(self, note):
        """Every reader reads the file as it is, which stays byte for byte, and says note (None: nothing)."""
        for command in (["list", self.archive], ["test", "-q", self.archive]):
            result = subprocess.run([TOOL, *command], capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
            self.assertEqual(result.returncode, 0, (command, result.stderr))
            told = result.stderr.decode()
            if note is None:
                self.assertEqual(told, "", command)
            else:
                self.assertEqual(told, f"zipkit: {self.archive}: {self.journal} is left alone and the archive read "
                                 f"as it is, as {note}\n", command)
        with open(self.archive, "rb") as data:
            self.assertEqual(data.read(), self.old, "a reader changed the file")

    def test_a_journal_that_is_not_this_files_is_never_applied_nor_removed(self):
        # Right in every way the file allows but the one each case breaks: another archive's bytes where the
        # directory is.
        hostile = make_journal(self.archive, self.directory, b"PK\x05\x06" + bytes(18))

        def planted_by_nobody():
            self.as_nobody(f"cat > '{self.journal}'", hostile)

        def writable_by_others():
            write_file(self.journal, hostile)
            os.chmod(self.journal, 0o666)

        def huge():
            # Sparse: read whole, it would take 8 GiB.
            with open(self.journal, "wb") as out:
                out.write(hostile[:64])
                out.truncate(8 << 30)

        cases = [
            ("planted by another user", planted_by_nobody, "it belongs to another user"),
            ("writable by others", writable_by_others, "others may write it"),
            ("larger than an archive's end can be", huge, "it is larger than the end of an archive can be"),
            ("damaged", lambda: write_file(self.journal, hostile[:-1] + b"?"), "it is damaged"),
            ("of an older zipkit", lambda: write_file(self.journal, b"zipkit journal 1" + hostile[16:]),
             "it was written by another version of zipkit"),
            ("for another file", lambda: write_file(self.journal, hostile.replace(
                struct.pack("<Q", os.stat(self.archive).st_ino), struct.pack("<Q", 1), 1)),
             "it was left for another file"),
        ]
        for what, plant, why in cases:
            with self.subTest(what):
                # What a failed case left must not block this one (a FIFO written to).
                for left in (self.journal, self.journal + ".part"):
                    self.remove_planted(left)
                shutil.copyfile(os.path.join(FIXTURES, "five.zip"), self.archive)
                plant()
                with open(self.journal, "rb") as data:
                    planted = data.read(1 << 20)
                self.assert_read_as_it_is(why)
                # A change rewrites the archive beside it, as no journal of its own can be made.
                result = run("add", "-v", self.archive, "new.txt", cwd=self.work)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("rewrote the whole archive", result.stderr.decode())
                self.assertEqual([entry[0] for entry in listing(self.archive)[0]], self.names + ["new.txt"])
                with open(self.journal, "rb") as data:
                    self.assertEqual(data.read(1 << 20), planted)
                self.remove_planted(self.journal)

    def test_a_journal_of_its_own_is_read_through_and_put_back_by_the_next_change(self):
        # The other side: the journal of an append cut off after its new directory was written.
        journal = make_journal(self.archive, self.directory, self.old[self.directory:])
        with open(self.archive, "r+b") as out:
            out.seek(self.directory)
            out.write(b"PK\x03\x04 half of an entry")
        # Last, as the writer touches its journal after each write: the archive changed no later than it.
        write_file(self.journal, journal)
        with open(self.archive, "rb") as data:
            broken = data.read()
        for command in (["test", self.archive], ["list", self.archive]):
            result = run(*command)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr.decode(), f"zipkit: {self.archive}: an interrupted append waits in "
                             f"{self.journal}; the archive is read as it was before it; the next change puts it "
                             "back\n")
        for name in self.names:
            self.assertIn(name.encode(), result.stdout)
        with open(self.archive, "rb") as data:
            self.assertEqual(data.read(), broken, "a read-only list changed the file")
        result = run("add", "-v", self.archive, "new.txt", cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode().splitlines()[-1], f"zipkit: {self.archive}: put back the archive "
                         "an interrupted append had left; appended 1 entry in place")
        self.assertFalse(os.path.exists(self.journal))
        self.assertEqual([entry[0] for entry in listing(self.archive)[0]], self.names + ["new.txt"])
        self.assert_every_reader_accepts(self.archive)

    def test_what_is_no_journal_is_left_as_it_is_and_not_waited_for(self):
        elsewhere = self.path("elsewhere")
        make_journal(self.archive, self.directory, b"PK\x05\x06" + bytes(18), elsewhere)
        cases = [
            ("a notes file", lambda: write_file(self.journal, b"my notes on a.zip\n")),
            ("a FIFO", lambda: os.mkfifo(self.journal)),
            ("a link to /dev/zero", lambda: os.symlink("/dev/zero", self.journal)),
            ("a link to a journal", lambda: os.symlink(elsewhere, self.journal)),
            ("a folder", lambda: os.mkdir(self.journal)),
        ]
        for what, plant, in cases:
            with self.subTest(what):
                # What a failed case left must not block this one (a FIFO written to).
                for left in (self.journal, self.journal + ".part"):
                    self.remove_planted(left)
                shutil.copyfile(os.path.join(FIXTURES, "five.zip"), self.archive)
                plant()
                before = os.lstat(self.journal)
                self.assert_read_as_it_is(None)
                result = subprocess.run([TOOL, "add", self.archive, "new.txt"], cwd=self.work, capture_output=True,
                                        stdin=subprocess.DEVNULL, timeout=20)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([entry[0] for entry in listing(self.archive)[0]], self.names + ["new.txt"])
                after = os.lstat(self.journal)
                self.assertEqual((after.st_ino, after.st_mode, after.st_size), (before.st_ino, before.st_mode,
                                                                                before.st_size))
                self.remove_planted(self.journal)

    def test_a_planted_part_is_never_written_through_and_an_abandoned_one_of_its_own_goes(self):
        part = self.journal + ".part"
        victim = self.path("victim")
        write_file(victim, b"precious\n")
        cases = [
            ("a link to another file", lambda: os.symlink(victim, part), False),
            ("another user's file", lambda: self.as_nobody(f"echo theirs > '{part}'"), False),
            ("a FIFO", lambda: os.mkfifo(part), False),
            ("its own, left by a crash", lambda: write_file(part, b"zipkit journal 2 cut short"), True),
        ]
        for what, plant, taken_over in cases:
            with self.subTest(what):
                # What a failed case left must not block this one (a FIFO written to).
                for left in (self.journal, self.journal + ".part"):
                    self.remove_planted(left)
                shutil.copyfile(os.path.join(FIXTURES, "five.zip"), self.archive)
                plant()
                result = subprocess.run([TOOL, "add", "-v", self.archive, "new.txt"], cwd=self.work,
                                        capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
                self.assertEqual(result.returncode, 0, result.stderr)
                said = result.stderr.decode().splitlines()[-1]
                if taken_over:
                    self.assertEqual(said, f"zipkit: {self.archive}: appended 1 entry in place")
                    self.assertFalse(os.path.lexists(part))
                else:
                    self.assertEqual(said, f"zipkit: {self.archive}: rewrote the whole archive, as no journal "
                                     "could be written beside it (File exists)")
                    self.assertTrue(os.path.lexists(part))
                    self.remove_planted(part)
                with open(victim, "rb") as data:
                    self.assertEqual(data.read(), b"precious\n")
                self.assertEqual([entry[0] for entry in listing(self.archive)[0]], self.names + ["new.txt"])


class Restores(Crashes):
    """After an append was killed, the archive restored from a backup, made anew, or changed through another
    name: the journal no longer matches it, so it is left in place and reported, and nothing is put back."""

    def killed(self, old, args, point):
        with open(self.archive, "wb") as out:
            out.write(old)
        result, _ = self.traced(args, f"{point[0]}:signal=KILL:when={point[1]}")
        self.assertEqual(result.returncode, -9, result.stderr)
        return os.path.exists(self.archive + "-journal")

    def assert_left_as_it_is(self, expected_names):
        with open(self.archive, "rb") as data:
            now = data.read()
        result = run("list", self.archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("-journal is left alone and the archive read as it is, as ", result.stderr.decode())
        with open(self.archive, "rb") as data:
            self.assertEqual(data.read(), now)
        changed = run("add", self.archive, "marker.txt", cwd=self.work)
        self.assertEqual(changed.returncode, 0, changed.stderr)
        self.assertEqual([entry[0] for entry in listing(self.archive)[0]], expected_names + ["marker.txt"])
        self.assertTrue(os.path.exists(self.archive + "-journal"))
        os.remove(self.archive + "-journal")

    def test_a_backup_copied_back_or_a_file_made_anew_is_left_as_it_is(self):
        with open(os.path.join(FIXTURES, "five.zip"), "rb") as data:
            five = data.read()
        # The backup shares the old archive's entries and has one more: only its later bytes differ.
        backup = self.path("backup.zip")
        with open(backup, "wb") as out:
            out.write(five)
        with zipfile.ZipFile(backup, "a") as z:
            z.writestr("in the backup.txt", b"kept")
        backup_names = [entry[0] for entry in listing(backup)[0]]
        args = ["add", "a.zip", "new.txt"]
        _, points = self.crash_points(five, args)

        def python_anew():
            with zipfile.ZipFile(self.archive, "w") as z:
                z.writestr("made anew.txt", b"anew")

        restorers = [
            ("copied over it", lambda: subprocess.run(["cp", backup, self.archive], check=True), backup_names),
            ("removed and copied again", lambda: (os.remove(self.archive), shutil.copyfile(backup, self.archive)),
             backup_names),
            ("written anew by Python", python_anew, ["made anew.txt"]),
        ]
        tried = 0
        for point in points:
            if not EVERY_CRASH and point not in {("write", 2), ("fsync", 3), ("ftruncate", 1), ("unlink", 1)}:
                continue
            for what, restore, names in restorers:
                with self.subTest(what, call=point[0], count=point[1]):
                    if not self.killed(five, args, point):
                        continue
                    tried += 1
                    # A person restores a backup well after the kill; within the same tick of the file system's
                    # clock a change is not told from the append's own.
                    time.sleep(0.05)
                    restore()
                    self.assert_left_as_it_is(names)
        self.assertGreater(tried, 0)

    def test_an_append_made_through_another_name_is_not_undone(self):
        with open(os.path.join(FIXTURES, "five.zip"), "rb") as data:
            five = data.read()
        other = self.path("b.zip")
        args = ["add", "a.zip", "new.txt"]
        _, points = self.crash_points(five, args)
        # The removal of the journal (a sanitizer's runtime may remove a file of its own first).
        removal = [point for point in points if point[0] == "unlink"][-1]
        for how in ("moved away and back", "a hard link"):
            with self.subTest(how):
                # Killed after the new archive was whole, before its journal went.
                self.assertTrue(self.killed(five, args, removal))
                names = [entry[0] for entry in listing(self.archive)[0]]
                time.sleep(0.05)
                if how == "a hard link":
                    os.link(self.archive, other)
                else:
                    os.rename(self.archive, other)
                write_file(self.path("through.txt"), b"through another name\n")
                result = run("add", "-v", other, "through.txt", cwd=self.work)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("appended 1 entry in place", result.stderr.decode())
                if how == "a hard link":
                    os.remove(other)
                else:
                    os.rename(other, self.archive)
                self.assert_left_as_it_is(names + ["through.txt"])


class JournalRecovery(KilledWrites):
    """After a killed append, repair and --recover give the archive its journal describes (the one before the
    append, byte for byte, modes and all), for every user who may read the archive, and never change the file or
    the journal; a journal this user may not read is named where recovery would be suggested."""

    def setUp(self):
        super().setUp()
        # Others read and repair the archive here, and write their output.
        os.chmod(self.work, 0o1777)
        script = self.path("run.sh")
        write_file(script, b"#!/bin/sh\necho run\n")
        os.chmod(script, 0o755)
        write_file(self.path("notes.txt"), b"notes\n" * 40)
        subprocess.run(["zip", "-qz", "a.zip", "run.sh", "notes.txt"], cwd=self.work, check=True,
                       input=b"the archive's comment\n")
        with open(self.archive, "rb") as data:
            self.old = data.read()
        self.journal = self.archive + "-journal"

    def as_user(self, user, *args):
        """The tool run as user (None: as the one at hand)."""
        command = [TOOL, *args]
        if user is not None:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
        return subprocess.run(command, cwd=self.work, capture_output=True, stdin=subprocess.DEVNULL,
                              env=self.environment, timeout=60)

    def users(self):
        return [None, "nobody"] if os.geteuid() == 0 and shutil.which("setpriv") is not None else [None]

    def kill_points(self, args):
        """The calls of the change, all of them or the first that leaves a journal beside a file no longer holding
        the old archive (which calls a sanitizer's runtime adds shift) and the cut."""
        new, points = self.crash_points(self.old, args)
        self.assertNotEqual(new, self.old)
        if EVERY_CRASH:
            return points
        first = next(point for point in points if self.killed(args, point) is not None)
        return [first, ("ftruncate", 1)]

    def killed(self, args, point):
        """What a kill at point leaves (the file's bytes and the journal's), or None when it leaves no journal beside
        a changed file."""
        for leftover in os.listdir(self.work):
            if leftover.startswith("a.zip-journal") or leftover.startswith("a.zip."):
                os.remove(self.path(leftover))
        with open(self.archive, "wb") as out:
            out.write(self.old)
        result, _ = self.traced(args, f"{point[0]}:signal=KILL:when={point[1]}")
        self.assertEqual(result.returncode, -9, result.stderr)
        if not os.path.exists(self.journal):
            return None
        with open(self.archive, "rb") as data:
            killed = data.read()
        with open(self.journal, "rb") as data:
            journal = data.read()
        return None if killed == self.old else (killed, journal)

    def assert_untouched(self, left):
        with open(self.archive, "rb") as data:
            self.assertEqual(data.read(), left[0], "the archive's file changed")
        with open(self.journal, "rb") as data:
            self.assertEqual(data.read(), left[1], "the journal changed")

    def test_repair_and_recover_give_the_archive_the_journal_describes(self):
        note = (f"zipkit: a.zip: an interrupted append waits in a.zip-journal; the archive is read as it was before "
                "it; the next change puts it back\n")
        tried = 0
        for point in self.kill_points(["add", "-0", "a.zip", "big.bin", "new.txt"]):
            left = self.killed(["add", "-0", "a.zip", "big.bin", "new.txt"], point)
            if left is None:
                continue
            for user in self.users():
                with self.subTest(call=point, user=user or "the owner"):
                    tried += 1
                    for quiet in ([], ["-q"]):
                        repaired = self.path(f"repaired-{user}{len(quiet)}.zip")
                        result = self.as_user(user, "repair", *quiet, "a.zip", "-o", repaired)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(result.stderr.decode(), f"zipkit: {repaired}: recovered all 2 entries; the "
                                         "archive as it was before an unfinished append, byte for byte, read through "
                                         f"a.zip-journal; a.zip is left as it is until its next change\n")
                        with open(repaired, "rb") as data:
                            self.assertEqual(data.read(), self.old, "the repaired archive is not the old one")
                        os.remove(repaired)
                    self.assert_untouched(left)
                    for command in (["list", "--recover", "a.zip"], ["test", "--recover", "a.zip"],
                                    ["cat", "--recover", "a.zip", "run.sh"]):
                        result = self.as_user(user, *command)
                        self.assertEqual(result.returncode, 0, (command, result.stderr))
                        self.assertEqual(result.stderr.decode(), note + "zipkit: a.zip: read whole through its "
                                         "journal, not recovered from its local headers\n", command)
                    self.assertIn(b"the archive's comment", self.as_user(user, "list", "--recover", "a.zip").stdout)
                    target = self.path(f"out-{user}")
                    result = self.as_user(user, "extract", "--recover", "-d", target, "a.zip")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(os.stat(os.path.join(target, "run.sh")).st_mode & 0o777, 0o755,
                                     "the mode the central directory holds is lost")
                    shutil.rmtree(target)
                    self.assert_untouched(left)
            # The owner's next change puts the old archive back and appends to it.
            changed = run("add", self.archive, "marker.txt", cwd=self.work)
            self.assertEqual(changed.returncode, 0, changed.stderr)
            self.assertFalse(os.path.exists(self.journal))
            self.assertEqual([entry[0] for entry in listing(self.archive)[0]], ["run.sh", "notes.txt", "marker.txt"])
        self.assertGreater(tried, 0)

    def test_a_journal_this_user_may_not_read_is_named_where_recovery_was_suggested(self):
        if self.users() == [None]:
            self.skipTest("needs root and setpriv to act as another user")
        # Killed in the middle of the new entries.
        args = ["add", "-0", "a.zip", "big.bin", "new.txt"]
        left = next(filter(None, (self.killed(args, point) for point in self.crash_points(self.old, args)[1])))
        # As a journal of an archive whose group nobody shares, or of a zipkit before journals were shared.
        os.chmod(self.journal, 0o600)
        named = ("a.zip-journal may be the journal of an interrupted append, which this user may not read: the "
                 "archive is read as it is, and its owner's next change puts it back")
        result = self.as_user("nobody", "list", "a.zip")
        self.assertEqual(result.returncode, 1)
        told = result.stderr.decode()
        # libzip 1.11 says more of why it refuses the file.
        self.assertRegex(told, "^zipkit: a.zip: Not a zip archive(: [^;]*)?; " + re.escape(named) + "\n$")
        self.assertNotIn("recover", told)
        for command in (["list", "--recover", "a.zip"], ["repair", "a.zip", "-o", self.path("nobody.zip")]):
            result = self.as_user("nobody", *command)
            self.assertEqual(result.stderr.decode().splitlines()[0], f"zipkit: a.zip: {named}", command)
        self.assert_untouched(left)
        # Its owner reads through it, and its owner's repair is the old archive.
        self.assertEqual(self.as_user(None, "list", "a.zip").returncode, 0)
        result = self.as_user(None, "repair", "a.zip", "-o", self.path("owner.zip"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("owner.zip"), "rb") as data:
            self.assertEqual(data.read(), self.old)
        self.assert_untouched(left)


class TwoWriters(Changes):
    """Two zipkit processes changing one archive at the same moment: they take turns, and neither change is
    lost."""

    def test_two_adds_at_once_both_land(self):
        archive = self.fixture("five.zip")
        expected = [entry[0] for entry in listing(archive)[0]]
        for round_ in range(25):
            names = [f"r{round_}-{side}.txt" for side in "ab"]
            for name in names:
                write_file(self.path(name), name.encode())
            writers = [subprocess.Popen([TOOL, "add", archive, name], cwd=self.work, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE) for name in names]
            for writer in writers:
                _, told = writer.communicate(timeout=30)
                self.assertEqual(writer.returncode, 0, told)
            got = [entry[0] for entry in listing(archive)[0]]
            self.assertEqual(sorted(got[len(expected):]), names, f"round {round_}")
            expected = got
        self.assertFalse(os.path.exists(archive + "-journal"))
        self.assert_every_reader_accepts(archive)


if __name__ == "__main__":
    unittest.main(verbosity=2)
