#!/usr/bin/env python3
"""Black-box tests of the zipkit tool, compared with Info-ZIP and Python.

Run by CTest with ZIPKIT_TOOL (the built tool) and ZIPKIT_FIXTURES (the
reference archives) in the environment; each test works in a fresh folder.
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

TOOL = os.path.abspath(os.environ["ZIPKIT_TOOL"]) if "ZIPKIT_TOOL" in os.environ else "zipkit"
FIXTURES = os.environ.get("ZIPKIT_FIXTURES", "")
VERSION = os.environ.get("ZIPKIT_VERSION", "")


def run(*args, cwd=None):
    return subprocess.run([TOOL, *args], cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)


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
        cases = [
            # arguments, exit status, what standard error holds (or "" for nothing), standard output holds
            ([], 2, "zipkit: A subcommand is required", ""),
            (["frobnicate"], 2, "zipkit: ", ""),
            (["list"], 2, "archive is required", ""),
            (["--version"], 0, "", "zipkit " + VERSION),
            (["--help"], 0, "", "extract"),
            (["extract", "--help"], 0, "", "--overwrite"),
            (["list", self.path("missing.zip")], 1, f"zipkit: {self.path('missing.zip')}: No such file\n", ""),
            (["list", FIXTURES + "/../fixtures/"], 1, "Invalid argument", ""),
            (["cat", five, "nothing"], 1, f"zipkit: {five}: nothing: No such file\n", ""),
            (["cat", five, "e1.txt", "e3.txt"], 0, "", "e1.txte3.txt"),
            (["mv", five, "e0.txt", "e1.txt"], 1, f"zipkit: {five}: e0.txt: File already exists\n", ""),
            (["mv", five, "nothing", "x"], 1, f"zipkit: {five}: nothing: No such file\n", ""),
            (["rm", five, "e0.txt", "nothing"], 1, f"zipkit: {five}: nothing: No such file\n", ""),
            (["test", bad], 1, f"zipkit: {bad}: bad.bin: CRC error\n", "1 of 2 entries bad"),
            (["test", five], 0, "", "5 entries, no errors"),
            (["add", five, self.path("missing.txt")], 1, f"zipkit: {self.path('missing.txt')}: No such file\n", ""),
            (["comment", five, "--set", "x", "--remove"], 2, "excludes", ""),
            (["comment", five, "nothing"], 1, f"zipkit: {five}: nothing: No such file\n", ""),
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

    def test_failed_write_is_reported(self):
        # The archive's folder does not exist: the write fails even for root.
        target = self.path("no-such-folder", "a.zip")
        source = self.path("f.txt")
        open(source, "wb").write(b"data")
        result = run("add", target, source)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"zipkit: {target}: Failure to create temporary file", result.stderr.decode())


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
                self.assertEqual(os.listdir(outside), [])
                self.assertEqual(sorted(os.listdir(self.path("box"))), ["target"])
                self.assertEqual(sorted(os.listdir(self.work)), ["box", "hostile.zip", "outside"])
                self.assertEqual(open(os.path.join(target, "good", "ok.txt"), "rb").read(), b"fine")
        self.assertFalse(os.path.exists("/abs/evil"))

    def test_existing_files_stay_without_overwrite(self):
        archive = self.fixture("five.zip")
        target = self.path("out")
        os.makedirs(target)
        open(os.path.join(target, "e1.txt"), "wb").write(b"mine")
        result = run("extract", archive, "-d", target)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"{archive}: e1.txt: File already exists", result.stderr.decode())
        self.assertEqual(open(os.path.join(target, "e1.txt"), "rb").read(), b"mine")
        self.assertEqual(open(os.path.join(target, "e2.txt"), "rb").read(), b"e2.txt")
        self.assertEqual(run("extract", archive, "-d", target, "--overwrite").returncode, 0)
        self.assertEqual(open(os.path.join(target, "e1.txt"), "rb").read(), b"e1.txt")
        self.assertEqual(run("extract", archive, "e4.txt", "-d", self.path("one")).returncode, 0)
        self.assertEqual(os.listdir(self.path("one")), ["e4.txt"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
