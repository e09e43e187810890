#!/usr/bin/env python3
"""Black-box tests of the zipkit tool, compared with Info-ZIP and Python.

Run by CTest with ZIPKIT_TOOL (the built tool) and ZIPKIT_FIXTURES (the
reference archives) in the environment; each test works in a fresh folder.
Usage: test_cli.py [--as-nobody] [unittest arguments]; with --as-nobody a
root caller runs the suites again as the user nobody (see
../interop/as_nobody.py), so that permission faults show.
"""
import ctypes
import filecmp
import io
import json
import math
import os
import pty
import re
import resource
import select
import shlex
import stat
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import warnings
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
from make_fixtures import passes_check_byte  # noqa: E402

TOOL = os.path.abspath(os.environ["ZIPKIT_TOOL"]) if "ZIPKIT_TOOL" in os.environ else "zipkit"
FIXTURES = os.environ.get("ZIPKIT_FIXTURES", "")
VERSION = os.environ.get("ZIPKIT_VERSION", "")


def run(*args, cwd=None):
    return subprocess.run([TOOL, *args], cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def trees_equal(left, right):
    """Same files with the same bytes and the same folders, recursively."""
    compare = filecmp.dircmp(left, right)
    if compare.left_only or compare.right_only or compare.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, compare.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(trees_equal(os.path.join(left, d), os.path.join(right, d)) for d in compare.common_dirs)


class WorkFolder(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zipkit-cli-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def fixture(self, name):
        copy = self.path(name)
        shutil.copyfile(os.path.join(FIXTURES, name), copy)
        return copy

    def make_tree(self, root):
        files = {
            "a.txt": b"alpha\n",
            "bin/data.bin": bytes(range(256)) * 300,
            "bin/empty": b"",
            "deep/er/still/file.txt": b"deep\r\n",
            "caf\u00e9.txt": "caf\u00e9".encode(),
        }
        for name, data in files.items():
            target = os.path.join(root, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as out:
                out.write(data)
        os.makedirs(os.path.join(root, "empty-folder"))
        return root


class Usage(WorkFolder):
    """Arguments, exit status and standard error, one row a case."""

    def test_cases(self):
        five = self.fixture("five.zip")
        bad = self.fixture("bad-crc.zip")
        folders = make_archive(self.path("folders.zip"), {"proj/build/": None, "proj/f": b"f"})
        written = {line.split(": ")[0].split()[1]: line.split(": ")[1].split()
                   for line in run("--version").stdout.decode().splitlines()[1:]}
        cases = [
            # arguments, exit status, what standard error holds (or "" for nothing), standard output holds
            ([], 2, "zipkit: A subcommand is required", ""),
            (["frobnicate"], 2, "zipkit: frobnicate: no such subcommand\n", ""),
            (["extrac", five], 2, "zipkit: extrac: no such subcommand; did you mean extract?", ""),
            (["lst", five], 2, "did you mean list?", ""),
            (["list", "--bogus", five], 2, "Run 'zipkit list --help'", ""),
            (["list", five, "--bo\x1b[2Jgus"], 2, "--bo\\x1b[2Jgus", ""),
            (["list"], 2, "archive is required", ""),
            (["--version"], 0, "", "zipkit " + VERSION),
            (["--help"], 0, "", "extract"),
            (["extract", "--help"], 0, "", "--overwrite"),
            (["list", self.path("missing.zip")], 1, f"zipkit: {self.path('missing.zip')}: No such file\n", ""),
            (["list", FIXTURES + "/../fixtures/"], 1, "/fixtures/: is a folder, not a zip archive\n", ""),
            (["list", self.work], 1, f"zipkit: {self.work}: is a folder, not a zip archive\n", ""),
            (["add", self.work, five], 1, f"zipkit: {self.work}: is a folder, not a zip archive\n", ""),
            # A folder entry's name ends in /, a file's does not, and mv keeps what an entry is.
            (["mv", folders, "proj/build/", "noslash"], 1,
             f"zipkit: {folders}: proj/build/: a folder entry's name ends in /, so must its new name (noslash/)\n", ""),
            (["mv", folders, "proj/f", "g/"], 1,
             f"zipkit: {folders}: proj/f: the entry is a file, and only a folder's name ends in /\n", ""),
            (["mv", folders, "proj/f", ""], 1, f"zipkit: {folders}: proj/f: the new name is empty\n", ""),
            (["cat", five, "nothing"], 1, f"zipkit: {five}: nothing: No such file\n", ""),
            (["cat", five, "e1.txt", "e3.txt"], 0, "", "e1.txte3.txt"),
            (["mv", five, "e0.txt", "e1.txt"], 1, f"zipkit: {five}: e1.txt: File already exists: e0.txt keeps its name\n",
             ""),
            (["mv", five, "nothing", "x"], 1, f"zipkit: {five}: nothing: No such file\n", ""),
            (["rm", five, "e0.txt", "nothing"], 1, f"zipkit: {five}: nothing: No such file\n", ""),
            (["test", bad], 1, f"zipkit: {bad}: bad.bin: CRC error\n", "1 of 2 entries bad"),
            (["test", five], 0, "", "5 entries, no errors"),
            (["add", five, self.path("missing.txt")], 1, f"zipkit: {self.path('missing.txt')}: No such file\n", ""),
            (["comment", five, "--set", "x", "--remove"], 2, "excludes", ""),
            # A value an option never takes is wrong usage, like an unknown option.
            # The methods named are those this build writes, as --version names them.
            (["add", "--method", "foo", self.path("u.zip"), five], 2,
             f"zipkit: --method: foo: not a method add writes ({one_of(written['methods'])})\n", ""),
            (["add", "--method", "stored", self.path("u.zip"), five], 2, "--method: stored: not a method", ""),
            (["add", "--encryption", "zz", self.path("u.zip"), five], 2,
             f"zipkit: --encryption: zz: not an encryption add writes ({one_of(written['encryptions'])})\n", ""),
            (["comment", five, "nothing"], 1, f"zipkit: {five}: nothing: No such file\n", ""),
            (["test", "--threads", "0", five], 2, "zipkit: --threads: the number of threads is a whole number, 1 or more\n", ""),
            (["extract", "--threads", "-2", five], 2, "the number of threads is a whole number, 1 or more", ""),
        ]
        for args, status, stderr, stdout in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                if stderr:
                    self.assertIn(stderr, result.stderr.decode())
                elif status == 0:
                    self.assertEqual(result.stderr, b"")
                self.assertIn(stdout, result.stdout.decode())
        self.assertEqual(len(zipfile.ZipFile(five).namelist()), 5, "failed commands wrote nothing")
        self.assertEqual(zipfile.ZipFile(folders).namelist(), ["proj/build/", "proj/f"])

    # Names that would act on a terminal, or are no UTF-8, and how the tool shows them.
    ODD_NAMES = [(b"x\x1b[2Jy", "x\\x1b[2Jy"), (b"new\nline", "new\\nline"), (b"c1\xc2\x9bz", "c1\\xc2\\x9bz"),
                 (b"del\x7f tab\t", "del\\x7f tab\\t"), (b"bad\xffX.txt", "bad\\xffX.txt"),
                 (b"caf\xc3\xa9 \\ ok", "caf\u00e9 \\ ok")]

    def odd_archive(self):
        """An archive of ODD_NAMES, written by zipfile with placeholders of the same length patched."""
        archive = self.path("odd.zip")
        placeholders = [b"%c" % (ord("A") + i) * len(raw) for i, (raw, _) in enumerate(self.ODD_NAMES)]
        with zipfile.ZipFile(archive, "w") as z:
            for placeholder in placeholders:
                z.writestr(placeholder.decode(), b"data")
            z.comment = b"line one\nline two\x1b[31m\rX\r\nend\xff"
        data = open(archive, "rb").read()
        for placeholder, (raw, _) in zip(placeholders, self.ODD_NAMES):
            data = data.replace(placeholder, raw)
        write_file(archive, data)
        return archive

    def assert_nothing_acts_on_a_terminal(self, output, what):
        # Strict: no byte that is no UTF-8. A line may end in \r\n.
        text = output.decode("utf-8").replace("\r\n", "\n")
        self.assertEqual([c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) < 0xa0], [], what)

    def test_names_and_comments_are_escaped_wherever_a_person_reads_them(self):
        archive = self.odd_archive()
        shown = [escaped for _, escaped in self.ODD_NAMES]
        out = self.path("out")
        commands = [["list", archive], ["list", "-v", archive], ["list", "--names", archive], ["test", "-v", archive],
                    ["extract", "-v", archive, "-d", out], ["extract", archive, "-d", out],
                    ["extract", "--verbose", archive, "-d", out],
                    ["cat", archive, "*", "nothing\x1b[2J"], ["comment", archive]]
        results = {}
        for command in commands:
            with self.subTest(command=command[:2]):
                result = run(*command)
                self.assert_nothing_acts_on_a_terminal(result.stdout, "standard output")
                self.assert_nothing_acts_on_a_terminal(result.stderr, "standard error")
                results[" ".join(command[:2])] = result
        for listing in ("list " + archive, "list -v"):
            self.assertEqual([line.split("  ")[-1] for line in results[listing].stdout.decode().splitlines()[1:-4]],
                             shown)
        self.assertEqual(results["list --names"].stdout.decode(), "".join(name + "\n" for name in shown))
        self.assertEqual(results["test -v"].stdout.decode().splitlines()[:-1], ["OK: " + name for name in shown])
        self.assertEqual(results["extract -v"].stdout.decode().splitlines(), ["extracted: " + name for name in shown])
        # Files that exist are summed up in one line, and named when verbose.
        summary = f"zipkit: {archive}: 6 entries not extracted: their files exist already (--overwrite replaces them)"
        self.assertEqual(results["extract " + archive].stderr.decode().splitlines(), [summary])
        self.assertEqual(results["extract --verbose"].stderr.decode().splitlines(),
                         [f"zipkit: {archive}: {name}: File already exists" for name in shown] + [summary])
        self.assertIn("zipkit: " + archive + ": nothing\\x1b[2J: No such file", results["cat " + archive].stderr.decode())
        # A comment keeps its lines; only what would act on the terminal is escaped.
        comment = "line one\nline two\\x1b[31m\\rX\r\nend\\xff"
        self.assertEqual(results["comment " + archive].stdout.decode(), comment + "\n")
        self.assertIn("Comment: " + comment + "\n", results["list " + archive].stdout.decode())
        # The files extracted have the names as stored (a backslash separates folders).
        self.assertEqual(sorted(os.listdir(os.fsencode(out))),
                         sorted(raw.split(b"\\")[0] for raw, _ in self.ODD_NAMES))

        # Names from the file system, as add and rm name them.
        folder = self.path("d")
        os.makedirs(folder)
        write_file(os.path.join(os.fsencode(folder), b"f\x1b[2J\n"), b"x")
        added = run("add", "-v", self.path("d.zip"), "d", cwd=self.work)
        self.assertEqual(added.stdout.decode(), "adding: d/\nadding: d/f\\x1b[2J\\n\n")
        removed = run("rm", "-v", self.path("d.zip"), "d/f*")
        self.assertEqual(removed.stdout.decode(), "removing: d/f\\x1b[2J\\n\n")

    def test_scripts_get_names_exactly(self):
        archive = self.odd_archive()
        nulls = run("list", "-0", archive)
        self.assertEqual(nulls.returncode, 0, nulls.stderr)
        self.assertEqual(nulls.stdout, b"".join(raw + b"\0" for raw, _ in self.ODD_NAMES))
        self.assertEqual(run("list", "--names", "--null", archive).stdout, nulls.stdout)
        self.assertEqual(run("list", "-0", "-v", archive).returncode, 2)
        listed = json.loads(run("list", "--json", archive).stdout)
        self.assertEqual([entry["name"] for entry in listed],
                         [raw.decode("utf-8", "replace") for raw, _ in self.ODD_NAMES])
        # JSON escapes C1 and DEL too, so that the document is safe to show.
        self.assert_nothing_acts_on_a_terminal(run("list", "--json", archive).stdout, "--json")
        # On a terminal, which is no script, -0 escapes as well; so does the progress line.
        leader, follower = pty.openpty()
        self.addCleanup(os.close, leader)
        with open(follower, "wb") as terminal:
            shown = subprocess.run([TOOL, "list", "-0", archive], stdout=terminal, stderr=subprocess.PIPE)
            extracted = subprocess.run([TOOL, "extract", archive, "-d", self.path("out")], stdout=subprocess.PIPE,
                                       stderr=terminal)
        self.assertEqual((shown.returncode, extracted.returncode), (0, 0))
        written = b""
        try:
            while select.select([leader], [], [], 0)[0]:
                written += os.read(leader, 65536)
        except OSError:  # EIO: the terminal's other side is closed and read to its end
            pass
        self.assertIn(b"x\\x1b[2Jy\0", written)
        self.assertIn(b"extracting 6/6 ", written)
        self.assert_nothing_acts_on_a_terminal(written.replace(b"\r\x1b[K", b"").replace(b"\0", b""), "the terminal")

    def test_failed_write_is_reported(self):
        # The archive's folder does not exist: the write fails even for root.
        target = self.path("no-such-folder", "a.zip")
        source = self.path("f.txt")
        open(source, "wb").write(b"data")
        result = run("add", target, source)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"zipkit: {target}: can't create temporary file: No such file or directory\n",
                      result.stderr.decode())


    def test_a_bad_entry_leaves_no_partial_file(self):
        bad = self.fixture("bad-crc.zip")
        target = self.path("out")
        os.makedirs(target)
        open(os.path.join(target, "bad.bin"), "wb").write(b"kept")
        result = run("extract", bad, "-d", target, "--overwrite")
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"{bad}: bad.bin: CRC error", result.stderr.decode())
        self.assertEqual(sorted(os.listdir(target)), ["bad.bin", "good.txt"])
        self.assertEqual(open(os.path.join(target, "bad.bin"), "rb").read(), b"kept")

    def test_threads_keep_the_order_and_the_status(self):
        # Every third entry's stored bytes are damaged; the messages must come
        # in archive order whatever the number of threads.
        archive = self.path("damaged.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
            for i in range(40):
                out.writestr(f"dir{i % 3}/e{i:02}.txt", (f"entry {i} " * (200 + i)).encode())
        data = bytearray(open(archive, "rb").read())
        with zipfile.ZipFile(archive) as listing:
            damaged = [info.filename for info in listing.infolist()[::3]]
            for info in listing.infolist()[::3]:
                start = info.header_offset + 30 + len(info.filename.encode())
                data[start + info.compress_size // 2] ^= 0x55
        open(archive, "wb").write(bytes(data))
        for command in (["test", archive], ["extract", archive, "--overwrite", "-d", self.path("out")]):
            with self.subTest(command=command[0]):
                results = [run(*command, "--threads", threads) for threads in ("1", "8")]
                self.assertEqual(results[0].returncode, 1)
                for result in results[1:]:
                    self.assertEqual(result.returncode, results[0].returncode)
                    self.assertEqual(result.stdout, results[0].stdout)
                    self.assertEqual(result.stderr, results[0].stderr)
                named = [line.split(": ")[2] for line in results[0].stderr.decode().splitlines()]
                self.assertEqual(named, damaged)


    def test_many_folders_deep_nesting_and_repeated_names_on_any_thread_count(self):
        # More folders in turn, and a deeper one, than extraction keeps open;
        # a name given three times keeps the outcome of archive order.
        archive = self.path("folders.zip")
        folder_time = (2001, 2, 3, 4, 5, 6)
        deep = "/".join(f"d{level}" for level in range(200)) + "/leaf.txt"
        expected = {deep: b"deep"}
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(300):
                folder = zipfile.ZipInfo(f"f{i:03}/", folder_time)
                folder.external_attr = (0o40750 << 16) | 0x10
                z.writestr(folder, b"")
            for turn in range(3):
                for i in range(300):
                    name = f"f{i:03}/t{turn}.txt"
                    expected[name] = f"{i} {turn}".encode()
                    z.writestr(name, expected[name])
                if turn == 1:
                    z.writestr(deep, expected[deep])
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")  # the name given again
                        for data in (b"first", b"second", b"third"):
                            z.writestr("same.txt", data)
        folder_seconds = time.mktime(folder_time + (0, 0, -1))
        for extra, same, status in (([], b"first", 1), (["--overwrite"], b"third", 0)):
            results = []
            for threads in ("1", "8"):
                with self.subTest(extra=extra, threads=threads):
                    out = self.path(f"out{threads}{len(extra)}")
                    result = run("extract", archive, "-d", out, "--threads", threads, *extra)
                    results.append(result)
                    self.assertEqual(result.returncode, status, result.stderr)
                    for name, data in expected.items():
                        with open(os.path.join(out, name), "rb") as extracted:
                            self.assertEqual(extracted.read(), data, name)
                    with open(os.path.join(out, "same.txt"), "rb") as extracted:
                        self.assertEqual(extracted.read(), same)
                    for i in range(300):
                        info = os.stat(os.path.join(out, f"f{i:03}"))
                        self.assertEqual(stat.S_IMODE(info.st_mode), 0o750 & ~umask())
                        self.assertAlmostEqual(info.st_mtime, folder_seconds, delta=2)
            self.assertEqual(results[1].stderr, results[0].stderr)
            self.assertEqual(results[1].stdout, results[0].stdout)
            if status:
                self.assertEqual(results[0].stderr.decode(), f"zipkit: {archive}: 2 entries not extracted: their "
                                                             "files exist already (--overwrite replaces them)\n")


    def test_modes_stay_exact_under_a_default_acl(self):
        # A default ACL that would take bits from new files (group and others
        # read nothing) gives way to the entry's mode, as the umask does.
        target = self.path("out")
        os.makedirs(target)
        entries = struct.pack("<HHI", 0x01, 7, 0xFFFFFFFF) + struct.pack("<HHI", 0x04, 0, 0xFFFFFFFF) + \
            struct.pack("<HHI", 0x20, 0, 0xFFFFFFFF)
        try:
            os.setxattr(target, "system.posix_acl_default", struct.pack("<I", 2) + entries)
        except OSError as error:
            self.skipTest(f"no default ACL here: {error}")
        archive = self.path("modes.zip")
        with zipfile.ZipFile(archive, "w") as z:
            for name, mode in (("a.txt", 0o644), ("sub/b.sh", 0o755)):
                info = zipfile.ZipInfo(name)
                info.external_attr = (0o100000 | mode) << 16
                z.writestr(info, b"data")
        result = run("extract", archive, "-d", target)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name, mode in (("a.txt", 0o644), ("sub/b.sh", 0o755)):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(target, name)).st_mode), mode & ~umask(), name)


class AgainstInfoZip(WorkFolder):
    def test_reads_what_zip_r_wrote(self):
        root = self.make_tree(self.path("tree"))
        archive = self.path("infozip.zip")
        subprocess.run(["zip", "-q", "-r", archive, "tree"], cwd=self.work, check=True)
        if os.path.isdir("/usr/include/linux"):
            subprocess.run(["zip", "-q", "-r", archive, "/usr/include/linux"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        names = run("list", "--names", archive)
        self.assertEqual(names.returncode, 0, names.stderr)
        zipinfo = subprocess.run(["zipinfo", "-1", archive], capture_output=True, check=True)
        self.assertEqual(names.stdout, zipinfo.stdout)

        ours, theirs = self.path("ours"), self.path("theirs")
        result = run("extract", archive, "-d", ours)
        self.assertEqual(result.returncode, 0, result.stderr)
        subprocess.run(["unzip", "-q", archive, "-d", theirs], check=True)
        self.assertTrue(trees_equal(ours, theirs))
        self.assertTrue(trees_equal(os.path.join(ours, "tree"), root))

    def test_zip_tools_accept_what_add_wrote(self):
        root = self.make_tree(self.path("tree"))
        archive = self.path("ours.zip")
        result = run("add", archive, "tree", cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        tested = subprocess.run(["unzip", "-t", archive], capture_output=True)
        self.assertEqual(tested.returncode, 0, tested.stdout)
        self.assertIsNone(zipfile.ZipFile(archive).testzip())
        self.assertIn("tree/empty-folder/", zipfile.ZipFile(archive).namelist())
        subprocess.run(["unzip", "-q", archive, "-d", self.path("out")], check=True)
        self.assertTrue(trees_equal(self.path("out", "tree"), root))

        again = run("add", archive, "tree", cwd=self.work)
        self.assertEqual(again.returncode, 1)
        self.assertIn("tree/a.txt: File already exists", again.stderr.decode())
        open(os.path.join(root, "a.txt"), "wb").write(b"changed\n")
        replaced = run("add", archive, "tree/a.txt", "--replace", cwd=self.work)
        self.assertEqual(replaced.returncode, 0, replaced.stderr)
        self.assertEqual(zipfile.ZipFile(archive).read("tree/a.txt"), b"changed\n")

        named = run("add", archive, os.path.join(root, "a.txt"), "--as", "renamed/a.txt")
        self.assertEqual(named.returncode, 0, named.stderr)
        self.assertEqual(zipfile.ZipFile(archive).read("renamed/a.txt"), b"changed\n")

    def test_rm_mv_comment_round_trips(self):
        archive = self.fixture("five.zip")
        self.assertEqual(run("rm", archive, "e0.txt", "e3.txt").returncode, 0)
        self.assertEqual(run("mv", archive, "e1.txt", "one/e1.txt").returncode, 0)
        self.assertEqual(run("comment", archive, "--set", "archive note").returncode, 0)
        self.assertEqual(run("comment", archive, "e2.txt", "--set", "entry note").returncode, 0)
        zipinfo = subprocess.run(["zipinfo", "-1", archive], capture_output=True, check=True)
        self.assertEqual(zipinfo.stdout, b"one/e1.txt\ne2.txt\ne4.txt\n")
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.comment, b"archive note")
            self.assertEqual(z.getinfo("e2.txt").comment, b"entry note\0")
            self.assertEqual(z.read("one/e1.txt"), b"e1.txt")
            self.assertIsNone(z.testzip())
        self.assertEqual(run("comment", archive).stdout, b"archive note\n")
        self.assertEqual(run("comment", archive, "e2.txt").stdout, b"entry note\n")
        self.assertEqual(run("comment", archive, "e2.txt", "--remove").returncode, 0)
        self.assertEqual(zipfile.ZipFile(archive).getinfo("e2.txt").comment, b"")
        listing = run("list", archive).stdout.decode()
        self.assertIn("3 entries", listing)
        self.assertIn("Comment: archive note", listing)


class HostileArchives(WorkFolder):
    NAMES = ["../evil", "/abs/evil", "a/../../evil", "..\\evil", "C:/evil", "C:evil", "\\\\server\\share\\evil"]

    def make_hostile(self):
        archive = self.path("hostile.zip")
        with zipfile.ZipFile(archive, "w") as z:
            for name in self.NAMES:
                info = zipfile.ZipInfo("placeholder")
                info.filename = name  # zipfile would otherwise clean the name
                z.writestr(info, b"evil")
            z.writestr("good/ok.txt", b"fine")
            z.writestr("link/evil", b"through a link")
            z.writestr("victim", b"over a link")
            # Leads outside only through the link already in the target.
            via = zipfile.ZipInfo("via-link")
            via.create_system = 3
            via.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(via, b"link/evil")
        return archive

    def test_nothing_lands_outside_the_target(self):
        archive = self.make_hostile()
        self.assertEqual(sorted(zipfile.ZipFile(archive).namelist())[0], "../evil")
        outside = self.path("outside")
        os.makedirs(outside)
        target = self.path("box", "target")
        os.makedirs(target)
        os.symlink(outside, os.path.join(target, "link"))
        os.symlink(os.path.join(outside, "victim"), os.path.join(target, "victim"))

        for extra in ([], ["--overwrite"]):
            with self.subTest(extra=extra):
                result = run("extract", archive, "-d", target, *extra, cwd=self.path("box"))
                self.assertEqual(result.returncode, 1)
                errors = result.stderr.decode()
                for name in self.NAMES + ["link/evil", "victim"]:
                    self.assertIn(f"{archive}: {name}: ", errors)
                self.assertIn(f"{archive}: via-link: refusing a symbolic link to link/evil, outside the target folder "
                              "through the link link\n", errors)
                self.assertEqual(os.listdir(outside), [])
                self.assertEqual(sorted(os.listdir(self.path("box"))), ["target"])
                self.assertEqual(sorted(os.listdir(self.work)), ["box", "hostile.zip", "outside"])
                self.assertEqual(open(os.path.join(target, "good", "ok.txt"), "rb").read(), b"fine")
        self.assertFalse(os.path.exists("/abs/evil"))

    def test_links_anywhere_restores_a_tree_and_still_writes_through_none(self):
        # As Debian's alternatives make /usr/include/x86_64-linux-gnu/cblas.h:
        # a link to a file outside the tree, by absolute path and climbing.
        alternatives = self.path("alternatives")
        os.makedirs(alternatives)
        write_file(os.path.join(alternatives, "cblas.h-x86_64-linux-gnu"), b"the header")
        tree = self.path("include")
        os.makedirs(os.path.join(tree, "x86_64-linux-gnu"))
        write_file(os.path.join(tree, "stdio.h"), b"stdio")
        links = {"include/x86_64-linux-gnu/cblas.h": os.path.join(alternatives, "cblas.h-x86_64-linux-gnu"),
                 "include/climbing.h": "../../alternatives/cblas.h-x86_64-linux-gnu"}
        for name, points_to in links.items():
            os.symlink(points_to, self.path(name))
        archive = self.path("include.zip")
        self.assertEqual(run("add", archive, "include", cwd=self.work).returncode, 0)

        refused = run("extract", archive, "-d", self.path("by-default"))
        self.assertEqual(refused.returncode, 1)
        for name, points_to in links.items():
            self.assertIn(f"{archive}: {name}: refusing a symbolic link to {points_to}, outside the target folder",
                          refused.stderr.decode())
            self.assertFalse(os.path.lexists(self.path("by-default", name)))
        self.assertTrue(os.path.isfile(self.path("by-default", "include", "stdio.h")))

        restored = run("extract", archive, "--links-anywhere", "-d", self.path("out"))
        self.assertEqual((restored.returncode, restored.stderr), (0, b""))
        for name, points_to in links.items():
            self.assertEqual(os.readlink(self.path("out", name)), points_to)
        self.assertTrue(trees_equal(tree, self.path("out", "include")))

        # A link to anywhere is made, but nothing goes through it, nor over it.
        hostile = self.path("through.zip")
        with zipfile.ZipFile(hostile, "w") as z:
            for name, points_to in (("escape", alternatives), ("victim", alternatives + "/victim")):
                link = zipfile.ZipInfo(name)
                link.create_system = 3
                link.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(link, points_to)
            z.writestr("escape/evil", b"through a link")
            z.writestr("victim", b"over a link")
        for extra in ([], ["--overwrite"]):
            with self.subTest(extra=extra):
                result = run("extract", hostile, "--links-anywhere", "-d", self.path("box"), *extra)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"{hostile}: escape/evil: refusing to follow the symbolic link", result.stderr.decode())
                self.assertIn(f"{hostile}: victim: ", result.stderr.decode())
                self.assertEqual(os.listdir(alternatives), ["cblas.h-x86_64-linux-gnu"])

    def test_a_link_target_is_read_no_further_than_a_path(self):
        # Declares a 9-byte target; its data inflates to 1.5 GiB of zeros. Each
        # piece ends in a full flush, so copies of it make one deflate stream.
        archive = self.path("link-bomb.zip")
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        piece = compressor.compress(bytes(1 << 20)) + compressor.flush(zlib.Z_FULL_FLUSH)
        write_file(archive, raw_archive("link", piece * 1536 + b"\x03\x00", size=9, crc=zlib.crc32(b"target.tx"),
                                        method=8, unix_mode=stat.S_IFLNK | 0o777))
        process = subprocess.Popen([TOOL, "extract", archive, "-d", self.path("out")], stderr=subprocess.PIPE)
        errors = process.stderr.read().decode()
        _, status, usage = os.wait4(process.pid, 0)
        self.assertLess(usage.ru_maxrss, 256 << 10, "peak resident kilobytes")
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)
        # Refused as too long, or as corrupt where reading stops at the size declared.
        self.assertRegex(errors, f"^zipkit: {re.escape(archive)}: link: [^\n]+\n$")
        self.assertFalse(os.path.lexists(self.path("out", "link")))
        # The longest a link may hold is made; one byte more is refused.
        longest = os.pathconf("/", "PC_PATH_MAX") - 1
        honest = self.path("long-links.zip")
        with zipfile.ZipFile(honest, "w", zipfile.ZIP_DEFLATED) as z:
            climbing_none = ("a/" * longest)[:longest - 1]
            for name, target in (("longest", climbing_none + "b"), ("too-long", climbing_none + "bb")):
                link = zipfile.ZipInfo(name)
                link.create_system = 3
                link.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(link, target)
        result = run("extract", honest, "-d", self.path("long"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), f"zipkit: {honest}: too-long: refusing a symbolic link whose target "
                                                 f"is longer than {longest} bytes\n")
        self.assertEqual(len(os.readlink(self.path("long", "longest"))), longest)

    def test_no_command_reads_past_the_declared_size(self):
        longer = "the content is longer than the 1000 bytes its entry declares"
        for name in ("overlong-deflated.zip", "overlong-stored.zip"):
            with self.subTest(name=name):
                archive = self.fixture(name)
                cat = run("cat", archive, "bomb.txt")
                self.assertEqual(cat.returncode, 1)
                self.assertLessEqual(len(cat.stdout), 1000)
                self.assertIn(f"zipkit: {archive}: bomb.txt: ", cat.stderr.decode())
                self.assertIn(longer, cat.stderr.decode())
                tested = run("test", archive)
                self.assertEqual(tested.returncode, 1)
                self.assertIn(longer, tested.stderr.decode())
                # A file may grow to 64 KiB here: a write beyond would end the tool by SIGXFSZ.
                target = self.path("out-" + name)
                limited = subprocess.run(
                    [TOOL, "extract", archive, "-d", target], capture_output=True, stdin=subprocess.DEVNULL,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536)))
                self.assertEqual(limited.returncode, 1, limited.stderr)
                self.assertIn(longer, limited.stderr.decode())
                self.assertEqual(os.listdir(target), [])

    def test_existing_files_stay_without_overwrite(self):
        archive = self.fixture("five.zip")
        target = self.path("out")
        os.makedirs(target)
        open(os.path.join(target, "e1.txt"), "wb").write(b"mine")
        result = run("extract", archive, "-d", target)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(f"zipkit: {archive}: 1 entry not extracted: its file exists already (--overwrite replaces it)"
                         "\n", result.stderr.decode())
        self.assertEqual(open(os.path.join(target, "e1.txt"), "rb").read(), b"mine")
        self.assertEqual(open(os.path.join(target, "e2.txt"), "rb").read(), b"e2.txt")
        self.assertEqual(run("extract", archive, "-d", target, "--overwrite").returncode, 0)
        self.assertEqual(open(os.path.join(target, "e1.txt"), "rb").read(), b"e1.txt")
        self.assertEqual(run("extract", archive, "e4.txt", "-d", self.path("one")).returncode, 0)
        self.assertEqual(os.listdir(self.path("one")), ["e4.txt"])


def one_of(names):
    """Names as the tool lists them in a sentence: "a, b or c"."""
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " or " + names[-1]


def make_archive(path, entries):
    """An archive written by Python's zipfile: name to bytes (None for a folder)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, b"" if data is None else data)
    return path


def raw_archive(name, data, size, crc, method, unix_mode):
    """One entry written by hand, its sizes and CRC as given rather than as its data has them."""
    name = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(data), size, len(name), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, 0, method, 0, 0x21, crc, len(data), size,
                          len(name), 0, 0, 0, 0, unix_mode << 16, 0)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central) + len(name), len(local) + len(name) + len(data),
                      0)
    return local + name + data + central + name + end


def read_bytes(path):
    with open(path, "rb") as source:
        return source.read()


def write_file(path, data, mode="wb"):
    with open(path, mode) as out:
        out.write(data)


def stored_bytes(path):
    """Each entry's local header fields and compressed data, as stored."""
    found = {}
    with zipfile.ZipFile(path) as z, open(path, "rb") as raw:
        for info in z.infolist():
            raw.seek(info.header_offset)
            header = raw.read(30)
            name_length, extra_length = int.from_bytes(header[26:28], "little"), int.from_bytes(header[28:30], "little")
            raw.seek(info.header_offset + 30 + name_length + extra_length)
            found[info.filename] = (info.CRC, info.compress_type, raw.read(info.compress_size))
    return found


class Patterns(WorkFolder):
    """Entry arguments as shell patterns, one row a command line."""

    ENTRIES = {
        "src/": None, "src/a.cpp": b"a", "src/b.h": b"b", "src/sub/c.cpp": b"c", "f1.c": b"f1", "f2.c": b"f2",
        "f[1].c": b"bracket", "docs/guide.md": b"guide", "-dash.txt": b"dash", "README": b"readme",
    }

    def test_cases(self):
        all_names = list(self.ENTRIES)
        cases = [
            # arguments (A the archive, OUT a fresh folder), status, standard output, stderr holds,
            # names left in the archive (None: unchanged), files in OUT (None: not looked at)
            (["list", "--names", "A", "src/*.cpp"], 0, "src/a.cpp\n", "", None, None),
            (["list", "--names", "A", "src/"], 0, "src/\nsrc/a.cpp\nsrc/b.h\nsrc/sub/c.cpp\n", "", None, None),
            (["list", "--names", "A", "src"], 0, "src/\nsrc/a.cpp\nsrc/b.h\nsrc/sub/c.cpp\n", "", None, None),
            (["list", "--names", "A", "src/**.cpp"], 0, "src/a.cpp\nsrc/sub/c.cpp\n", "", None, None),
            (["list", "--names", "A", "**/*.cpp"], 0, "src/a.cpp\nsrc/sub/c.cpp\n", "", None, None),
            (["list", "--names", "A", "*.cpp"], 1, "", "A: *.cpp: No such file", None, None),
            (["list", "--names", "A", "f[12].c"], 0, "f1.c\nf2.c\n", "", None, None),
            (["list", "--names", "A", "f[1].c"], 0, "f1.c\nf[1].c\n", "", None, None),
            (["list", "--names", "A", "f\\[1\\].c"], 0, "f[1].c\n", "", None, None),
            (["list", "--names", "A", "--", "-dash.txt"], 0, "-dash.txt\n", "", None, None),
            (["list", "--names", "A", "src/*.cpp", "zzz"], 1, "src/a.cpp\n", "A: zzz: No such file", None, None),
            (["cat", "A", "README", "f?.c"], 0, "readmef1f2", "", None, None),
            (["cat", "A", "f?.c", "nothing"], 1, "f1f2", "A: nothing: No such file", None, None),
            (["test", "A", "src/"], 0, "A: 4 entries, no errors\n", "", None, None),
            (["test", "-v", "A", "docs"], 0, "OK: docs/guide.md\nA: 1 entry, no errors\n", "", None, None),
            (["test", "A", "nothing"], 1, "", "A: nothing: No such file", None, None),
            (["extract", "A", "src/*.cpp", "-d", "OUT"], 0, "", "", None, ["src/a.cpp"]),
            (["extract", "-v", "A", "docs", "-d", "OUT"], 0, "extracted: docs/guide.md\n", "", None, ["docs/guide.md"]),
            (["extract", "A", "src/sub/", "nothing", "-d", "OUT"], 1, "", "A: nothing: No such file", None,
             ["src/sub/c.cpp"]),
            (["rm", "A", "src"], 0, "", "", [n for n in all_names if not n.startswith("src/")], None),
            (["rm", "-v", "A", "f?.c"], 0, "removing: f1.c\nremoving: f2.c\n", "",
             [n for n in all_names if n not in ("f1.c", "f2.c")], None),
            (["rm", "A", "README", "nothing"], 1, "", "A: nothing: No such file", all_names, None),
        ]
        for number, (args, status, stdout, stderr, names, files) in enumerate(cases):
            with self.subTest(args=args):
                archive = make_archive(self.path(f"a{number}.zip"), self.ENTRIES)
                out = self.path(f"out{number}")
                line = [archive if a == "A" else out if a == "OUT" else a for a in args]
                result = run(*line)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout.decode(), stdout.replace("A:", archive + ":"))
                if stderr:
                    self.assertIn("zipkit: " + stderr.replace("A:", archive + ":"), result.stderr.decode())
                else:
                    self.assertEqual(result.stderr, b"")
                self.assertEqual(zipfile.ZipFile(archive).namelist(), all_names if names is None else names)
                if files is not None:
                    found = sorted(os.path.relpath(os.path.join(d, f), out).replace(os.sep, "/")
                                   for d, _, fs in os.walk(out) for f in fs)
                    self.assertEqual(found, files)


class Update(WorkFolder):
    """add: -u, --freshen, -i and -x, -q and -v."""

    def make_project(self):
        root = self.path("proj")
        files = {
            "a.txt": b"alpha " * 100, "big.bin": bytes(range(256)) * 400, "sub/c.txt": b"gamma " * 50,
            "build/x.o": b"object", "src/m.cpp": b"int main() {}\n", "src/m.o": b"object", ".git/config": b"[core]",
        }
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            write_file(os.path.join(root, name), data)
        return root

    def test_update_replaces_only_changed_files_and_copies_the_rest(self):
        root = self.make_project()
        os.symlink("a.txt", os.path.join(root, "link"))
        archive = self.path("p.zip")
        self.assertEqual(run("add", archive, "proj", cwd=self.work).returncode, 0)
        before = stored_bytes(archive)

        # Same size, newer time: replaced. A new file: added. The rest untouched.
        write_file(os.path.join(root, "a.txt"), b"ALPHA " * 100)
        later = os.stat(os.path.join(root, "a.txt")).st_mtime + 10
        os.utime(os.path.join(root, "a.txt"), (later, later))
        write_file(os.path.join(root, "new.txt"), b"new")
        result = run("add", "-u", "-v", archive, "proj", cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), "replacing: proj/a.txt\nadding: proj/new.txt\n")
        after = stored_bytes(archive)
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.read("proj/a.txt"), b"ALPHA " * 100)
            self.assertEqual(z.read("proj/new.txt"), b"new")
        for name in before:
            if name != "proj/a.txt":
                self.assertEqual(after[name], before[name], name)
        self.assertNotEqual(after["proj/a.txt"], before["proj/a.txt"])

        # Nothing changed, the link neither: nothing is written, and the status says so, as zip -u's does.
        content = open(archive, "rb").read()
        for option in ("--update", "--freshen"):
            with self.subTest(option):
                again = run("add", option, "-v", archive, "proj", cwd=self.work)
                self.assertEqual((again.returncode, again.stdout, again.stderr.decode()),
                                 (12, b"", f"zipkit: {archive}: nothing to {option[2:]}: every entry is up to date\n"))
                self.assertEqual(open(archive, "rb").read(), content)

        # A link to another target is replaced.
        os.remove(os.path.join(root, "link"))
        os.symlink("sub/c.txt", os.path.join(root, "link"))
        relinked = run("add", "-u", "-v", archive, "proj", cwd=self.work)
        self.assertEqual((relinked.returncode, relinked.stdout), (0, b"replacing: proj/link\n"), relinked.stderr)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.read("proj/link"), b"sub/c.txt")

        # --freshen replaces a file of another size but adds no new file.
        write_file(os.path.join(root, "sub", "c.txt"), b"longer gamma")
        write_file(os.path.join(root, "newer.txt"), b"newer")
        fresh = run("add", "--freshen", "-v", archive, "proj", cwd=self.work)
        self.assertEqual(fresh.returncode, 0, fresh.stderr)
        self.assertEqual(fresh.stdout.decode(), "replacing: proj/sub/c.txt\n")
        with zipfile.ZipFile(archive) as z:
            self.assertNotIn("proj/newer.txt", z.namelist())
            self.assertEqual(z.read("proj/sub/c.txt"), b"longer gamma")

    def test_existing_entries_without_update_and_the_quiet_flag(self):
        self.make_project()
        archive = self.path("p.zip")
        self.assertEqual(run("add", archive, "proj/a.txt", "proj/sub", cwd=self.work).returncode, 0)
        content = open(archive, "rb").read()
        loud = run("add", archive, "proj/a.txt", "proj/sub", cwd=self.work)
        self.assertEqual(loud.returncode, 1)
        self.assertEqual(loud.stderr.decode(),
                         f"zipkit: {archive}: proj/a.txt: File already exists\n"
                         f"zipkit: {archive}: proj/sub/c.txt: File already exists\n"
                         f"zipkit: {archive}: 2 entries exist; --update replaces those whose files changed, "
                         "--replace all of them\n")
        quiet = run("add", "-q", archive, "proj/a.txt", cwd=self.work)
        self.assertEqual(quiet.returncode, 1)
        self.assertEqual(quiet.stderr.decode(), f"zipkit: {archive}: proj/a.txt: File already exists\n")
        self.assertEqual(open(archive, "rb").read(), content)
        for clash in (["--replace", "-u"], ["-u", "--freshen"], ["-q", "-v"]):
            with self.subTest(clash=clash):
                self.assertEqual(run("add", *clash, archive, "proj/a.txt", cwd=self.work).returncode, 2)

    def test_include_and_exclude_patterns(self):
        self.make_project()
        cases = [
            ([], ["proj/", "proj/.git/", "proj/.git/config", "proj/a.txt", "proj/big.bin", "proj/build/",
                  "proj/build/x.o", "proj/src/", "proj/src/m.cpp", "proj/src/m.o", "proj/sub/", "proj/sub/c.txt"]),
            (["-x", "*.o", "-x", ".git", "--exclude", "build/"],
             ["proj/", "proj/a.txt", "proj/big.bin", "proj/src/", "proj/src/m.cpp", "proj/sub/", "proj/sub/c.txt"]),
            (["-i", "*.txt"], ["proj/a.txt", "proj/sub/c.txt"]),
            (["-i", "src", "-x", "*.o"], ["proj/src/", "proj/src/m.cpp"]),
            (["-x", "proj/sub", "-x", "**/.git", "-i", "*.txt", "-i", "*.o"], ["proj/a.txt", "proj/build/x.o",
                                                                           "proj/src/m.o"]),
        ]
        for number, (patterns, names) in enumerate(cases):
            with self.subTest(patterns=patterns):
                archive = self.path(f"p{number}.zip")
                result = run("add", archive, "proj", *patterns, cwd=self.work)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(zipfile.ZipFile(archive).namelist()), names)
        nothing = run("add", self.path("none.zip"), "proj", "-x", "proj", cwd=self.work)
        self.assertEqual(nothing.returncode, 12)
        self.assertIn("nothing to add", nothing.stderr.decode())
        self.assertFalse(os.path.exists(self.path("none.zip")))

    def test_update_agrees_with_info_zip(self):
        root = self.make_project()
        ours, theirs = self.path("ours.zip"), self.path("theirs.zip")
        self.assertEqual(run("add", ours, "proj", cwd=self.work).returncode, 0)
        subprocess.run(["zip", "-q", "-r", theirs, "proj"], cwd=self.work, check=True)
        # Info-ZIP compares times only; zipkit the size too, so the time moves here.
        write_file(os.path.join(root, "big.bin"), b"more", "ab")
        later = os.stat(os.path.join(root, "big.bin")).st_mtime + 10
        os.utime(os.path.join(root, "big.bin"), (later, later))
        write_file(os.path.join(root, "added.txt"), b"added")
        self.assertEqual(run("add", "-u", ours, "proj", cwd=self.work).returncode, 0)
        subprocess.run(["zip", "-q", "-u", "-r", theirs, "proj"], cwd=self.work, check=True)
        with zipfile.ZipFile(ours) as a, zipfile.ZipFile(theirs) as b:
            self.assertEqual(sorted(a.namelist()), sorted(b.namelist()))
            for name in a.namelist():
                self.assertEqual(a.read(name), b.read(name), name)


    def test_dash_writes_the_archive_to_standard_output(self):
        root = self.make_project()
        result = run("add", "-v", "-", "proj", "-x", ".git", cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        archive = self.path("piped.zip")
        write_file(archive, result.stdout)
        tested = subprocess.run(["unzip", "-t", archive], capture_output=True)
        self.assertEqual(tested.returncode, 0, tested.stdout)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.read("proj/big.bin"), open(os.path.join(root, "big.bin"), "rb").read())
            names = z.namelist()
        self.assertNotIn("proj/.git/config", names)
        # The names go to standard error, which holds nothing else.
        self.assertEqual(result.stderr.decode(), "".join(f"adding: {name}\n" for name in names))
        self.assertFalse(os.path.exists(self.path("-")))

        with open("/dev/full", "wb") as device:
            full = subprocess.run([TOOL, "add", "-", "proj"], cwd=self.work, stdout=device, stderr=subprocess.PIPE)
        self.assertEqual(full.returncode, 1)
        self.assertIn("zipkit: standard output: No space left on device", full.stderr.decode())

        leader, follower = pty.openpty()
        self.addCleanup(os.close, leader)
        with open(follower, "wb") as terminal:
            refused = subprocess.run([TOOL, "add", "-", "proj"], cwd=self.work, stdout=terminal,
                                     stderr=subprocess.PIPE)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr, b"zipkit: standard output: refusing to write an archive to a terminal\n")


class Listing(WorkFolder):
    """list -v and list --json against what Python's zipfile reads."""

    def make(self):
        archive = self.path("l.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr(zipfile.ZipInfo("dir/", (2024, 5, 1, 12, 30, 0)), b"")
            info = zipfile.ZipInfo("dir/text.txt", (2024, 5, 1, 12, 30, 10))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.comment = b"a note"
            z.writestr(info, b"text " * 200)
            z.writestr(zipfile.ZipInfo("stored.bin", (2023, 12, 31, 23, 59, 58)), bytes(range(256)))
            # Not ASCII, so stored as UTF-8 and read back as it is.
            z.writestr("odd \"n\u00e4me\" \\ \t.txt", b"odd")
            z.writestr("caf\u00e9.txt", b"cafe")
            link = zipfile.ZipInfo("link", (2024, 5, 1, 12, 30, 0))
            link.create_system = 3
            link.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(link, b"dir/text.txt")
            setuid = zipfile.ZipInfo("tool", (2024, 5, 1, 12, 30, 0))
            setuid.create_system = 3
            setuid.external_attr = (stat.S_IFREG | 0o4750) << 16
            z.writestr(setuid, b"#!/bin/sh\n")
        return archive

    def test_json_lists_every_field_for_scripts(self):
        archive = self.make()
        result = run("list", "--json", archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = json.loads(result.stdout)
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        self.assertEqual([e["name"] for e in listed], [i.filename for i in infos])
        for entry, info in zip(listed, infos):
            with self.subTest(name=info.filename):
                self.assertEqual(sorted(entry), sorted(["name", "size", "compressed_size", "crc32", "modified",
                                                        "method", "mode", "type", "encrypted", "comment"]))
                self.assertEqual(entry["size"], info.file_size)
                self.assertEqual(entry["compressed_size"], info.compress_size)
                self.assertEqual(entry["crc32"], info.CRC)
                local = time.mktime(info.date_time + (0, 0, -1))
                self.assertEqual(entry["modified"], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(local)))
                self.assertEqual(entry["method"], {0: "store", 8: "deflate"}[info.compress_type])
                mode = info.external_attr >> 16
                kind = "folder" if info.is_dir() else "link" if stat.S_ISLNK(mode) else "file"
                self.assertEqual(entry["type"], kind)
                # zipfile stores no file type bits for what it writes; the type stands in the mode all the same.
                self.assertEqual(entry["mode"] & 0o7777, mode & 0o7777)
                self.assertEqual(stat.S_IFMT(entry["mode"]),
                                 {"folder": stat.S_IFDIR, "link": stat.S_IFLNK, "file": stat.S_IFREG}[kind])
                self.assertIs(entry["encrypted"], False)
                self.assertEqual(entry["comment"], info.comment.decode())
        self.assertEqual(json.loads(run("list", "--json", archive, "nothing*").stdout or b"[]"), [])
        self.assertEqual(json.loads(run("list", "--json", archive, "stored.bin").stdout)[0]["size"], 256)

    def test_verbose_columns(self):
        archive = self.make()
        result = run("list", "-v", archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0].split(), ["Method", "Size", "Compressed", "Ratio", "CRC-32", "Mode", "Modified",
                                            "Name"])
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        for line, info in zip(lines[1:], infos):
            with self.subTest(name=info.filename):
                fields = line.split(None, 8)
                method = {0: "store", 8: "deflate"}[info.compress_type]
                saved = math.floor(100 * (1 - info.compress_size / info.file_size) + 0.5) if info.file_size else 0
                self.assertEqual(fields[:5], [method, str(info.file_size), str(info.compress_size), f"{saved}%",
                                              f"{info.CRC:08x}"])
                kind = "d" if info.is_dir() else "l" if stat.S_ISLNK(info.external_attr >> 16) else "-"
                self.assertEqual(fields[5], kind + stat.filemode(info.external_attr >> 16)[1:])
                # The tab is escaped, as every control character is on a listing.
                self.assertEqual(fields[8], info.filename.replace("\t", "\\t"))
        self.assertIn(f"{len(infos)} entries", lines[-1])
        self.assertEqual(run("list", "-v", "--json", archive).returncode, 2)

    def test_quiet_gives_the_entries_lines_alone(self):
        archive = self.make()
        with zipfile.ZipFile(archive, "a") as z:
            z.comment = b"the archive's comment"
        entries = len(zipfile.ZipFile(archive).infolist())
        # unzip -qql lists as many lines, a name at the end of each.
        theirs = subprocess.run(["unzip", "-qql", archive], capture_output=True, check=True).stdout.splitlines()
        self.assertEqual(len(theirs), entries)
        for args, head, foot in (([], 1, 2), (["-v"], 1, 2), (["--names"], 0, 0), (["-0"], 0, 0),
                                 (["--json"], 0, 0)):
            with self.subTest(args=args):
                loud, quiet = run("list", *args, archive), run("list", "-q", *args, archive)
                self.assertEqual((quiet.returncode, quiet.stderr), (0, b""))
                lines = loud.stdout.splitlines(keepends=True)
                self.assertEqual(quiet.stdout, b"".join(lines[head:len(lines) - foot]))
                if args in ([], ["-v"]):
                    self.assertEqual([line.split(b"  ")[-1] for line in quiet.stdout.splitlines()],
                                     # unzip shows a tab as ^I.
                                     [line.split(b"   ")[-1].replace(b"^I", b"\\t") for line in theirs])
        # Failures are no notes.
        missing = run("list", "-q", archive, "nothing")
        self.assertEqual((missing.returncode, missing.stdout), (1, b""))
        self.assertEqual(missing.stderr.decode(), f"zipkit: {archive}: nothing: No such file\n")
        for args in (["cat", "-q", archive, "dir/text.txt"], ["cat", archive, "dir/text.txt", "--quiet"]):
            with self.subTest(args=args):
                shown = run(*args)
                self.assertEqual((shown.returncode, shown.stdout, shown.stderr), (0, b"text " * 200, b""))
        failed = run("cat", "-q", archive, "nothing")
        self.assertEqual((failed.returncode, failed.stderr.decode()), (1, f"zipkit: {archive}: nothing: No such file\n"))


class NamesInCodePages(WorkFolder):
    """-O CHARSET: names Windows tools stored in their code page, without the UTF-8 flag, as Python decodes them."""

    CASES = [("CP437", "cp437", "Gr\u00f6\u00dfe/\u00e9t\u00e9.txt"),
             ("CP866", "cp866", "\u041f\u0440\u0438\u0432\u0435\u0442/\u0444\u0430\u0439\u043b.txt"),
             ("SHIFT_JIS", "shift_jis", "\u65e5\u672c\u8a9e/\u30bd\u30d5\u30c8.txt"),
             ("GBK", "gbk", "\u4e2d\u6587/\u6587\u4ef6.txt")]

    def make(self, codec, name, extra=()):
        archive = self.path(codec + ".zip")
        with zipfile.ZipFile(archive, "w") as z:
            for raw, data in [(name.encode(codec), b"in " + codec.encode()), (b"plain.txt", b"plain"), *extra]:
                info = RawNameInfo(raw)
                z.writestr(info, data)
            z.writestr("flagged-caf\u00e9.txt", b"flagged")
        return archive

    def test_names_read_in_the_code_page_named(self):
        for charset, codec, name in self.CASES:
            with self.subTest(charset=charset):
                archive = self.make(codec, name)
                with zipfile.ZipFile(archive, metadata_encoding=codec) as z:
                    expected = "".join(n + "\n" for n in z.namelist())
                self.assertIn(name, expected)
                listed = run("list", "--names", "-O", charset, archive)
                self.assertEqual((listed.returncode, listed.stderr), (0, b""))
                self.assertEqual(listed.stdout.decode(), expected)
                folder = name.split("/")[0]
                shown = run("cat", "--names-from", charset, archive, folder + "/*")
                self.assertEqual((shown.returncode, shown.stdout), (0, b"in " + codec.encode()))
                tested = run("test", "-v", "-O", charset, archive)
                self.assertEqual(tested.returncode, 0, tested.stderr)
                self.assertIn(("OK: " + name + "\n").encode(), tested.stdout)
                out = self.path("out-" + codec)
                extracted = run("extract", "-q", "-O", charset, archive, "-d", out)
                self.assertEqual(extracted.returncode, 0, extracted.stderr)
                with open(os.path.join(out, *name.split("/")), "rb") as data:
                    self.assertEqual(data.read(), b"in " + codec.encode())
                # Without -O the stored bytes stay the name.
                self.assertIn(name.encode(codec) + b"\0", run("list", "-0", archive).stdout)

    def test_rm_mv_and_comment_name_entries_as_shown(self):
        charset, codec, name = self.CASES[1]
        folder = name.split("/")[0] + "/"
        for args, status, names in ((["rm", "A", name], 0, ["plain.txt", "flagged-caf\u00e9.txt"]),
                                    (["mv", "A", name, "renamed.txt"], 0,
                                     ["renamed.txt", "plain.txt", "flagged-caf\u00e9.txt"]),
                                    (["mv", "A", folder, "moved/"], 0,
                                     ["moved/" + name.split("/")[1], "plain.txt", "flagged-caf\u00e9.txt"]),
                                    (["comment", "A", name, "--set", "noted"], 0, None)):
            with self.subTest(args=args[:1]):
                archive = self.make(codec, name)
                line = [archive if a == "A" else a for a in args]
                stored = run(*line)
                self.assertEqual(stored.returncode, 1, "without -O the name is not the one stored")
                self.assertIn(b"No such file", stored.stderr)
                shown = run(*line, "-O", charset)
                self.assertEqual((shown.returncode, shown.stderr), (status, b""))
                if names is not None:
                    with zipfile.ZipFile(archive, metadata_encoding=codec) as z:
                        self.assertEqual(z.namelist(), names)
        self.assertEqual(run("comment", archive, name, "-O", charset).stdout, b"noted\n")

    def test_names_that_do_not_convert_are_named_and_kept(self):
        archive = self.make("shift_jis", "\u65e5\u672c.txt", [(b"bad-\x82\xff.txt", b"bad")])
        for args in (["list", "--names"], ["test"], ["extract", "-q", "-d", self.path("out")]):
            with self.subTest(args=args[0]):
                result = run(*args, "-O", "SHIFT_JIS", archive)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, ("zipkit: " + archive).encode() +
                                 b": bad-\\x82\\xff.txt: the name is not SHIFT_JIS text; kept as stored\n")
        self.assertEqual(run("list", "-0", "-O", "SHIFT_JIS", archive).stdout,
                         "\u65e5\u672c.txt\0plain.txt\0bad-".encode() + b"\x82\xff.txt\0flagged-caf\xc3\xa9.txt\0")
        unknown = run("list", "-O", "NO-SUCH-CODE", archive)
        self.assertEqual(unknown.returncode, 2)
        self.assertIn(b"NO-SUCH-CODE: the system converts no names from it", unknown.stderr)


def iconv_single_bytes():
    """Every charset `iconv -l` names, and what glibc's iconv makes of each byte 0x00-0xff alone: {charset: {byte: text}}
    (bytes that are no text alone left out). Called through ctypes, as the tool calls it."""
    libc = ctypes.CDLL(None)
    libc.iconv_open.restype = ctypes.c_void_p
    libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.iconv.restype = ctypes.c_size_t
    libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                           ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
    libc.iconv_close.argtypes = [ctypes.c_void_p]
    failed = ctypes.c_size_t(-1).value
    listed = subprocess.run(["iconv", "-l"], capture_output=True, text=True, check=True).stdout
    tables = {}
    for charset in sorted({name.strip().rstrip("/") for name in listed.replace(",", " ").split()} - {""}):
        converter = libc.iconv_open(b"UTF-8", charset.encode())
        if converter in (None, ctypes.c_void_p(-1).value):
            continue
        table = {}
        for byte in range(256):
            source = ctypes.create_string_buffer(bytes([byte]), 1)
            output = ctypes.create_string_buffer(32)
            in_at, in_left = ctypes.c_char_p(ctypes.addressof(source)), ctypes.c_size_t(1)
            out_at, out_left = ctypes.c_char_p(ctypes.addressof(output)), ctypes.c_size_t(32)
            libc.iconv(converter, None, None, None, None)
            if (libc.iconv(converter, ctypes.byref(in_at), ctypes.byref(in_left), ctypes.byref(out_at),
                           ctypes.byref(out_left)) != failed and in_left.value == 0 and
                    libc.iconv(converter, None, None, ctypes.byref(out_at), ctypes.byref(out_left)) != failed):
                table[byte] = output.raw[:32 - out_left.value].decode("utf-8", "replace")
        libc.iconv_close(converter)
        tables[charset] = table
    return tables


def outside_files(work, target, archive):
    """What stands in work besides the archive, the target folder with what it holds, and the folders above it."""
    found = []
    for folder, folders, files in os.walk(work):
        for name in folders + files:
            path = os.path.join(folder, name)
            if path != archive and os.path.commonpath([path, target]) not in (target, path):
                found.append(path)
    return found


class NamesThatWouldNotNameTheStoredEntry(WorkFolder):
    """-O CHARSET where a byte decodes to U+0000, '/' or '\\': the name the file system is given is the one checked."""

    def test_a_nul_from_the_code_page_does_not_climb_out(self):
        # glibc's ISIRI-3342 decodes 0x80 to U+0000: the check used to judge "..\0", the file system got "..".
        archive = self.path("escape.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr(RawNameInfo(b"..\x80/..\x80/escaped.txt"), b"escaped")
            z.writestr(RawNameInfo(b"\xc1\xc2.txt"), b"kept")
        target = self.path("a", "b", "target")
        os.makedirs(target)
        for charset in ("ISIRI-3342", "ISIRI3342"):
            with self.subTest(charset=charset):
                extracted = subprocess.run([TOOL, "extract", "-O", charset, archive], cwd=target,
                                           capture_output=True, stdin=subprocess.DEVNULL)
                self.assertEqual(outside_files(self.work, target, archive), [])
                self.assertEqual(extracted.returncode, 1)
                self.assertEqual(extracted.stderr.decode(), f"zipkit: {archive}: ..\\x80/..\\x80/escaped.txt: in "
                                 f"{charset} the name would hold a NUL character; kept as stored\n")
                # Kept as stored, it is a name of three parts below the target; the good name converts.
                self.assertEqual(read_bytes(os.path.join(os.fsencode(target), b"..\x80", b"..\x80", b"escaped.txt")),
                                 b"escaped")
                self.assertEqual(read_bytes(os.path.join(target, "\u0627\u0621.txt")), b"kept")
                shutil.rmtree(target)
                os.makedirs(target)

    def test_a_name_or_link_holding_nul_is_refused_whatever_made_it(self):
        archive = self.path("nul-link.zip")
        with zipfile.ZipFile(archive, "w") as z:
            link = zipfile.ZipInfo("up")
            link.create_system = 3
            link.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(link, b"..\0/inside")
            z.writestr("fine.txt", b"fine")
        for extra in ([], ["--links-anywhere"]):
            with self.subTest(extra=extra):
                target = self.path("box", "target" + "".join(extra))
                extracted = run("extract", *extra, archive, "-d", target)
                self.assertEqual(extracted.returncode, 1)
                self.assertEqual(extracted.stderr.decode(), f"zipkit: {archive}: up: refusing a symbolic link whose target "
                                 f"holds a NUL byte\n")
                self.assertFalse(os.path.lexists(os.path.join(target, "up")))
                self.assertEqual(read_bytes(os.path.join(target, "fine.txt")), b"fine")

    def test_every_iconv_charset_that_decodes_a_byte_to_nul_or_a_separator(self):
        """Each charset, each byte alone: where one decodes to U+0000, '/' or '\\', names built to climb out through
        it, or to move folders, are refused and kept as stored, and nothing lands outside the target; a name of the
        same charset that keeps its folders converts."""
        tables = iconv_single_bytes()
        self.assertIn("ISIRI-3342", tables)
        swept = 0
        for charset, table in sorted(tables.items()):
            tricks = [(byte, text) for byte, text in table.items() if text in ("\0", "/", "\\") and chr(byte) != text]
            if not tricks:
                continue
            spelled = {}
            for byte, text in sorted(table.items(), key=lambda item: (chr(item[0]) != item[1], item[0])):
                spelled.setdefault(text, bytes([byte]))
            good = next((bytes([b]) for b, t in sorted(table.items()) if b >= 0x80 and len(t) == 1 and t.isalnum()),
                        None)
            names = []
            for byte, text in tricks:
                trick = bytes([byte])
                separator = trick if text != "\0" else spelled.get("/")
                if text == "\0" and separator and "." in spelled and "x" in spelled:
                    names.append(spelled["."] * 2 + trick + separator + spelled["."] * 2 + trick + separator +
                                 spelled["x"])
                if text != "\0" and "." in spelled and "x" in spelled:
                    names.append((spelled["."] * 2 + trick) * 2 + spelled["x"])
                if text != "\0" and good:
                    names.append(good + trick + good)
            if spelled.get("/") != b"/" and good:
                # The stored '/' is another character in this charset: the stored folders would go.
                names.append(good + b"/" + good)
            names = [name for name in dict.fromkeys(names) if any(b >= 0x80 for b in name)]
            if not names:
                continue
            swept += 1
            with self.subTest(charset=charset):
                archive = self.path("sweep.zip")
                with zipfile.ZipFile(archive, "w") as z:
                    for name in names:
                        z.writestr(RawNameInfo(name), b"trick")
                    if good:
                        z.writestr(RawNameInfo(good * 3), b"good")
                target = self.path("a", "b", "target")
                extracted = run("extract", "-O", charset, archive, "-d", target)
                self.assertEqual(outside_files(self.work, target, archive), [])
                self.assertEqual(extracted.returncode, 1, extracted.stderr)
                reports = extracted.stderr.decode().splitlines()
                self.assertEqual(len(reports), len(names), reports)
                self.assertTrue(all(line.endswith("; kept as stored") for line in reports), reports)
                if good:
                    self.assertEqual(read_bytes(os.path.join(target, table[good[0]] * 3)), b"good")
                shutil.rmtree(self.path("a"))
        self.assertGreater(swept, 2)


class Deflate64Entries(WorkFolder):
    """Entries 7-Zip deflated with Deflate64 (method 9): cat, test and extract read them as 7-Zip does."""

    def test_read_as_7zip_reads_them(self):
        archive = self.fixture("deflate64.zip")
        subprocess.run(["7zz", "x", "-bd", "-o" + self.path("by-7zip"), archive], check=True, capture_output=True)
        names = sorted(os.listdir(self.path("by-7zip")))
        self.assertEqual(names, ["far.bin", "repeats.bin", "runs.bin"])
        extracted = run("extract", "-q", archive, "-d", self.path("by-zipkit"))
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        self.assertEqual(filecmp.cmpfiles(self.path("by-7zip"), self.path("by-zipkit"), names, shallow=False)[0], names)
        with open(self.path("by-7zip", "far.bin"), "rb") as far:
            self.assertEqual(run("cat", archive, "far.bin").stdout, far.read())
        tested = run("test", archive)
        self.assertEqual((tested.returncode, tested.stdout.decode()), (0, archive + ": 3 entries, no errors\n"))
        self.assertIn(b"deflate64", run("list", "-v", archive).stdout)

    def test_a_damaged_or_short_stream_is_named(self):
        for kind, says in [("damaged", "corrupt compressed data: data error"), ("truncated", "Premature EOF"),
                           ("crc", "CRC error")]:
            with self.subTest(kind=kind):
                archive = self.fixture(f"deflate64-{kind}.zip")
                result = run("test", archive)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(), f"zipkit: {archive}: far.bin: {says}\n")
                shown = run("cat", archive, "far.bin")
                self.assertEqual((shown.returncode, shown.stderr.decode()), (1, f"zipkit: {archive}: far.bin: {says}\n"))


class RawNameInfo(zipfile.ZipInfo):
    """An entry whose name bytes are stored as given, without the UTF-8 flag."""
    __slots__ = ("raw_name",)

    def __init__(self, raw_name):
        super().__init__(raw_name.decode("latin-1"), (2024, 5, 1, 12, 0, 0))
        self.raw_name = raw_name

    def _encodeFilenameFlags(self):
        return self.raw_name, self.flag_bits


class ExtractKeep(WorkFolder):
    def test_keep_leaves_existing_files_and_counts_them(self):
        archive = self.fixture("five.zip")
        target = self.path("out")
        os.makedirs(target)
        write_file(os.path.join(target, "e1.txt"), b"mine")
        write_file(os.path.join(target, "e2.txt"), b"mine too")
        result = run("extract", archive, "-d", target, "--keep")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), f"{archive}: 2 existing files kept\n")
        self.assertEqual(open(os.path.join(target, "e1.txt"), "rb").read(), b"mine")
        self.assertEqual(open(os.path.join(target, "e3.txt"), "rb").read(), b"e3.txt")
        quiet = run("extract", archive, "-d", target, "--keep", "-q")
        self.assertEqual((quiet.returncode, quiet.stdout, quiet.stderr), (0, b"", b""))
        self.assertEqual(run("extract", archive, "-d", target, "--keep", "--overwrite").returncode, 2)

    def test_keep_leaves_existing_links_as_unzip_n_does(self):
        archive = self.path("links.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("file", b"from the archive")
            link = zipfile.ZipInfo("link")
            link.create_system = 3
            link.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(link, b"file")
        unzip_target = self.path("unzip")
        # name standing as a link, where it points
        for name, points_to in (("file", "elsewhere"), ("link", "mine")):
            with self.subTest(name=name):
                target = self.path("out-" + name)
                os.makedirs(target)
                os.symlink(points_to, os.path.join(target, name))
                result = run("extract", archive, "-d", target, "--keep")
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode(), f"{archive}: 1 existing file kept\n")
                self.assertEqual(os.readlink(os.path.join(target, name)), points_to)
                os.makedirs(unzip_target + name)
                os.symlink(points_to, os.path.join(unzip_target + name, name))
                subprocess.run(["unzip", "-n", "-q", archive, "-d", unzip_target + name], check=True)
                self.assertEqual(os.readlink(os.path.join(unzip_target + name, name)), points_to)

    def test_an_extraction_killed_mid_file_leaves_no_part_under_its_name(self):
        archive = self.path("big.zip")
        size = 256 << 20
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("big.bin", bytes(size))
        target = os.path.realpath(self.path("out"))
        process = subprocess.Popen([TOOL, "extract", "-q", archive, "-d", target])
        # Killed once it holds a file open in the target: the file being written.
        deadline = time.monotonic() + 30
        writing = False
        while not writing and process.poll() is None and time.monotonic() < deadline:
            try:
                links = [os.readlink(f"/proc/{process.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{process.pid}/fd")]
            except OSError:
                continue
            writing = any(link.startswith(target + "/") for link in links)
        process.kill()
        process.wait()
        if not writing:
            self.skipTest("the extraction ended before it could be stopped mid-file")
        written = os.path.join(target, "big.bin")
        self.assertTrue(not os.path.exists(written) or os.path.getsize(written) == size,
                        "a part of big.bin stands under its name")


def tree(folder):
    """What stands below folder: each path to its bytes, None for a folder, "-> target" for a link."""
    found = {}
    for at, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(at, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                found[relative] = None
            else:
                found[relative] = read_bytes(path)
    return found


class ExtractChoices(WorkFolder):
    """extract -x, -j, --update and --freshen against unzip's -x, -j, -u and -f, and the summary of files that exist."""

    WHEN = (2024, 5, 1, 12, 0, 0)

    def make(self):
        archive = self.path("choices.zip")
        with zipfile.ZipFile(archive, "w") as z:
            for name in ("d/", "d/new.txt", "d/old.txt", "d/same.txt", "top.txt", "d/s/", "d/s/deep.txt",
                         "b/old.txt"):
                info = zipfile.ZipInfo(name, self.WHEN)
                info.external_attr = (0o40755 << 16) | 0x10 if name.endswith("/") else 0o644 << 16
                z.writestr(info, b"" if name.endswith("/") else name.encode())
            link = zipfile.ZipInfo("d/link", self.WHEN)
            link.create_system = 3
            link.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(link, b"old.txt")
        return archive

    def stage(self, folder):
        """A target that already holds a file older than its entry, one as old and one newer."""
        entry_time = time.mktime(self.WHEN + (0, 0, -1))
        os.makedirs(os.path.join(folder, "d"))
        for name, age in (("d/old.txt", -3600), ("d/same.txt", 0), ("top.txt", 3600)):
            write_file(os.path.join(folder, name), b"on disk")
            os.utime(os.path.join(folder, name), (entry_time + age, entry_time + age))
        return folder

    def test_cases(self):
        archive = self.make()
        entries = {n: n.encode() for n in ("d/new.txt", "d/old.txt", "d/same.txt", "top.txt", "d/s/deep.txt",
                                           "b/old.txt")}
        on_disk = {"d": None, "d/old.txt": b"on disk", "d/same.txt": b"on disk", "top.txt": b"on disk"}
        every = {"d": None, "d/s": None, "b": None, "d/link": "-> old.txt", **entries}
        exists = "zipkit: A: {} entries not extracted: their files exist already (--overwrite replaces them)\n"
        cases = [
            # zipkit's arguments, unzip's (A the archive; None: no counterpart), whether OUT is staged, status,
            # standard error,
            # what OUT holds after
            (["-x", "d/s", "-x", "b/*"], ["A", "-x", "d/s/*", "b/*"], False, 0, "",
             {k: v for k, v in every.items() if k != "d/s" and not k.startswith(("d/s/", "b"))}),
            (["-x", "*/old.txt", "-x", "nothing"], ["A", "-x", "*/old.txt", "nothing"], False, 0,
             "zipkit: A: nothing: -x leaves out no entry\n",
             {k: v for k, v in every.items() if not k.endswith("old.txt") and k != "b"}),
            (["-q", "-x", "nothing"], None, False, 0, "", every),
            # unzip's * crosses /, unless -W.
            (["d/*.txt", "-x", "d/old.txt"], ["-W", "A", "d/*.txt", "-x", "d/old.txt"], False, 0, "",
             {"d": None, "d/new.txt": b"d/new.txt", "d/same.txt": b"d/same.txt"}),
            # Every file into the folder itself: names met again find the first one standing.
            (["-j"], None, False, 1, exists.replace("{} entries", "1 entry").replace("their files exist", "its file "
                                                                                           "exists").replace("them)", "it)"),
             {"new.txt": b"d/new.txt", "old.txt": b"d/old.txt", "same.txt": b"same.txt"[:0] + b"d/same.txt",
              "top.txt": b"top.txt", "deep.txt": b"d/s/deep.txt", "link": "-> old.txt"}),
            (["-j", "--overwrite"], ["-j", "-o", "A"], False, 0, "",
             {"new.txt": b"d/new.txt", "old.txt": b"b/old.txt", "same.txt": b"d/same.txt", "top.txt": b"top.txt",
              "deep.txt": b"d/s/deep.txt", "link": "-> old.txt"}),
            (["-j", "--keep", "-q"], ["-j", "-n", "A"], False, 0, "",
             {"new.txt": b"d/new.txt", "old.txt": b"d/old.txt", "same.txt": b"d/same.txt", "top.txt": b"top.txt",
              "deep.txt": b"d/s/deep.txt", "link": "-> old.txt"}),
            # New files made, older ones replaced, the rest kept.
            (["--update", "-q"], ["-u", "-o", "A"], True, 0, "",
             {**every, "d/same.txt": b"on disk", "top.txt": b"on disk"}),
            (["--freshen", "-q"], ["-f", "-o", "A"], True, 0, "", {**on_disk, "d/old.txt": b"d/old.txt"}),
            # No target folder is made either.
            (["--freshen"], ["-f", "-o", "A"], False, 0, "", {}),
            # One line for every file that exists, each named when verbose.
            ([], None, True, 1, exists.format(3), {**every, **{k: v for k, v in on_disk.items()}}),
            (["-v"], None, True, 1, "zipkit: A: d/old.txt: File already exists\nzipkit: A: d/same.txt: File already "
                                    "exists\nzipkit: A: top.txt: File already exists\n" + exists.format(3),
             {**every, **on_disk}),
        ]
        for number, (args, unzip_args, staged, status, stderr, expected) in enumerate(cases):
            with self.subTest(args=args):
                out = self.path(f"out{number}")
                if staged:
                    self.stage(out)
                result = run("extract", archive, "-d", out, *args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stderr.decode(), stderr.replace("A:", archive + ":"))
                self.assertEqual(tree(out), expected)
                self.assertEqual(os.path.exists(out), bool(expected))
                if unzip_args is None:
                    continue
                theirs = self.path(f"unzip{number}")
                if staged:
                    self.stage(theirs)
                unzipped = subprocess.run(["unzip", "-q", "-d", theirs] +
                                          [archive if a == "A" else a for a in unzip_args], capture_output=True)
                self.assertIn(unzipped.returncode, (0, 11), unzipped.stderr)
                self.assertEqual(tree(theirs), expected, "unzip " + " ".join(unzip_args))
                self.assertEqual(os.path.exists(theirs), bool(expected))

    def test_choices_that_exclude_each_other_are_wrong_usage(self):
        archive = self.make()
        for clash in (["--update", "--freshen"], ["--update", "--overwrite"], ["--freshen", "--keep"],
                      ["-u", "--keep"]):
            with self.subTest(clash=clash):
                result = run("extract", archive, "-d", self.path("out"), *clash)
                self.assertEqual(result.returncode, 2)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_an_interrupted_extraction_says_so_and_ends_by_the_signal(self):
        archive = self.path("big.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("first.txt", b"first")
            z.writestr("big.bin", bytes(512 << 20))
            z.writestr("last.txt", b"last")
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number):
                target = os.path.realpath(self.path(f"out{signal_number}"))
                process = subprocess.Popen([TOOL, "extract", "--threads", "1", archive, "-d", target],
                                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                deadline = time.monotonic() + 30
                writing = False
                while not writing and process.poll() is None and time.monotonic() < deadline:
                    try:
                        links = [os.readlink(f"/proc/{process.pid}/fd/{fd}")
                                 for fd in os.listdir(f"/proc/{process.pid}/fd")]
                    except OSError:
                        continue
                    # Past first.txt, writing big.bin.
                    writing = os.path.exists(os.path.join(target, "first.txt")) and any(
                        link.startswith(target + "/") for link in links)
                process.send_signal(signal_number)
                errors = process.stderr.read().decode()
                process.wait()
                if not writing:
                    self.skipTest("the extraction ended before it could be interrupted")
                self.assertEqual(process.returncode, -signal_number)
                self.assertEqual(errors, f"zipkit: {archive}: interrupted; 1 of 3 entries extracted\n")
                # The entry cut short leaves nothing, under its name or another.
                self.assertEqual(tree(target), {"first.txt": b"first"})


class MoveFolders(WorkFolder):
    """mv of a folder entry moves what it holds, as 7-Zip's rn does, or nothing where a name is taken."""

    NAMES = ["a/", "a/x", "a/b/", "a/b/y", "ab", "c/x"]

    def test_cases(self):
        cases = [
            # old, new, status, standard error (A the archive), names after (None: unchanged)
            ("a/", "q/", 0, "", ["q/", "q/x", "q/b/", "q/b/y", "ab", "c/x"]),
            # Into itself, and out of itself.
            ("a/", "a/b/", 0, "", ["a/b/", "a/b/x", "a/b/b/", "a/b/b/y", "ab", "c/x"]),
            ("a/b/", "b/", 0, "", ["a/", "a/x", "b/", "b/y", "ab", "c/x"]),
            # Entries under a folder that has no entry of its own.
            ("c/", "d/", 0, "", ["a/", "a/x", "a/b/", "a/b/y", "ab", "d/x"]),
            ("ab", "ba", 0, "", ["a/", "a/x", "a/b/", "a/b/y", "ba", "c/x"]),
            # One name taken by an entry that stays: nothing moves.
            ("a/", "c/", 1, "zipkit: A: a/x: cannot take the name c/x, which another entry has (nothing was moved)\n",
             None),
            ("a/b/", "a/", 1, "zipkit: A: a/b/: cannot take the name a/, which another entry has (nothing was "
                              "moved)\n", None),
            ("a/", "../up/", 1, "zipkit: A: ../up/: name climbing out with .., which extraction refuses\n", None),
            ("z/", "q/", 1, "zipkit: A: z/: No such file\n", None),
        ]
        for number, (old, new, status, stderr, names) in enumerate(cases):
            with self.subTest(old=old, new=new):
                archive = make_archive(self.path(f"m{number}.zip"), dict.fromkeys(self.NAMES, b"data"))
                result = run("mv", archive, old, new)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (status, stderr.replace("A:", archive + ":")))
                with zipfile.ZipFile(archive) as z:
                    self.assertEqual(z.namelist(), self.NAMES if names is None else names)
                    self.assertIsNone(z.testzip())
                if status == 0:
                    theirs = make_archive(self.path(f"7zip{number}.zip"), dict.fromkeys(self.NAMES, b"data"))
                    subprocess.run(["7zz", "rn", theirs, old, new], check=True, capture_output=True)
                    self.assertEqual(zipfile.ZipFile(theirs).namelist(), names, "7-Zip")


class Documentation(WorkFolder):
    """The manual page and the bash completion against the tool's own help."""

    SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zipkit")
    MANUAL = os.path.join(SOURCE, "zipkit.1")
    COMPLETION = os.path.join(SOURCE, "zipkit.bash")

    def subcommands(self):
        help_text = run("--help").stdout.decode()
        listed = help_text.split("Subcommands:")[1]
        return [line.split()[0] for line in listed.splitlines() if line.strip()]

    def options(self, subcommand):
        help_text = run(subcommand, "--help").stdout.decode()
        names = set()
        for line in help_text.split("Options:")[1].splitlines():
            first = line.strip().split(" ")[0]
            names.update(n for n in first.split(",") if n.startswith("-"))
        return names - {"-h", "--help"}

    def test_manual_renders_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        result = subprocess.run(["man", "--warnings", "-l", self.MANUAL], capture_output=True, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertIn("PATTERNS", result.stdout.decode())
        # Every warning groff has, a character it cannot show among them.
        strict = subprocess.run(["groff", "-man", "-ww", "-z", self.MANUAL], capture_output=True)
        self.assertEqual((strict.returncode, strict.stderr), (0, b""))
        self.assertIn("(archive-journal)", result.stdout.decode())

    def test_each_option_heads_a_paragraph_of_its_own(self):
        # A tag left out runs an option's text into the paragraph before it.
        source = open(self.MANUAL, encoding="utf-8").read().replace("\\-", "-")
        for block in source.split("\n.SS ")[1:]:
            subcommand = block.split()[0]
            with self.subTest(subcommand=subcommand):
                tags = re.findall(r"\n\.TP\n[^\n]*", block.split("\n.SH ")[0])
                tagged = set(re.findall(r"(?<![\w-])(--?[a-zA-Z0-9][a-z-]*)", "".join(tags)))
                self.assertEqual(tagged, self.options(subcommand))

    def test_manual_and_help_agree(self):
        source = open(self.MANUAL, encoding="utf-8").read().replace("\\-", "-")
        sections = {}
        for block in source.split("\n.SS ")[1:]:
            sections[block.split()[0]] = block.split("\n.SH ")[0]
        self.assertEqual(list(sections), self.subcommands())
        for subcommand, text in sections.items():
            with self.subTest(subcommand=subcommand):
                documented = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*|-[A-Z0-9](?![\w-]))", text))
                # add's levels -0 to -9 are named under --method in its help.
                levels = {f"-{level}" for level in range(10)} if subcommand == "add" else set()
                self.assertEqual(documented - levels, self.options(subcommand))

    def complete(self, *words):
        script = (f"source {shlex.quote(self.COMPLETION)}; COMP_WORDS=({' '.join(map(shlex.quote, words))}); "
                  f"COMP_CWORD={len(words) - 1}; _zipkit; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
        result = subprocess.run(["bash", "-c", script], capture_output=True, cwd=self.work)
        self.assertEqual(result.stderr, b"")
        return [line for line in result.stdout.decode().splitlines() if line]

    def test_completion_offers_subcommands_options_and_entries(self):
        self.assertEqual(self.complete(TOOL, ""), self.subcommands() + ["-h", "--help", "--version"])
        self.assertEqual(self.complete(TOOL, "ex"), ["extract"])
        for subcommand in self.subcommands():
            with self.subTest(subcommand=subcommand):
                # add's - stands for standard output as the archive, standard input as the path.
                dash = {"-"} if subcommand == "add" else set()
                self.assertEqual(set(self.complete(TOOL, subcommand, "-")) - {"-h", "--help"},
                                 self.options(subcommand) | dash)
        archive = make_archive(self.path("c.zip"), {"src/a.cpp": b"a", "src/b $(touch pwned).h": b"b", "x": b"x"})
        self.assertEqual(self.complete(TOOL, "extract", "-d", "out", archive, "src/"),
                         ["src/a.cpp", "src/b $(touch pwned).h"])
        self.assertFalse(os.path.exists(self.path("pwned")))
        self.assertEqual(self.complete(TOOL, "list", "c."), ["c.zip"])
        # A name holding a newline or an escape is offered as it is stored, as one name.
        odd = make_archive(self.path("odd.zip"), {"new\nline": b"", "x\x1b[2J": b""})
        script = (f"source {shlex.quote(self.COMPLETION)}; COMP_WORDS=({shlex.quote(TOOL)} cat {shlex.quote(odd)} ''); "
                  "COMP_CWORD=3; _zipkit; printf '%s\\0' \"${COMPREPLY[@]}\"")
        offered = subprocess.run(["bash", "-c", script], capture_output=True).stdout
        self.assertEqual(offered, b"new\nline\0x\x1b[2J\0")

    def test_completion_skips_option_values_and_offers_methods(self):
        archive = make_archive(self.path("c.zip"), {"src/a.cpp": b"a", "x": b"x"})
        for words in (["extract", "--threads", "2", archive], ["test", "--threads", "2", "-q", archive],
                      ["extract", "-d", "out", "--threads", "2", archive]):
            with self.subTest(words=words):
                self.assertEqual(self.complete(TOOL, *words, ""), ["src/a.cpp", "x"])
        self.assertEqual(self.complete(TOOL, "extract", "--threads", ""), [])
        # The values the tool itself names as those it writes.
        version = dict(line.split(": ", 1) for line in run("--version").stdout.decode().splitlines()[1:])
        self.assertEqual(self.complete(TOOL, "add", "--method", ""), version["writes methods"].split())
        self.assertEqual(self.complete(TOOL, "add", "--method", "bz"), ["bzip2"])
        self.assertEqual(self.complete(TOOL, "add", "--encryption", ""), version["writes encryptions"].split())
        self.assertEqual(self.complete(TOOL, "add", "-9", "--encryption", "aes1"), ["aes128", "aes192"])


class Faults(WorkFolder):
    """What the tool does when the file system or its output fails it."""

    def test_output_that_cannot_be_written_fails_the_command(self):
        five = self.fixture("five.zip")
        commands = [["list", five], ["list", "--names", five], ["test", five], ["cat", five, "e1.txt"]]
        subprocess.run([TOOL, "comment", five, "--set", "note"], check=True)
        commands.append(["comment", five])
        for args in commands:
            for target, reason in (("/dev/full", "No space left on device"), (None, "Bad file descriptor")):
                with self.subTest(args=args, target=target):
                    if target:
                        with open(target, "wb") as out:
                            result = subprocess.run([TOOL, *args], stdout=out, stderr=subprocess.PIPE)
                    else:
                        # A closed standard output, as with >&-.
                        result = subprocess.run([TOOL, *args], stderr=subprocess.PIPE,
                                                preexec_fn=lambda: os.close(1))
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(f"zipkit: standard output: {reason}", result.stderr.decode())
        # With standard output closed, nothing of the tool's output lands in
        # a file it writes.
        added = self.path("added.zip")
        source = self.path("f.txt")
        with open(source, "wb") as out:
            out.write(b"content")
        result = subprocess.run([TOOL, "add", added, source], stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(zipfile.ZipFile(added).testzip())

    @unittest.skipUnless(os.environ.get("ZIPKIT_THREAD_SHIM"), "needs the preloaded thread refusal")
    def test_commands_carry_on_when_the_system_refuses_threads(self):
        # pthread_create refuses after as many threads as allowed; the tool
        # asked for four works on those it got, the calling thread included.
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "sub"))
        for i in range(6):
            write_file(os.path.join(tree, f"f{i}.txt"), (f"line {i} " * 40000).encode())
        write_file(os.path.join(tree, "sub", "random.bin"), os.urandom(300000))
        asan = os.environ.get("ASAN_OPTIONS", "")
        for allowed in ("0", "1", "2"):
            env = {**os.environ, "LD_PRELOAD": os.environ["ZIPKIT_THREAD_SHIM"], "ZIPKIT_THREADS_ALLOWED": allowed,
                   "ASAN_OPTIONS": asan + ":verify_asan_link_order=0"}
            with self.subTest(allowed=allowed):
                refused = subprocess.run([sys.executable, "-c", "import threading; threading.Thread().start()"],
                                         env={**env, "ZIPKIT_THREADS_ALLOWED": "0"}, capture_output=True)
                self.assertIn(b"can't start new thread", refused.stderr)
                archive = self.path(f"t{allowed}.zip")
                out = self.path(f"out{allowed}")
                for args in (["add", "-q", "--threads", "4", archive, "tree"],
                             ["test", "-q", "--threads", "4", archive],
                             ["extract", "-q", "--threads", "4", archive, "-d", out]):
                    result = subprocess.run([TOOL, *args], cwd=self.work, env=env, capture_output=True)
                    self.assertEqual((result.returncode, result.stderr), (0, b""), args)
                self.assertIsNone(zipfile.ZipFile(archive).testzip())
                self.assertTrue(trees_equal(tree, os.path.join(out, "tree")))

    def test_add_refuses_what_it_cannot_add(self):
        five = self.fixture("five.zip")
        cases = [
            ([five], f"zipkit: {five}: is the archive itself, not added\n"),
            (["/"], "zipkit: /: cannot name an entry after a path without a file or folder name"),
            (["../x"], "zipkit: ../x: cannot name an entry after a path that climbs with .."),
        ]
        for paths, stderr in cases:
            with self.subTest(paths=paths):
                result = run("add", five, *paths, cwd=self.work)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(stderr, result.stderr.decode())
        self.assertEqual(len(zipfile.ZipFile(five).namelist()), 5)

    def test_a_folder_holding_the_archive_leaves_it_out(self):
        # Found by identity: by its own name, and through a link when links
        # are followed (stored as a link otherwise).
        os.makedirs(self.path("tree"))
        write_file(self.path("tree", "file.txt"), b"file")
        archive = self.path("tree", "self.zip")
        os.symlink("self.zip", self.path("tree", "link.zip"))
        for extra, names in (([], ["tree/", "tree/file.txt", "tree/link.zip"]),
                             (["--follow"], ["tree/", "tree/file.txt"])):
            with self.subTest(extra=extra):
                make_archive(archive, {"old.txt": b"old"})
                result = run("add", *extra, "--replace", archive, "tree", cwd=self.work)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(zipfile.ZipFile(archive).namelist()), sorted(["old.txt"] + names))
                os.remove(archive)

    def test_add_follow_follows_links_but_never_round_in_a_loop(self):
        for folder in ("a", "b", "c"):
            os.makedirs(self.path("tree", folder))
            with open(self.path("tree", folder, "file"), "wb") as out:
                out.write(folder.encode())
        # Each folder links to the next and back: every link is a way round.
        for here, there in (("a", "b"), ("b", "c"), ("c", "a"), ("b", "a"), ("c", "b"), ("a", "c")):
            os.symlink(os.path.join("..", there), self.path("tree", here, "to-" + there))
        archive = self.path("loops.zip")
        result = run("add", "--follow", archive, "tree", cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("link back to a folder being added, not followed", result.stderr.decode())
        names = zipfile.ZipFile(archive).namelist()
        # Each link followed once at most along any way down, so the depth is
        # bounded by the number of folders.
        self.assertLess(len(names), 100)
        self.assertIn("tree/a/to-b/to-c/file", names)
        self.assertNotIn("tree/a/to-b/to-a/file", names)
        self.assertEqual(len(set(names)), len(names))

    def test_a_failed_write_is_not_written_again(self):
        if os.geteuid() != 0 or shutil.which("strace") is None:
            self.skipTest("needs root to mount a small tmpfs, and strace to count the writes")
        mount_point = self.path("small")
        os.makedirs(mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "zipkit-test", mount_point],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point])
        archive = os.path.join(mount_point, "a.zip")
        shutil.copyfile(os.path.join(FIXTURES, "five.zip"), archive)
        with open(archive, "rb") as original:
            before = original.read()
        big = self.path("big.bin")
        with open(big, "wb") as out:
            out.write(os.urandom(1 << 20))
        trace = self.path("trace")
        # LeakSanitizer cannot run under strace.
        environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        result = subprocess.run(["strace", "-f", "-qq", "-s", "4096", "-e", "trace=openat,write", "-o", trace, TOOL, "add", archive,
                                 big], capture_output=True, env=environment)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"zipkit: {archive}: write error: No space left on device\n", result.stderr.decode())
        with open(trace) as lines:
            calls = lines.read().splitlines()
        reported = next(i for i, line in enumerate(calls) if "write(2, " in line and "write error" in line)
        # The new entry is appended in place, after a journal is made.
        made = [line for line in calls if mount_point + "/a.zip-journal" in line and "O_CREAT" in line]
        self.assertTrue(made)
        late = [line for line in calls[reported:] if mount_point + "/a.zip" in line and "O_CREAT" in line]
        self.assertEqual(late, [], "written again after the failure was reported")
        with open(archive, "rb") as after:
            self.assertEqual(after.read(), before)
        self.assertEqual(sorted(os.listdir(mount_point)), ["a.zip"])

    def mount_tmpfs(self, mount_point, options):
        """Mounts a tmpfs at mount_point with options; False where this user cannot."""
        os.makedirs(mount_point, exist_ok=True)
        if os.geteuid() != 0:
            return False
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "zipkit-test", mount_point],
                                 capture_output=True)
        if mounted.returncode == 0:
            self.addCleanup(subprocess.run, ["umount", "-l", mount_point])
        return mounted.returncode == 0

    def test_a_target_that_fails_as_a_whole_is_told_once_with_its_reason(self):
        archive = self.path("many.zip")
        with zipfile.ZipFile(archive, "w") as z:
            for i in range(100):
                z.writestr(f"d/e{i:03}.bin", os.urandom(32 << 10))
        write_file(self.path("a-file"), b"")
        # A target that cannot be made: one line, naming it, with the reason.
        cannot_make = [(self.path("a-file", "out"), "Not a directory")]
        if self.mount_tmpfs(self.path("read-only"), "ro,size=64k"):
            cannot_make.append((self.path("read-only", "missing", "out"), "Read-only file system"))
        elif os.geteuid() != 0:
            os.chmod(self.path("read-only"), 0o555)
            cannot_make.append((self.path("read-only", "missing", "out"), "Permission denied"))
        for target, reason in cannot_make:
            for threads in ("1", "4"):
                with self.subTest(target=target, threads=threads):
                    result = run("extract", archive, "-d", target, "--threads", threads)
                    self.assertEqual((result.returncode, result.stderr.decode()),
                                     (1, f"zipkit: {archive}: cannot create {target}: {reason}\n"))
        # A disk that fills, and a read-only folder below the target: the first
        # entry to meet it says why, and the rest are not tried.
        if not (self.mount_tmpfs(self.path("small"), "size=1m") and
                self.mount_tmpfs(self.path("target", "d"), "ro,size=64k")):
            self.skipTest("needs root to mount a small tmpfs")
        for target, reason in ((self.path("small", "out"), "No space left on device"),
                               (self.path("target"), "Read-only file system")):
            for threads in ("1", "4"):
                with self.subTest(target=target, threads=threads):
                    result = run("extract", archive, "-d", target, "--threads", threads)
                    self.assertEqual(result.returncode, 1)
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 2, lines)
                    self.assertRegex(lines[0], f"^zipkit: {re.escape(archive)}: d/e[0-9]+\\.bin: cannot [a-z ]+ "
                                               f"{re.escape(target)}/d[/e0-9.bin]*: {reason}$")
                    self.assertRegex(lines[1], f"^zipkit: {re.escape(archive)}: extraction stopped: [0-9]+ more "
                                               "entries not extracted$")
                    if target.endswith("out"):
                        shutil.rmtree(target)

    def test_a_folder_swapped_for_a_link_sends_nothing_outside(self):
        libc = ctypes.CDLL(None, use_errno=True)
        if not hasattr(libc, "renameat2"):
            self.skipTest("no renameat2 in this C library")
        archive = self.path("many.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
            for i in range(3000):
                z.writestr(f"d/f{i}", b"x")
        target, outside = self.path("target"), self.path("outside")
        os.makedirs(os.path.join(target, "d"))
        os.makedirs(outside)
        os.symlink(outside, os.path.join(target, "x"))
        stop = threading.Event()
        swaps = []

        def swap():
            # RENAME_EXCHANGE: the folder and the link trade places at once.
            here, there = os.path.join(target, "d").encode(), os.path.join(target, "x").encode()
            count = 0
            while not stop.is_set():
                if libc.renameat2(-100, here, -100, there, 2) == 0:
                    count += 1
            swaps.append(count)

        for _ in range(2):
            swapper = threading.Thread(target=swap)
            swapper.start()
            try:
                result = run("extract", archive, "-d", target, "--overwrite")
            finally:
                stop.set()
                swapper.join()
            stop.clear()
            self.assertIn(result.returncode, (0, 1), result.stderr)
            self.assertGreater(swaps[-1], 0, "the race never ran")
            self.assertEqual(os.listdir(outside), [], "files landed outside the target")

    def test_temporary_names_fit_and_never_collide(self):
        long_name = "n" * 250
        archive = make_archive(self.path("names.zip"), {
            long_name: b"long", "a.txt": b"a", "a.txt.zipkit-partial": b"partial",
            "dir/" + long_name: b"deep"})
        for extra in ([], ["--overwrite"]):
            with self.subTest(extra=extra):
                out = self.path("out")
                result = run("extract", archive, "-d", out, *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(out, long_name), "rb") as extracted:
                    self.assertEqual(extracted.read(), b"long")
                with open(os.path.join(out, "a.txt.zipkit-partial"), "rb") as extracted:
                    self.assertEqual(extracted.read(), b"partial")
                self.assertEqual(sorted(os.listdir(out)), sorted([long_name, "a.txt", "a.txt.zipkit-partial", "dir"]))
                self.assertEqual(os.listdir(os.path.join(out, "dir")), [long_name])

    def test_two_runs_that_change_one_archive_take_turns(self):
        import fcntl
        archive = self.fixture("five.zip")
        source = self.path("mine.txt")
        write_file(source, b"mine")
        for replaced in (False, True):
            with self.subTest(replaced=replaced):
                # Another writer holds the lock and changes the archive, in
                # place or by putting a new file there.
                holder = open(archive, "rb")
                fcntl.flock(holder, fcntl.LOCK_EX)
                waiting = subprocess.Popen([TOOL, "add", "--replace", archive, "mine.txt"], cwd=self.work,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(0.5)
                self.assertIsNone(waiting.poll(), "did not wait for the lock")
                other = "other-replaced.txt" if replaced else "other-appended.txt"
                if replaced:
                    fresh = self.path("fresh.zip")
                    shutil.copyfile(archive, fresh)
                    with zipfile.ZipFile(fresh, "a") as z:
                        z.writestr(other, b"other")
                    os.replace(fresh, archive)
                else:
                    with zipfile.ZipFile(archive, "a") as z:
                        z.writestr(other, b"other")
                holder.close()
                _, stderr = waiting.communicate(timeout=60)
                self.assertEqual(waiting.returncode, 0, stderr)
                names = zipfile.ZipFile(archive).namelist()
                self.assertIn(other, names)
                self.assertIn("mine.txt", names)

    def test_test_names_each_local_header_that_misleads_and_the_entry(self):
        # The lying fixtures whose content cannot be read as the central directory says.
        faults = {
            "signature": "a.txt: no local header at offset 0",
            "method": "a.txt: the local header gives method 8, the central directory 0",
            "crc": "a.txt: the local header gives CRC-32 d0e0396b, the central directory d0e0396a",
            "compressed-size": "a.txt: the local header gives 6 compressed bytes, the central directory 5",
            "size": "a.txt: the local header gives 6 bytes, the central directory 5",
            "name": "a.txt: the local header names another entry, x.txt",
            "zip64-field": "a.txt: the local header's zip64 field is missing",
            "unicode-name": "caf\\x82.txt: the local header names another entry, xaf\\x82.txt",
            "extra-field": "a.txt: the local header's extra field is malformed",
            "overlapping": "entries overlap: a.txt and b.txt",
        }
        fixtures = {f"inconsistent-{kind}.zip": fault for kind, fault in faults.items()}
        # Both entries read with their CRC-32 right; only their places tell.
        fixtures["overlap-bomb.zip"] = "entries overlap: a.txt and b.txt"
        for name, fault in fixtures.items():
            with self.subTest(name=name):
                archive = self.fixture(name)
                listed = run("list", "--names", archive)
                self.assertEqual(listed.returncode, 0, "readable by its central directory alone")
                result = run("test", archive)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"zipkit: {archive}: {fault}\n", result.stderr.decode())
        self.assertEqual(run("test", self.fixture("five.zip")).returncode, 0)

    def test_a_fault_naming_odd_names_is_shown_escaped_once(self):
        # The library escapes the names in its reason; the tool shows it as it comes.
        archive = self.path("odd.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("aXY.txt", b"alpha")
        with open(archive, "rb") as original:
            raw = bytearray(original.read())
        central = raw.index(b"PK\x01\x02")
        raw[central + 46 + 1:central + 46 + 3] = b"\x82\x1b"
        raw[30] = ord("b")
        write_file(archive, raw)
        result = run("test", archive)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"zipkit: {archive}: a\\x82\\x1b.txt: the local header names another entry, bXY.txt\n",
                      result.stderr.decode())
        self.assertNotIn(b"\x1b", result.stderr)

    def test_test_takes_untidy_archives_that_other_readers_take_with_a_note(self):
        def patched(make, change):
            def made(path):
                make(path)
                with open(path, "rb") as original:
                    raw = bytearray(original.read())
                change(raw)
                write_file(path, raw)
            return made

        def two(path, comment=b""):
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("a.txt", b"alpha")
                z.writestr("b.txt", b"bravo")
                z.comment = comment

        def padded(path):
            with zipfile.ZipFile(path, "w") as z:
                z.writestr("a.txt", b"alpha")
                z.fp.write(bytes(64))
                z.start_dir = z.fp.tell()
                z.writestr("b.txt", b"bravo")

        def python_zip64(path):
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                with z.open("a.txt", "w", force_zip64=True) as content:
                    content.write(b"alpha" * 100)
                z.writestr("b.txt", b"bravo")

        class Unseekable(io.RawIOBase):
            def __init__(self, out):
                self.out = out

            def writable(self):
                return True

            def write(self, data):
                return self.out.write(data)

        def streamed(path):
            with open(path, "wb") as out, zipfile.ZipFile(Unseekable(out), "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("a.txt", b"alpha" * 50)
                z.writestr("b.txt", b"bravo")

        def local_crc(raw):
            # Some writers give the CRC-32 before the data descriptor and sizes of zero.
            crc = zipfile.ZipFile(io.BytesIO(bytes(raw))).getinfo("a.txt").CRC
            raw[14:18] = crc.to_bytes(4, "little")

        def infozip(*options):
            def made(path):
                write_file(self.path("f.txt"), b"zipped by Info-ZIP\n" * 10)
                subprocess.run(["zip", "-q", *options, path, "f.txt"], cwd=self.work, check=True)
            return made

        def infozip_streamed(path):
            with open(path, "wb") as out:
                subprocess.run(["zip", "-q", "-", "-"], input=b"streamed", stdout=out, check=True)

        def self_extracting(path):
            two(path + ".inner")
            with open(path + ".inner", "rb") as inner:
                write_file(path, b"#!/bin/sh\nexit 0\n" + inner.read())
            subprocess.run(["zip", "-q", "-A", path], check=True)

        def duplicates(path):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                with zipfile.ZipFile(path, "w") as z:
                    z.writestr("a.txt", b"one")
                    z.writestr("a.txt", b"two")

        def central(field, amount):
            def change(raw):
                at = raw.index(b"PK\x01\x02") + field
                raw[at:at + 2] = (int.from_bytes(raw[at:at + 2], "little") + amount).to_bytes(2, "little")
            return change

        def comment_length(raw):
            at = raw.rindex(b"PK\x05\x06") + 20
            raw[at:at + 2] = (2).to_bytes(2, "little")

        cases = [
            # what, how it is made, the note (None: none)
            ("trailing bytes", patched(two, lambda raw: raw.extend(b"trailing bytes")),
             "14 bytes after the end of the archive"),
            ("a central date another than the local header's", patched(two, central(14, 1)),
             "a.txt: the local header has another modification time"),
            ("the local time of the lying fixture", lambda path: shutil.copyfile(
                os.path.join(FIXTURES, "inconsistent-time.zip"), path),
             "a.txt: the local header has another modification time"),
            ("a later version in the local header", lambda path: shutil.copyfile(
                os.path.join(FIXTURES, "inconsistent-version.zip"), path),
             "a.txt: the local header needs zip version 6.3, the central directory 2.0"),
            ("padding between entries", padded, "64 bytes of padding in 1 gap between entries"),
            ("Python's zip64 local header", python_zip64, None),
            ("Info-ZIP's zip64 records", infozip("-fz"), None),
            ("Info-ZIP streamed, with a data descriptor", infozip_streamed, None),
            ("Python's data descriptors", streamed, None),
            ("a CRC-32 before a data descriptor", patched(streamed, local_crc), None),
            ("duplicate names", duplicates, "more than one entry is named a.txt; a look-up by name finds the first"),
            ("a comment length shorter than the bytes after it", patched(lambda path: two(path, b"hello"),
                                                                           comment_length),
             "3 bytes after the end of the archive"),
            ("bytes before the first entry", self_extracting, "17 bytes before the first entry"),
            ("WinZip's names in Unicode path fields", lambda path: shutil.copyfile(
                os.path.join(FIXTURES, "unicode-path-names.zip"), path), None),
            ("Unicode path fields written by Python", lambda path: shutil.copyfile(
                os.path.join(FIXTURES, "names.zip"), path), None),
            ("streamed, sizes of 0xFFFFFFFF and no zip64 field before data descriptors",
             lambda path: shutil.copyfile(os.path.join(FIXTURES, "descriptor-wide-sizes.zip"), path), None),
        ]
        for what, make, expected in cases:
            with self.subTest(what=what):
                archive = self.path("untidy.zip")
                if os.path.exists(archive):
                    os.remove(archive)
                make(archive)
                self.assertEqual(subprocess.run(["unzip", "-tq", archive], capture_output=True).returncode, 0)
                self.assertEqual(subprocess.run(["7zz", "t", archive], capture_output=True).returncode, 0)
                self.assertIsNone(zipfile.ZipFile(archive).testzip())
                result = run("test", archive)
                self.assertEqual(result.returncode, 0, result.stderr)
                notes = [line for line in result.stderr.decode().splitlines() if ": note: " in line]
                self.assertEqual(notes, [] if expected is None else [f"zipkit: {archive}: note: {expected}"])
                self.assertEqual(run("test", "-q", archive).stderr, b"", "quiet, without notes")

    def test_data_before_the_archive_is_read_past_and_named(self):
        """Self-extractors: a stub before the archive, its offsets adjusted by zip -A or not, read as the archive
        alone reads, as unzip and bsdtar read it; one whose offsets do not count the stub is never changed."""
        program = os.path.getsize(shutil.which("true"))
        cases = [
            # the fixture, the archive behind its stub, the bytes its offsets do not count (0: adjusted)
            ("script-infozip-unix.zip", "infozip-unix.zip", 966),
            ("script-infozip-unix-adjusted.zip", "infozip-unix.zip", 0),
            ("program-infozip-unix.zip", "infozip-unix.zip", program),
            ("program-five.zip", "five.zip", program),
            ("program-five-adjusted.zip", "five.zip", 0),
            ("script-infozip-zip64.zip", "infozip-zip64.zip", 966),
        ]

        def tree(root):
            found = {}
            for current, dirs, files in os.walk(root):
                for name in dirs + files:
                    at = os.path.join(current, name)
                    info = os.lstat(at)
                    kept = os.readlink(at) if stat.S_ISLNK(info.st_mode) else (
                        read_bytes(at) if stat.S_ISREG(info.st_mode) else None)
                    when = None if stat.S_ISLNK(info.st_mode) else int(info.st_mtime)
                    found[os.path.relpath(at, root)] = (info.st_mode, when, kept)
            return found

        for name, plain, prefix in cases:
            with self.subTest(name=name):
                archive = self.fixture(name)
                with open(archive, "rb") as before:
                    original = before.read()
                note = f"zipkit: {archive}: {prefix} bytes before the archive; read with offsets shifted\n"
                listed = run("list", "-v", archive)
                self.assertEqual((listed.returncode, listed.stderr.decode()), (0, note if prefix else ""))
                self.assertEqual(listed.stdout.decode().replace(archive, ""),
                                 run("list", "-v", os.path.join(FIXTURES, plain)).stdout.decode())
                names = run("list", "--names", archive).stdout.decode().splitlines()
                tested = run("test", archive)
                self.assertEqual(tested.returncode, 0, tested.stderr)
                self.assertEqual(tested.stderr.decode().startswith(note), bool(prefix), tested.stderr)
                # unzip warns of the bytes before an archive that does not count them, and reads it.
                unzip = subprocess.run(["unzip", "-t", archive], capture_output=True)
                self.assertEqual(unzip.returncode, 1 if prefix else 0, unzip.stdout)
                self.assertEqual(len(subprocess.run(["unzip", "-Z1", archive], capture_output=True).stdout.splitlines()),
                                 len(names))
                # bsdtar lists no entry of a zip64 archive behind a stub.
                bsdtar = subprocess.run(["bsdtar", "tf", archive], capture_output=True).stdout.splitlines()
                self.assertEqual(len(bsdtar), 0 if "zip64" in name else len(names))
                first = next(n for n in names if not n.endswith("/"))
                self.assertEqual(run("cat", archive, first).stdout,
                                 subprocess.run(["unzip", "-p", archive, first], capture_output=True).stdout)
                # Modes and times as the archive alone gives them.
                ours, theirs = self.path("ours"), self.path("theirs")
                extracted = run("extract", archive, "-d", ours)
                self.assertEqual((extracted.returncode, extracted.stderr.decode()), (0, note if prefix else ""))
                self.assertEqual(run("extract", os.path.join(FIXTURES, plain), "-d", theirs).returncode, 0)
                self.assertEqual(tree(ours), tree(theirs))
                shutil.rmtree(ours)
                shutil.rmtree(theirs)
                # From standard input too.
                piped = subprocess.run([TOOL, "list", "--names", "-"], input=original, capture_output=True)
                self.assertEqual((piped.stdout.decode().splitlines(), piped.stderr.decode()),
                                 (names, note.replace(archive, "-") if prefix else ""))
                # The note is one, which -q leaves out.
                for quiet in (["list", "-q", archive], ["cat", "-q", archive, first], ["test", "-q", archive],
                              ["extract", "-q", archive, "-d", self.path("quiet")]):
                    silent = run(*quiet)
                    self.assertEqual((silent.returncode, silent.stderr), (0, b""), quiet[0])
                shutil.rmtree(self.path("quiet"))
                # A change to one whose offsets do not count the stub is refused and leaves it as it was.
                refusal = (f"zipkit: {archive}: {prefix} bytes before the archive that its offsets do not count; "
                           "zipkit reads such an archive but does not change it (zip -A adjusts the offsets)\n")
                write_file(self.path("new.txt"), b"new")
                add = ["add", archive, self.path("new.txt"), "--as", "new.txt"]
                changes = [add, ["mv", archive, first, "moved"], ["rm", archive, first], ["comment", archive, "--set", "c"]]
                for change in changes if prefix else []:
                    changed = run(*change)
                    self.assertEqual((changed.returncode, changed.stderr.decode()), (1, refusal), change)
                    self.assertEqual(read_bytes(archive), original)
                if not prefix:
                    # zip -A's archive is changed as before: an append keeps the stub.
                    self.assertEqual(run(*add).returncode, 0)
                    stub = original[:original.index(b"PK\x03\x04")]
                    self.assertTrue(read_bytes(archive).startswith(stub))
                    self.assertEqual(subprocess.run(["unzip", "-tq", archive], capture_output=True).returncode, 0)
        junk = self.path("junk.zip")
        write_file(junk, b"no archive here" * 10)
        self.assertEqual(run("list", junk).stderr.decode(), f"zipkit: {junk}: Not a zip archive\n")

    def test_a_comment_on_an_archive_without_entries_keeps_the_file(self):
        empty = self.path("empty.zip")
        with zipfile.ZipFile(empty, "w"):
            pass
        self.assertEqual(os.path.getsize(empty), 22)
        result = run("comment", empty, "--set", "note")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(empty))
        with zipfile.ZipFile(empty) as z:
            self.assertEqual(z.namelist(), [])
            self.assertEqual(z.comment, b"note")
        self.assertEqual(run("comment", empty).stdout, b"note\n")


class Durability(WorkFolder):
    """A write reaches the disk before it is told done: killed or failed at any
    sync or rename, the archive is the old one or the new one, whole. (Killed
    at every call of an append: test_appends.py.)"""

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("needs strace to fail and kill the calls of a write")
        self.archive = self.fixture("five.zip")
        with open(self.archive, "rb") as original:
            self.before = original.read()
        self.added = self.path("added.txt")
        write_file(self.added, b"new entry\n")
        # A replaced entry makes the whole archive written again.
        write_file(self.path("e0.txt"), b"replaced\n")
        self.rewrite = ["add", "--replace", self.archive, "e0.txt"]

    def traced(self, *arguments, inject=None):
        """The tool under strace, the calls of a write traced, with one of them failed or killed."""
        trace = self.path("trace")
        # The main thread alone, which writes the archive: with the compressing threads traced too, a
        # call's line may be split where another thread's comes in between.
        options = ["-qq", "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat"]
        if inject:
            options += ["-e", "inject=" + inject]
        # LeakSanitizer cannot run under strace.
        environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        result = subprocess.run(["strace", *options, "-o", trace, TOOL, *arguments], capture_output=True,
                                env=environment, stdin=subprocess.DEVNULL, cwd=self.work)
        with open(trace) as lines:
            return result, lines.read().splitlines()

    def assert_whole(self, expect_new):
        with open(self.archive, "rb") as after:
            data = after.read()
        if not expect_new:
            self.assertEqual(data, self.before, "the old archive changed")
            return
        with zipfile.ZipFile(self.archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.read("e0.txt"), b"replaced\n")
        self.assertEqual(run("test", "-q", self.archive).returncode, 0)

    def test_a_failed_or_killed_sync_or_rename_leaves_the_old_or_the_new_archive(self):
        # The first fsync is the new file's, before the rename; the second its folder's, after.
        cases = [
            ("fsync:error=EIO:when=1", 1, False, "write error: Input/output error"),
            ("rename:error=EXDEV", 1, False, "can't rename temporary file: Invalid cross-device link"),
            ("fsync:error=EIO:when=2", 1, True, "write error: Input/output error"),
            ("fsync:signal=KILL:when=1", -signal.SIGKILL, False, None),
            ("rename:signal=KILL", -signal.SIGKILL, False, None),
            ("fsync:signal=KILL:when=2", -signal.SIGKILL, True, None),
        ]
        for inject, status, expect_new, message in cases:
            with self.subTest(inject=inject):
                with open(self.archive, "wb") as fresh:
                    fresh.write(self.before)
                result, _ = self.traced(*self.rewrite, inject=inject)
                self.assertEqual(result.returncode, status, result.stderr)
                if message is not None:
                    self.assertEqual(result.stderr.decode(), f"zipkit: {self.archive}: {message}\n")
                    # A reported failure leaves no temporary file behind.
                    self.assertEqual(sorted(os.listdir(self.work)), ["added.txt", "e0.txt", "five.zip", "trace"])
                self.assert_whole(expect_new)
                for leftover in os.listdir(self.work):
                    if leftover.endswith(".part"):
                        os.remove(self.path(leftover))

    def synced_and_renamed(self, calls):
        """The fsync, rename and unlink calls that succeeded, in order, each with the file it named."""
        opened = {}
        order = []
        for line in calls:
            found = re.search(r'openat\(AT_FDCWD, "([^"]*)", ([^)]*)\)\s+= (\d+)', line)
            if found:
                opened[found.group(3)] = found.group(1)
            synced = re.search(r"fsync\((\d+)\)\s+= 0", line)
            if synced:
                order.append(("fsync", opened[synced.group(1)]))
            renamed = re.search(r'rename(?:at2)?\((?:AT_FDCWD, )?"([^"]*)"', line)
            if renamed:
                order.append(("rename", renamed.group(1)))
            removed = re.search(r'unlink\("([^"]*)"\)\s+= 0', line)
            # Only the test's own files: ThreadSanitizer's runtime removes one of its own in /tmp.
            if removed and removed.group(1).startswith(self.work):
                order.append(("unlink", removed.group(1)))
        return order

    def test_the_new_file_is_synced_before_the_rename_and_its_folder_after(self):
        result, calls = self.traced(*self.rewrite)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_whole(True)
        order = self.synced_and_renamed(calls)
        self.assertEqual(len(order), 3, order)
        temporary = order[1][1]
        self.assertTrue(temporary.startswith(self.archive + ".") and temporary.endswith(".part"), temporary)
        self.assertEqual(order, [("fsync", temporary), ("rename", temporary), ("fsync", self.work)])

    def test_an_append_syncs_its_journal_before_the_archive_and_removes_it_after(self):
        result, calls = self.traced("add", self.archive, "added.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        journal = self.archive + "-journal"
        self.assertEqual(self.synced_and_renamed(calls), [
            ("fsync", journal + ".part"), ("rename", journal + ".part"), ("fsync", self.work),
            ("fsync", self.archive), ("unlink", journal), ("fsync", self.work)])
        with zipfile.ZipFile(self.archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist()[-1], "added.txt")

    def test_a_removed_archive_is_gone_from_its_folder_on_disk(self):
        result, calls = self.traced("rm", self.archive, "*")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(self.archive))
        removed = next(i for i, line in enumerate(calls) if re.search(r'unlink(at)?\(.*five\.zip"', line))
        self.assertTrue(any("fsync(" in line for line in calls[removed:]), calls[removed:])

    def test_the_new_file_keeps_the_old_ones_mode_and_a_new_archive_takes_the_umask(self):
        os.chmod(self.archive, 0o640)
        self.assertEqual(run("add", self.archive, "added.txt", cwd=self.work).returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.archive).st_mode), 0o640)
        created = self.path("created.zip")
        self.assertEqual(run("add", created, "added.txt", cwd=self.work).returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(created).st_mode), 0o666 & ~umask())


# Run by gdb in the tool as it exits: every place its memory holds needle,
# one line each, with the bytes before it. Where variable stands right before
# it, the bytes are the environment as the process was given it (the
# kernel's block, or a sanitizer's read of /proc/self/environ), not a copy
# of the tool's.
SCAN_MEMORY = """
import gdb
inferior = gdb.selected_inferior()
needle = {needle!r}
variable = {variable!r}
found = []
with open("/proc/%d/maps" % inferior.pid) as maps:
    for line in maps.read().splitlines():
        fields = line.split()
        low, high = (int(address, 16) for address in fields[0].split("-"))
        # Sanitizer shadow memory is reserved by the terabyte and holds no bytes of the program's own.
        if "r" not in fields[1] or high - low > 1 << 30:
            continue
        try:
            data = bytes(inferior.read_memory(low, high - low))
        except gdb.MemoryError:
            continue
        at = data.find(needle)
        while at >= 0:
            if data[max(0, at - len(variable)):at] != variable:
                found.append("%x %s %r" % (low + at, fields[-1], data[max(0, at - 40):at].decode("latin-1")))
            at = data.find(needle, at + 1)
with open({found!r}, "w") as out:
    out.write("".join(line + "\\n" for line in found))
"""


class CompressionAndEncryption(WorkFolder):
    """Levels, methods, stored suffixes, AES and passwords, and archives on standard input."""

    PASSWORD = "pass word 1"

    def zipkit(self, *args, password=None, stdin=None):
        env = {k: v for k, v in os.environ.items() if k != "ZIPKIT_PASSWORD"}
        if password is not None:
            env["ZIPKIT_PASSWORD"] = password
        return subprocess.run([TOOL, *args], cwd=self.work, capture_output=True, env=env,
                              input=stdin if stdin is not None else b"")

    def make_files(self):
        text = b"".join(b"line %d of some text that deflates\n" % i for i in range(4000))
        files = {"src/text.txt": text, "src/picture.PNG": text, "src/empty": b"", "src/noise.bin": os.urandom(5000)}
        for name, data in files.items():
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            write_file(self.path(name), data)
        return files

    def test_levels_and_methods_are_read_by_other_tools(self):
        files = self.make_files()
        sizes = {}
        cases = [[f"-{level}"] for level in range(10)] + [["--method", m] for m in ("store", "deflate", "bzip2")]
        cases.append(["--compress-all"])
        for args in cases:
            with self.subTest(args=args):
                archive = "-".join(args).strip("-") + ".zip"
                result = self.zipkit("add", *args, archive, "src")
                self.assertEqual(result.returncode, 0, result.stderr)
                check = subprocess.run(["unzip", "-tqq", archive], cwd=self.work, capture_output=True)
                self.assertEqual(check.returncode, 0, check.stdout)
                with zipfile.ZipFile(self.path(archive)) as z:
                    self.assertIsNone(z.testzip())
                    methods = {i.filename: i.compress_type for i in z.infolist()}
                    for name, data in files.items():
                        self.assertEqual(z.read(name), data)
                stored = args in (["-0"], ["--method", "store"])
                expected = zipfile.ZIP_STORED if stored else (
                    zipfile.ZIP_BZIP2 if args == ["--method", "bzip2"] else zipfile.ZIP_DEFLATED)
                self.assertEqual(methods["src/text.txt"], expected)
                self.assertEqual(methods["src/noise.bin"], zipfile.ZIP_STORED if expected != zipfile.ZIP_BZIP2
                                 else zipfile.ZIP_BZIP2)
                self.assertEqual(methods["src/picture.PNG"],
                                 expected if args == ["--compress-all"] else zipfile.ZIP_STORED)
                self.assertEqual(methods["src/empty"], zipfile.ZIP_STORED)
                sizes[archive] = os.path.getsize(self.path(archive))
        self.assertLess(sizes["9.zip"], sizes["1.zip"])
        self.assertLess(sizes["1.zip"], sizes["0.zip"])

    def test_methods_the_linked_libzip_lacks_are_refused_clearly(self):
        self.make_files()
        version = self.zipkit("--version").stdout.decode().splitlines()
        self.assertTrue(version[1].startswith("writes methods: store deflate"), version)
        for method in ("zstd", "xz"):
            with self.subTest(method=method):
                result = self.zipkit("add", "--method", method, method + ".zip", "src")
                self.assertEqual(result.returncode == 0, method in version[1].split())
                if result.returncode == 0:
                    self.assertEqual(self.zipkit("test", method + ".zip").returncode, 0)
                else:
                    self.assertEqual(result.stderr.decode(),
                                     f"zipkit: add: --method {method}: the libzip zipkit is linked with cannot write it\n")
                    self.assertFalse(os.path.exists(self.path(method + ".zip")))
        # zipkit lists lzma entries but never writes them.
        result = self.zipkit("add", "--method", "lzma", "l.zip", "src")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--method: lzma: not a method add writes", result.stderr.decode())

    def test_list_names_each_method_as_add_takes_it(self):
        self.make_files()
        written = self.zipkit("--version").stdout.decode().splitlines()[1].split(":")[1].split()
        self.assertIn("store", written)
        for method in written:
            with self.subTest(method=method):
                archive = method + ".zip"
                self.assertEqual(self.zipkit("add", "--method", method, "--compress-all", archive,
                                             "src/text.txt").returncode, 0)
                self.assertEqual(json.loads(self.zipkit("list", "--json", archive).stdout)[0]["method"], method)
                self.assertEqual(self.zipkit("list", "-v", archive).stdout.decode().splitlines()[1].split()[0],
                                 method)
                self.assertIn(method, self.zipkit("add", "--help").stdout.decode().split("--method")[1])

    def test_aes_is_read_by_7zip_and_passwords_are_checked(self):
        files = self.make_files()
        for encryption in ("aes128", "aes192", "aes256", None):
            with self.subTest(encryption=encryption):
                archive = f"{encryption}.zip"
                args = ["--encryption", encryption] if encryption else ["--encrypt"]
                result = self.zipkit("add", *args, archive, "src", password=self.PASSWORD)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn(self.PASSWORD.encode(), result.stderr + result.stdout)
                check = subprocess.run(["7zz", "t", "-p" + self.PASSWORD, archive], cwd=self.work,
                                       capture_output=True)
                self.assertEqual(check.returncode, 0, check.stdout)
                read = self.zipkit("cat", archive, "src/text.txt", password=self.PASSWORD)
                self.assertEqual(read.returncode, 0, read.stderr)
                self.assertEqual(read.stdout, files["src/text.txt"])
        cases = [(None, "src/text.txt: encrypted, and no password was given: set ZIPKIT_PASSWORD or run on a terminal "
                        "to be asked\n"),
                 ("wrong", "src/text.txt: wrong password\n")]
        for password, says in cases:
            with self.subTest(password=password):
                for subcommand in ("cat", "test", "extract"):
                    args = [subcommand, "None.zip"] + (["src/text.txt"] if subcommand == "cat" else [])
                    if subcommand == "extract":
                        args += ["-d", "out-" + str(password)]
                    result = self.zipkit(*args, password=password)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(says, result.stderr.decode())
        result = self.zipkit("add", "--encrypt", "nopass.zip", "src")
        self.assertEqual(result.returncode, 1)
        self.assertIn("--encrypt needs a password", result.stderr.decode())

    def test_zipcrypto_is_read_by_every_tool_with_a_warning(self):
        files = self.make_files()
        result = self.zipkit("add", "--encryption", "zipcrypto", "zc.zip", "src", password=self.PASSWORD)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode(),
                         "zipkit: add: zipcrypto is weak: anyone holding the archive can recover the files "
                         "without the password; use AES (the default) unless the reader cannot\n")
        quiet = self.zipkit("add", "-q", "--encryption", "zipcrypto", "quiet.zip", "src", password=self.PASSWORD)
        self.assertEqual((quiet.returncode, quiet.stderr), (0, b""))
        check = subprocess.run(["unzip", "-t", "-P", self.PASSWORD, "zc.zip"], cwd=self.work, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout)
        check = subprocess.run(["7zz", "t", "-p" + self.PASSWORD, "zc.zip"], cwd=self.work, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout)
        with zipfile.ZipFile(self.path("zc.zip")) as archive:
            for name, data in files.items():
                with self.subTest(name=name):
                    self.assertEqual(archive.getinfo(name).flag_bits & 1, 1)
                    self.assertEqual(archive.read(name, pwd=self.PASSWORD.encode()), data)
                    shown = subprocess.run(["bsdtar", "--passphrase", self.PASSWORD, "-xOf", "zc.zip", name],
                                           cwd=self.work, capture_output=True)
                    self.assertEqual((shown.returncode, shown.stdout), (0, data))
        result = self.zipkit("cat", "zc.zip", "src/text.txt")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "zipkit: zc.zip: src/text.txt: encrypted, and no password was given: "
                                                 "set ZIPKIT_PASSWORD or run on a terminal to be asked\n")
        # The check byte lets one wrong password in 256 past the header of an
        # entry; over three entries with content, at least one tells it.
        result = self.zipkit("test", "zc.zip", password="wrong")
        self.assertEqual(result.returncode, 1)
        self.assertIn(": wrong password\n", result.stderr.decode())

    def test_reads_what_zip_and_7zip_encrypted(self):
        files = self.make_files()
        commands = {
            "zip-p.zip": ["zip", "-qr", "-P", self.PASSWORD, "zip-p.zip", "src"],
            "7z-aes.zip": ["7zz", "a", "-bd", "-tzip", "-mem=AES256", "-p" + self.PASSWORD, "7z-aes.zip", "src"],
        }
        for archive, command in commands.items():
            with self.subTest(archive=archive):
                subprocess.run(command, cwd=self.work, check=True, capture_output=True)
                result = self.zipkit("extract", archive, "-d", "out-" + archive, password=self.PASSWORD)
                if result.returncode != 0 and archive.startswith("7z") and b"CRC error" in result.stderr:
                    continue  # libzip 1.7 checks the CRC that 7-Zip's AE-2 entries leave 0.
                self.assertEqual(result.returncode, 0, result.stderr)
                for name, data in files.items():
                    with open(self.path("out-" + archive, name), "rb") as extracted:
                        self.assertEqual(extracted.read(), data)

    def test_no_copy_of_the_password_is_left_when_the_tool_exits(self):
        if shutil.which("gdb") is None:
            self.skipTest("needs gdb to read the tool's memory as it exits")
        files = self.make_files()
        # Long, so that a copy freed unwiped still shows past the allocator's
        # own words at its start.
        password = "Pw-" + os.urandom(32).hex() + "-end"
        needle = password[24:].encode()
        variable = ("ZIPKIT_PASSWORD=" + password[:24]).encode()
        environment = {k: v for k, v in os.environ.items() if k != "ZIPKIT_PASSWORD"}
        # Lazy binding saves the vector registers on the stack, where bytes
        # that a copy passed through would show; LeakSanitizer cannot run
        # under a debugger.
        environment.update(LD_BIND_NOW="1", ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        cases = [
            # arguments, the password from the environment (else typed at the prompt)
            (["add", "--encrypt", "env.zip", "src"], True),
            (["cat", "env.zip", "src/text.txt"], True),
            (["test", "--threads", "4", "env.zip"], True),
            (["extract", "env.zip", "-d", "out-env"], True),
            (["add", "--encrypt", "--threads", "1", "typed.zip", "src"], False),
            (["cat", "typed.zip", "src/text.txt"], False),
        ]
        for args, from_environment in cases:
            with self.subTest(args=args, from_environment=from_environment):
                found = self.path("found.txt")
                scan = self.path("scan.py")
                with open(scan, "w") as out:
                    out.write(SCAN_MEMORY.format(needle=needle, variable=variable, found=found))
                command = ["gdb", "-q", "-batch", "-nx", "-ex", "catch syscall exit_group", "-ex", "run",
                           "-ex", "source " + scan, "--args", TOOL, *args]
                env = dict(environment, ZIPKIT_PASSWORD=password) if from_environment else environment
                output = self.run_on_terminal(command, env, [] if from_environment else [password, password])
                self.assertTrue(os.path.exists(found), output)
                with open(found) as copies:
                    self.assertEqual(copies.read(), "", "copies of the password in the tool's memory as it exits")
                self.assertNotIn(password.encode(), output, "the password was echoed")
                if args[0] == "cat":
                    self.assertIn(files["src/text.txt"][-200:].replace(b"\n", b"\r\n"), output)
        for archive in ("env.zip", "typed.zip"):
            check = subprocess.run(["7zz", "t", "-p" + password, archive], cwd=self.work, capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout)

    def run_on_terminal(self, command, env, answers):
        """Runs command on a new terminal, answering the password prompts in turn; what it showed."""
        leader, follower = pty.openpty()
        try:
            process = subprocess.Popen(command, stdin=follower, stdout=follower, stderr=follower, cwd=self.work,
                                       env=env)
        finally:
            os.close(follower)
        shown = b""
        answered = 0
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([leader], [], [], 1)
                if not ready:
                    continue
                try:
                    chunk = os.read(leader, 65536)
                except OSError:  # the terminal's other side closed
                    break
                if not chunk:
                    break
                shown += chunk
                if shown.count(b"Password") > answered and answered < len(answers):
                    os.write(leader, answers[answered].encode() + b"\n")
                    answered += 1
            process.wait(timeout=max(1, deadline - time.monotonic()))
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(leader)
        return shown

    def traditional_archive(self):
        """secret.txt stored under Info-ZIP's traditional encryption with the password "right"; wrong passwords that
        its one-byte check refuses, and one it lets through, as libzip checks that byte."""
        write_file(self.path("secret.txt"), b"the secret\n" * 50)
        made = subprocess.run(["zip", "-q", "-0", "-P", "right", "t.zip", "secret.txt"], cwd=self.work)
        self.assertEqual(made.returncode, 0)
        refused, passing = [], None
        for candidate in (f"wrong-{n}" for n in range(5000)):
            if passes_check_byte(self.path("t.zip"), "secret.txt", candidate.encode()):
                passing = passing or candidate
            else:
                refused.append(candidate)
            if len(refused) >= 3 and passing:
                break
        return self.path("t.zip"), refused, passing

    def test_a_wrong_password_typed_is_asked_again(self):
        archive, wrong, passing = self.traditional_archive()
        environment = {k: v for k, v in os.environ.items() if k != "ZIPKIT_PASSWORD"}
        again = b"zipkit: password: wrong password; try again\r\n"
        empty = b"zipkit: password: empty, which is no password; try again\r\n"
        told = f"zipkit: {archive}: secret.txt: ".encode()
        cases = [
            ("right the first time", ["right"], 1, b"", 0),
            ("right the third time", [wrong[0], wrong[1], "right"], 3, again * 2, 0),
            ("wrong three times", wrong[:3], 3, again * 2 + told + b"wrong password\r\n", 1),
            ("empty, then right", ["", "right"], 2, empty, 0),
            ("empty three times", ["", "", ""], 3,
             empty * 2 + b"zipkit: password: empty, which is no password\r\n" + told +
             b"encrypted, and no password was given\r\n", 1),
            # Past the one-byte check a wrong password cannot be told at the prompt: the read says what it may be.
            ("wrong past the check", [passing], 1, told + b"CRC error: wrong password, or damaged data\r\n", 1),
        ]
        for what, answers, prompts, messages, status in cases:
            with self.subTest(what):
                out = self.path("out")
                shutil.rmtree(out, ignore_errors=True)
                shown = self.run_on_terminal([TOOL, "extract", "-q", archive, "-d", out], environment, answers)
                self.assertEqual(shown.count(b"Password: "), prompts, shown)
                self.assertEqual(shown.replace(b"Password: \r\n", b""), messages)
                extracted = os.path.exists(os.path.join(out, "secret.txt"))
                self.assertEqual(extracted, status == 0)
                if extracted:
                    self.assertEqual(read_bytes(os.path.join(out, "secret.txt")), b"the secret\n" * 50)
        # Without a terminal nothing is asked, and the message says how to give one.
        silent = run("cat", archive, "secret.txt")
        self.assertEqual(silent.stderr.decode(), f"zipkit: {archive}: secret.txt: encrypted, and no password was "
                         "given: set ZIPKIT_PASSWORD or run on a terminal to be asked\n")
        past = subprocess.run([TOOL, "test", archive], capture_output=True, env=dict(environment,
                                                                                      ZIPKIT_PASSWORD=passing))
        self.assertEqual(past.returncode, 1)
        self.assertIn(told + b"CRC error: wrong password, or damaged data\n", past.stderr)

    def test_an_empty_password_to_encrypt_with_is_refused_as_empty(self):
        self.make_files()
        environment = {k: v for k, v in os.environ.items() if k != "ZIPKIT_PASSWORD"}
        shown = self.run_on_terminal([TOOL, "add", "--encrypt", "typed.zip", "src"], environment,
                                     ["", "typed", "typed"])
        self.assertIn(b"Password: \r\nzipkit: password: empty, which is no password; try again\r\nPassword: \r\n"
                      b"Password again: \r\n", shown)
        self.assertNotIn(b"ZIPKIT_PASSWORD", shown)
        check = subprocess.run(["7zz", "t", "-ptyped", "typed.zip"], cwd=self.work, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout)

    def test_two_passwords_typed_must_agree(self):
        self.make_files()
        environment = {k: v for k, v in os.environ.items() if k != "ZIPKIT_PASSWORD"}
        shown = self.run_on_terminal([TOOL, "add", "--encrypt", "typed.zip", "src"], environment, ["one", "two"])
        self.assertIn(b"Password: \r\nPassword again: \r\nzipkit: password: the two passwords typed differ\r\n",
                      shown)
        self.assertFalse(os.path.exists(self.path("typed.zip")))

    def test_a_signal_at_the_prompt_gives_the_terminal_back_its_echo(self):
        self.make_files()
        environment = {k: v for k, v in os.environ.items() if k != "ZIPKIT_PASSWORD"}
        for ending in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=ending.name):
                leader, follower = pty.openpty()
                try:
                    process = subprocess.Popen([TOOL, "add", "--encrypt", "typed.zip", "src"], stdin=follower,
                                               stdout=follower, stderr=follower, cwd=self.work, env=environment)
                    shown = b""
                    deadline = time.monotonic() + 30
                    while b"Password: " not in shown and time.monotonic() < deadline:
                        if select.select([leader], [], [], 1)[0]:
                            shown += os.read(leader, 4096)
                    self.assertIn(b"Password: ", shown)
                    process.send_signal(ending)
                    self.assertEqual(process.wait(timeout=30), -ending)
                    self.assertTrue(termios.tcgetattr(follower)[3] & termios.ECHO, "echo left off")
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    os.close(leader)
                    os.close(follower)
                self.assertFalse(os.path.exists(self.path("typed.zip")))

    def test_dash_reads_the_archive_from_standard_input(self):
        files = self.make_files()
        self.assertEqual(self.zipkit("add", "in.zip", "src").returncode, 0)
        with open(self.path("in.zip"), "rb") as archive:
            data = archive.read()
        listed = self.zipkit("list", "-", stdin=data)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(b"src/text.txt", listed.stdout)
        read = self.zipkit("cat", "-", "src/text.txt", stdin=data)
        self.assertEqual(read.stdout, files["src/text.txt"])
        self.assertEqual(self.zipkit("test", "-", stdin=data).returncode, 0)
        extracted = self.zipkit("extract", "-", "-d", "out", stdin=data)
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        with open(self.path("out", "src", "noise.bin"), "rb") as out:
            self.assertEqual(out.read(), files["src/noise.bin"])
        bad = self.zipkit("list", "-", stdin=b"not an archive")
        self.assertEqual(bad.returncode, 1)
        self.assertEqual(bad.stderr.decode(), "zipkit: -: Not a zip archive\n")



class Recovery(WorkFolder):
    """--recover and repair on archives cut short or with a damaged central directory."""

    def setUp(self):
        super().setUp()
        self.files = {f"tree/f{i:02}.txt": (f"file {i}\n" * (i * 40 + 1)).encode() for i in range(20)}
        self.whole = make_archive(self.path("whole.zip"), self.files)
        data = read_bytes(self.whole)
        self.cut = self.path("cut.zip")
        write_file(self.cut, data[: len(data) // 2])
        with zipfile.ZipFile(self.whole) as archive:
            self.kept = [i.filename for i in archive.infolist() if i.header_offset + 30 + len(i.filename) +
                         i.compress_size <= len(data) // 2]
        self.cut_at = len(data) // 2
        self.summary = (f"zipkit: {self.cut}: recovered {len(self.kept)} of at least {len(self.kept) + 1} entries; "
                        f"the archive is cut at byte {self.cut_at}")

    def test_a_refused_archive_says_what_may_read_it(self):
        for args, advice in ((["list", self.cut], "try --recover"), (["test", self.cut], "try --recover"),
                             (["rm", self.cut, "tree/f00.txt"], "'zipkit repair' rebuilds it")):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                # libzip 1.11 gives a reason of its own first.
                self.assertRegex(result.stderr.decode(),
                                 f"^zipkit: {re.escape(self.cut)}: Not a zip archive: "
                                 r"(Possibly truncated or corrupted zip archive; )?the file starts with an entry but "
                                 r"has no usable central directory; recovery may read what its local headers hold; "
                                 f"{re.escape(advice)}\n$")
        # Other data says nothing of recovery.
        write_file(self.path("text.zip"), b"PK, but not an archive")
        self.assertEqual(run("list", self.path("text.zip")).stderr.decode(),
                         f"zipkit: {self.path('text.zip')}: Not a zip archive\n")

    def test_recover_reads_the_whole_entries_and_fails_for_the_rest(self):
        listed = run("list", "--names", "--recover", self.cut)
        self.assertEqual(listed.returncode, 1)
        self.assertEqual(listed.stdout.decode().splitlines(), self.kept)
        lost = sorted(self.files)[len(self.kept)]
        self.assertEqual(listed.stderr.decode().splitlines(),
                         [f"zipkit: {self.cut}: {lost}: left out: the archive ends inside it", self.summary])
        cat = run("cat", "--recover", self.cut, self.kept[-1])
        self.assertEqual((cat.returncode, cat.stdout), (1, self.files[self.kept[-1]]))
        tested = run("test", "--recover", self.cut)
        self.assertEqual(tested.returncode, 1)
        self.assertIn(f"{len(self.kept)} entries, no errors", tested.stdout.decode())
        extracted = run("extract", "--recover", self.cut, "-d", self.path("out"))
        self.assertEqual(extracted.returncode, 1)
        self.assertIn(self.summary, extracted.stderr.decode())
        for name in self.kept:
            self.assertEqual(read_bytes(self.path("out", name)), self.files[name])
        self.assertFalse(os.path.exists(self.path("out", lost)))
        # From standard input too.
        piped = subprocess.run([TOOL, "list", "--names", "--recover", "-"], input=read_bytes(self.cut),
                               capture_output=True)
        self.assertEqual((piped.returncode, piped.stdout.decode().splitlines()), (1, self.kept))

    def test_recover_of_a_zeroed_central_directory_loses_nothing(self):
        data = bytearray(read_bytes(self.whole))
        end = data.rindex(b"PK\x05\x06")
        size, offset = struct.unpack("<II", data[end + 12:end + 20])
        data[offset:offset + size] = bytes(size)
        zeroed = self.path("zeroed.zip")
        write_file(zeroed, bytes(data))
        result = run("extract", "--recover", zeroed, "-d", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode(), "")
        for name, content in self.files.items():
            self.assertEqual(read_bytes(self.path("out", name)), content)

    def test_repair_writes_a_new_archive_and_leaves_the_damaged_one(self):
        before = read_bytes(self.cut)
        fixed = self.path("fixed.zip")
        result = run("repair", self.cut, "-o", fixed)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines()[-1], self.summary)
        self.assertEqual(read_bytes(self.cut), before)
        with zipfile.ZipFile(fixed) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual({n: archive.read(n) for n in archive.namelist()},
                             {n: self.files[n] for n in self.kept})
        self.assertEqual(subprocess.run(["unzip", "-tqq", fixed]).returncode, 0)
        # A sound archive repairs without a loss.
        result = run("repair", self.whole, "-o", self.path("again.zip"))
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (0, f"zipkit: {self.path('again.zip')}: recovered all 20 entries\n"))
        self.assertEqual(run("repair", "-q", self.whole, "-o", self.path("quiet.zip")).stderr, b"")

    # Python writes stored entries to a pipe with data descriptors; one entry's
    # content holds a descriptor of its own first bytes, CRC and sizes right.
    FAKE_DESCRIPTOR_WRITER = r"""
import struct, sys, zipfile, zlib
prefix = b"what the look-alike descriptor covers\n" * 8
fake = prefix + b"PK\x07\x08" + struct.pack("<III", zlib.crc32(prefix), len(prefix), len(prefix))
with zipfile.ZipFile(sys.stdout.buffer, "w", zipfile.ZIP_STORED) as archive:
    archive.writestr("one.txt", b"the first entry\n" * 5)
    archive.writestr("tricky.bin", fake + b"and everything after it\n" * 20)
    archive.writestr("three.txt", b"the last entry\n" * 4)
"""

    def test_a_descriptor_inside_stored_data_cuts_nothing(self):
        written = subprocess.run([sys.executable, "-c", self.FAKE_DESCRIPTOR_WRITER], stdout=subprocess.PIPE,
                                 check=True).stdout
        with zipfile.ZipFile(io.BytesIO(written)) as archive:
            self.assertTrue(all(i.flag_bits & 0x08 for i in archive.infolist()))
            expected = {n: archive.read(n) for n in archive.namelist()}
        end = written.rindex(b"PK\x05\x06")
        size, offset = struct.unpack("<II", written[end + 12:end + 20])
        variants = {"sound.zip": written, "zeroed.zip": written[:offset] + bytes(size) + written[offset + size:]}
        for name, data in variants.items():
            with self.subTest(name):
                damaged = self.path(name)
                write_file(damaged, data)
                repaired = self.path("repaired-" + name)
                result = run("repair", damaged, "-o", repaired)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (0, f"zipkit: {repaired}: recovered all 3 entries\n"))
                with zipfile.ZipFile(repaired) as archive:
                    self.assertEqual({n: archive.read(n) for n in archive.namelist()}, expected)
                out = self.path("out-" + name)
                self.assertEqual(run("extract", "--recover", damaged, "-d", out).returncode, 0)
                self.assertEqual({n: read_bytes(os.path.join(out, n)) for n in os.listdir(out)}, expected)
        # Nor is 7-Zip fooled where the directory is sound.
        subprocess.run(["7zz", "x", "-bd", "-o" + self.path("by-7zip"), self.path("sound.zip")], check=True,
                       capture_output=True)
        self.assertTrue(trees_equal(self.path("by-7zip"), self.path("out-sound.zip")))

    def test_repair_to_standard_output(self):
        result = run("repair", self.whole, "-o", "-")
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (0, "zipkit: standard output: recovered all 20 entries\n"))
        with zipfile.ZipFile(io.BytesIO(result.stdout)) as archive:
            self.assertEqual({n: archive.read(n) for n in archive.namelist()}, self.files)
        # From standard input, what was lost reported, the rest written.
        piped = subprocess.run([TOOL, "repair", "-", "-o", "-"], input=read_bytes(self.cut), capture_output=True)
        self.assertEqual(piped.returncode, 1)
        self.assertEqual(piped.stderr.decode().splitlines()[-1], self.summary.replace(self.cut, "-"))
        with zipfile.ZipFile(io.BytesIO(piped.stdout)) as archive:
            self.assertEqual(archive.namelist(), self.kept)
        with open("/dev/full", "wb") as full:
            failed = subprocess.run([TOOL, "repair", self.whole, "-o", "-"], stdout=full, stderr=subprocess.PIPE)
        self.assertEqual((failed.returncode, failed.stderr.decode()),
                         (1, "zipkit: standard output: No space left on device\n"))
        # What is no archive writes nothing.
        write_file(self.path("text.txt"), b"no entries here")
        result = run("repair", self.path("text.txt"), "-o", "-")
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                         (1, b"", f"zipkit: {self.path('text.txt')}: Not a zip archive: no entry found to recover\n"))

    def test_repair_never_writes_over_a_file(self):
        before = read_bytes(self.cut)
        for output in (self.cut, self.whole, os.path.relpath(self.cut, self.work)):
            with self.subTest(output=output):
                result = run("repair", self.cut, "-o", output, cwd=self.work)
                self.assertEqual(result.returncode, 1)
                self.assertIn("exists already", result.stderr.decode())
        self.assertEqual(read_bytes(self.cut), before)
        self.assertEqual(run("repair", self.cut).returncode, 2)
        write_file(self.path("text.txt"), b"no entries here")
        result = run("repair", self.path("text.txt"), "-o", self.path("none.zip"))
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, f"zipkit: {self.path('text.txt')}: Not a zip archive: no entry found to recover\n"))
        self.assertFalse(os.path.exists(self.path("none.zip")))
        missing = run("repair", self.path("missing.zip"), "-o", self.path("none.zip"))
        self.assertEqual(missing.returncode, 1)
        self.assertFalse(os.path.exists(self.path("none.zip")))


def main():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
    import as_nobody
    return as_nobody.main(__file__)


if __name__ == "__main__":
    sys.exit(main())
