#!/usr/bin/env python3
"""Black-box tests of the subcommands that write archives: what a write that
is interrupted, fails or meets untidy folders leaves behind.

Run as test_cli.py is (same environment, same --as-nobody), with its helpers.
"""
import io
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import FIXTURES, TOOL, WorkFolder, make_archive, run, write_file  # noqa: E402


def strace_works():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


class Interrupts(WorkFolder):
    """A signal during the write: libzip's temporary file (or an append's journal) goes, the archive stays."""

    def slow_write(self, args):
        """Runs the tool under strace with every write held back 20 ms, so a
        write of a few MiB lasts seconds; answers the process."""
        environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        return subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                                 "inject=write:delay_enter=20000", TOOL, *args], cwd=self.work, env=environment,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)

    def wait_for_temporary(self, process, archive):
        """Waits for libzip's temporary file, or the journal of an append in place."""
        folder, name = os.path.split(archive)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            if any(n.startswith((name + ".", name + "-journal")) for n in os.listdir(folder)):
                return
            time.sleep(0.01)
        self.fail("the write never began")

    def test_a_signal_cancels_the_write_and_ends_the_tool_by_it(self):
        if not strace_works():
            self.skipTest("needs strace to slow the write down")
        write_file(self.path("big.bin"), os.urandom(3 << 20))
        # add and comment append in place; rm and mv rewrite the archive.
        cases = [
            (signal.SIGINT, ["add", "--threads", "1", "a.zip", "big.bin"]),
            (signal.SIGTERM, ["add", "a.zip", "big.bin"]),
            # What a closed terminal sends.
            (signal.SIGHUP, ["add", "-0", "a.zip", "big.bin"]),
            (signal.SIGINT, ["rm", "a.zip", "small.txt"]),
            (signal.SIGTERM, ["mv", "a.zip", "small.txt", "renamed.txt"]),
            (signal.SIGHUP, ["comment", "a.zip", "--set", "note"]),
        ]
        for sig, args in cases:
            with self.subTest(signal=sig.name, args=args):
                archive = make_archive(self.path("a.zip"), {"small.txt": b"small", "old.bin": os.urandom(3 << 20)})
                with open(archive, "rb") as before:
                    original = before.read()
                process = self.slow_write(args)
                self.wait_for_temporary(process, archive)
                os.killpg(process.pid, sig)
                _, stderr = process.communicate(timeout=60)
                self.assertEqual(process.returncode, -sig, stderr)
                self.assertIn(b"zipkit: a.zip: interrupted; the archive is left as it was\n", stderr)
                self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("a.zip")), ["a.zip"])
                with open(archive, "rb") as after:
                    self.assertEqual(after.read(), original)

    def test_an_ignored_signal_stays_ignored(self):
        # As nohup leaves SIGHUP: the write goes on to the end.
        if not strace_works():
            self.skipTest("needs strace to slow the write down")
        write_file(self.path("big.bin"), os.urandom(1 << 20))
        process = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:delay_enter=5000",
             TOOL, "add", "a.zip", "big.bin"], cwd=self.work, stderr=subprocess.PIPE, start_new_session=True,
            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        self.wait_for_temporary(process, self.path("a.zip"))
        os.killpg(process.pid, signal.SIGHUP)
        _, stderr = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertEqual(zipfile.ZipFile(self.path("a.zip")).namelist(), ["big.bin"])


class OutputFirst(WorkFolder):
    """What a subcommand prints counts before the archive is replaced."""

    def test_a_failed_standard_output_leaves_the_archive_as_it_was(self):
        write_file(self.path("new.txt"), b"new")
        cases = [
            ["add", "-v", "a.zip", "new.txt"],
            ["add", "-v", "--replace", "a.zip", "old.txt"],
            ["rm", "-v", "a.zip", "old.txt"],
        ]
        for args in cases:
            for target, reason in (("/dev/full", "No space left on device"), (None, "Bad file descriptor")):
                with self.subTest(args=args, target=target):
                    archive = make_archive(self.path("a.zip"), {"old.txt": b"old", "other.txt": b"other"})
                    write_file(self.path("old.txt"), b"changed")
                    with open(archive, "rb") as before:
                        original = before.read()
                    if target:
                        with open(target, "wb") as out:
                            result = subprocess.run([TOOL, *args], cwd=self.work, stdout=out, stderr=subprocess.PIPE)
                    else:
                        result = subprocess.run([TOOL, *args], cwd=self.work, stderr=subprocess.PIPE,
                                                preexec_fn=lambda: os.close(1))
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr.decode(), f"zipkit: standard output: {reason}\n")
                    with open(archive, "rb") as after:
                        self.assertEqual(after.read(), original)
                    self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("a.zip")), ["a.zip"])


class Filters(WorkFolder):
    """rm, mv and comment --set on "-": the archive in on standard input, changed out on standard output."""

    def test_changes_go_from_standard_input_to_standard_output(self):
        source = make_archive(self.path("t.zip"), {"t/a": b"a", "t/b": b"b"})
        with open(source, "rb") as archive:
            data = archive.read()
        cases = [
            (["rm", "-", "t/a"], {"t/b": b"b"}, None, b""),
            (["rm", "-v", "-", "t/a"], {"t/b": b"b"}, None, b"removing: t/a\n"),
            (["rm", "-", "t/*"], {}, None, b""),
            (["mv", "-", "t/a", "t/c"], {"t/c": b"a", "t/b": b"b"}, None, b""),
            (["comment", "-", "--set", "note"], {"t/a": b"a", "t/b": b"b"}, b"note", b""),
            (["comment", "-", "t/b", "--set", "of b"], {"t/a": b"a", "t/b": b"b"}, b"", b""),
        ]
        for args, entries, comment, stderr in cases:
            with self.subTest(args=args):
                result = subprocess.run([TOOL, *args], input=data, capture_output=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, stderr)
                out = self.path("out.zip")
                write_file(out, result.stdout)
                with zipfile.ZipFile(out) as changed:
                    self.assertIsNone(changed.testzip())
                    self.assertEqual({n: changed.read(n) for n in changed.namelist()}, entries)
                    if comment is not None:
                        self.assertEqual(changed.comment, comment)
        # The source is never touched, and nothing is left beside it.
        with open(source, "rb") as archive:
            self.assertEqual(archive.read(), data)
        self.assertEqual(sorted(os.listdir(self.work)), ["out.zip", "t.zip"])
        result = subprocess.run([TOOL, "comment", "-", "t/b", "--set", "of b"], input=data, capture_output=True)
        with zipfile.ZipFile(io.BytesIO(result.stdout)) as changed:
            # Entry comments are stored with a zero byte after the text.
            self.assertEqual(changed.getinfo("t/b").comment, b"of b\x00")
        failed = subprocess.run([TOOL, "rm", "-", "nothing"], input=data, capture_output=True)
        self.assertEqual((failed.returncode, failed.stdout), (1, b""))
        self.assertEqual(failed.stderr, b"zipkit: -: nothing: No such file\n")
        # Never onto a terminal.
        _, terminal = pty.openpty()
        refused = subprocess.run([TOOL, "rm", "-", "t/a"], input=data, stdout=terminal, stderr=subprocess.PIPE)
        os.close(terminal)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr, b"zipkit: standard output: refusing to write an archive to a terminal\n")


class OneWrite(WorkFolder):
    """A failed close writes one temporary file (or one journal and the archive in place) and tries no second write."""

    def test_a_full_disk_gets_one_write(self):
        if os.geteuid() != 0 or not strace_works():
            self.skipTest("needs root to mount a small tmpfs, and strace to see the writes")
        mount_point = self.path("small")
        os.makedirs(mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "zipkit-test", mount_point],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point])
        archive = os.path.join(mount_point, "a.zip")
        write_file(self.path("big.bin"), os.urandom(1 << 20))
        write_file(self.path("e0.txt"), os.urandom(1 << 20))
        temporary = re.compile(re.escape(archive) + r"\.[A-Za-z0-9]{6}")
        journal = re.compile(re.escape(archive) + r"-journal(\.part)?")
        in_place = re.compile(re.escape(archive) + r">")
        # The new entry is appended in place; the replaced one makes a rewrite.
        cases = [(["add", archive, "big.bin"], journal, {archive + "-journal.part", archive}),
                 (["add", "--replace", archive, "e0.txt"], temporary, None)]
        for args, made_pattern, written_expected in cases:
            with self.subTest(args=args):
                shutil.copyfile(os.path.join(FIXTURES, "five.zip"), archive)
                with open(archive, "rb") as original:
                    before = original.read()
                trace = self.path("trace")
                environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
                # -y names the file behind each descriptor.
                result = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=openat,write", "-o", trace, TOOL,
                                         *args], capture_output=True, env=environment, cwd=self.work)
                self.assertEqual(result.returncode, 1, result.stderr)
                with open(trace) as lines:
                    calls = lines.read().splitlines()
                made = [made_pattern.search(line).group() for line in calls
                        if "O_CREAT" in line and made_pattern.search(line)]
                written = {pattern.search(line).group().rstrip(">") for line in calls if " write(" in line
                           for pattern in (temporary, journal, in_place) if pattern.search(line)}
                if written_expected is None:
                    # libzip first tries a copy-on-write clone of the archive's unchanged
                    # start (FICLONERANGE); where the file system has none, that file is
                    # removed at once, unwritten, and the archive is written once, whole.
                    self.assertLessEqual(len(made), 2, made)
                    self.assertEqual(len(written), 1, written)
                else:
                    self.assertEqual(len(made), 1, made)
                    self.assertEqual(written, written_expected)
                self.assertEqual(os.listdir(mount_point), ["a.zip"])
                with open(archive, "rb") as after:
                    self.assertEqual(after.read(), before)


class RealFolders(WorkFolder):
    """add on folders holding what cannot be added: left out with a warning, the rest written."""

    def make_folder(self):
        os.makedirs(self.path("t", "sub"))
        write_file(self.path("t", "a"), b"1")
        write_file(self.path("t", "sub", "b"), b"2")
        os.mkfifo(self.path("t", "p"))
        listening = socket.socket(socket.AF_UNIX)
        listening.bind(self.path("t", "sub", "s"))
        self.addCleanup(listening.close)

    def test_what_patterns_leave_out_is_never_looked_at(self):
        self.make_folder()
        cases = [
            (["t", "-x", "p", "-x", "s"], ["t/", "t/a", "t/sub/", "t/sub/b"]),
            (["t", "-x", "p", "-x", "sub"], ["t/", "t/a"]),
            (["t", "-i", "a"], ["t/a"]),
            (["t/p", "t/a", "-x", "p"], ["t/a"]),
        ]
        for number, (args, names) in enumerate(cases):
            with self.subTest(args=args):
                archive = self.path(f"x{number}.zip")
                result = run("add", archive, *args, cwd=self.work)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(sorted(zipfile.ZipFile(archive).namelist()), names)

    def test_special_files_are_left_out_with_a_warning(self):
        self.make_folder()
        archive = self.path("t.zip")
        result = run("add", archive, "t", cwd=self.work)
        self.assertEqual(result.returncode, 18, result.stderr)
        # In the order the folders are read.
        self.assertEqual(sorted(result.stderr.decode().splitlines()), ["zipkit: t/p: is a FIFO; not added",
                                                                       "zipkit: t/sub/s: is a socket; not added"])
        self.assertEqual(sorted(zipfile.ZipFile(archive).namelist()), ["t/", "t/a", "t/sub/", "t/sub/b"])
        alone = run("add", self.path("none.zip"), "t/p", cwd=self.work)
        self.assertEqual(alone.returncode, 18)
        self.assertEqual(alone.stderr.decode(), "zipkit: t/p: is a FIFO; not added\n"
                         f"zipkit: {self.path('none.zip')}: nothing to add: every path given is left out or not "
                         "added\n")
        self.assertFalse(os.path.exists(self.path("none.zip")))

    def test_what_cannot_be_read_is_named_with_the_reason(self):
        if os.geteuid() == 0:
            self.skipTest("root reads anything; the suite runs again as nobody")
        os.makedirs(self.path("t", "closed"))
        write_file(self.path("t", "a"), b"1")
        write_file(self.path("t", "closed", "inside"), b"2")
        write_file(self.path("t", "locked"), b"3")
        os.chmod(self.path("t", "locked"), 0)
        os.chmod(self.path("t", "closed"), 0)
        self.addCleanup(os.chmod, self.path("t", "closed"), 0o755)
        archive = self.path("t.zip")
        result = run("add", archive, "t", cwd=self.work)
        self.assertEqual(result.returncode, 18, result.stderr)
        self.assertEqual(sorted(result.stderr.decode().splitlines()),
                         ["zipkit: t/closed: Permission denied; not added",
                          "zipkit: t/locked: Permission denied; not added"])
        self.assertEqual(sorted(zipfile.ZipFile(archive).namelist()), ["t/", "t/a", "t/closed/"])
        alone = run("add", self.path("u.zip"), "t/locked", cwd=self.work)
        self.assertEqual(alone.returncode, 18)
        self.assertIn("zipkit: t/locked: Permission denied; not added\n", alone.stderr.decode())

    def test_a_file_removed_during_the_write_is_named(self):
        if not strace_works():
            self.skipTest("needs strace to slow the write down")
        write_file(self.path("big.bin"), os.urandom(1 << 19))
        write_file(self.path("late.txt"), b"late")
        environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        # Stored, so that libzip opens each file only as it writes it.
        process = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                                    "inject=write:delay_enter=10000", TOOL, "add", "-0", "a.zip", "big.bin",
                                    "late.txt"], cwd=self.work, stderr=subprocess.PIPE, env=environment)
        Interrupts.wait_for_temporary(self, process, self.path("a.zip"))
        os.remove(self.path("late.txt"))
        _, stderr = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 1, stderr)
        self.assertTrue(stderr.decode().endswith("zipkit: late.txt: No such file or directory\n"), stderr)
        self.assertEqual(sorted(os.listdir(self.work)), ["big.bin"])

    def test_the_current_folder_is_added_by_its_contents(self):
        os.makedirs(self.path("proj", "sub"))
        write_file(self.path("proj", "a.txt"), b"a")
        write_file(self.path("proj", "sub", "b.txt"), b"b")
        folder = self.path("proj")
        cases = [
            (["../x.zip", "."], ["a.txt", "sub/", "sub/b.txt"]),
            (["../x.zip", "./"], ["a.txt", "sub/", "sub/b.txt"]),
            (["../x.zip", "./sub"], ["sub/", "sub/b.txt"]),
            (["../x.zip", "./sub/./b.txt", "./a.txt"], ["a.txt", "sub/b.txt"]),
            # The archive inside the folder is never added to itself.
            (["inside.zip", "."], ["a.txt", "sub/", "sub/b.txt"]),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                result = run("add", *args, cwd=folder)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                archive = os.path.join(folder, args[0])
                self.assertEqual(sorted(zipfile.ZipFile(archive).namelist()), names)
                os.remove(archive)
        refused = [(["sub/.."], "climbs with .."), (["/"], "a root")]
        for args, reason in refused:
            with self.subTest(args=args):
                result = run("add", self.path("r.zip"), *args, cwd=folder)
                self.assertEqual(result.returncode, 1)
                self.assertIn(reason, result.stderr.decode())


class ReadOnlyArchives(WorkFolder):
    """An archive its owner made read-only (mode 0444) in a folder the owner may write: no subcommand replaces,
    appends to or removes it, and each says why, as zip, 7-Zip and Python refuse it. Root may write any file."""

    def test_a_read_only_archive_is_left_as_it_was(self):
        write_file(self.path("new.txt"), b"new\n")
        write_file(self.path("old"), b"changed\n")
        cases = [
            ["add", "-v", "a.zip", "new.txt"],
            ["add", "-v", "--rewrite", "a.zip", "new.txt"],
            ["add", "--replace", "a.zip", "old"],
            ["rm", "-v", "a.zip", "old"],
            ["rm", "a.zip", "old", "other"],
            ["mv", "a.zip", "old", "renamed"],
            ["comment", "a.zip", "--set", "a comment"],
            ["comment", "a.zip", "old", "--set", "a comment"],
        ]
        for args in cases:
            with self.subTest(args=args):
                archive = make_archive(self.path("a.zip"), {"old": b"old", "other": b"other"})
                os.chmod(archive, 0o444)
                with open(archive, "rb") as before:
                    old = before.read()
                result = run(*args, cwd=self.work)
                left = sorted(os.listdir(self.work))
                if os.geteuid() == 0:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if os.path.exists(archive):
                        with open(archive, "rb") as after:
                            self.assertNotEqual(after.read(), old)
                        os.remove(archive)
                    continue
                with open(archive, "rb") as after:
                    now = after.read()
                os.chmod(archive, 0o644)
                os.remove(archive)
                self.assertEqual(left, ["a.zip", "new.txt", "old"])
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode().splitlines()[-1],
                                 "zipkit: a.zip: can't open file: Permission denied")
                self.assertEqual(now, old)


class NewNames(WorkFolder):
    """mv's new names and add --as follow the rules extract reads names by."""

    def test_names_extraction_would_refuse_are_refused(self):
        write_file(self.path("f"), b"f")
        refused = [
            ("../evil", "name climbing out with .."),
            ("a/../../b", "name climbing out with .."),
            ("..\\evil", "name climbing out with .."),
            ("/abs/b", "absolute name"),
            ("\\server\\share", "absolute name"),
            ("C:\\x", "name with a drive letter"),
        ]
        for name, reason in refused:
            for args, what in ((["mv", "v.zip", "a", name], "v.zip: " + name), (["add", "--as", name, "v.zip", "f"],
                                                                                "--as " + name)):
                with self.subTest(args=args):
                    archive = make_archive(self.path("v.zip"), {"a": b"a"})
                    result = run(*args, cwd=self.work)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr.decode(), f"zipkit: {what}: {reason}, which extraction refuses\n")
                    self.assertEqual(zipfile.ZipFile(archive).namelist(), ["a"])
        # Untidy names that extraction takes are taken.
        for name in ("sub/new", "./dot", "a..b", "sub//twice"):
            with self.subTest(name=name):
                make_archive(self.path("v.zip"), {"a": b"a"})
                self.assertEqual(run("mv", "v.zip", "a", name, cwd=self.work).returncode, 0)
                self.assertEqual(run("add", "--as", name + "2", "v.zip", "f", cwd=self.work).returncode, 0)
                self.assertEqual(zipfile.ZipFile(self.path("v.zip")).namelist(), [name, name + "2"])
                out = self.path("out")
                self.assertEqual(run("extract", "v.zip", "-d", out, cwd=self.work).returncode, 0)
                shutil.rmtree(out)


class WriteProgress(WorkFolder):
    """add shows how far its write is on a terminal, as extract and test show theirs."""

    def test_the_write_shows_its_share_done(self):
        if not strace_works():
            self.skipTest("needs strace to slow the write down")
        os.makedirs(self.path("d"))
        for i in range(8):
            write_file(self.path("d", f"f{i}"), os.urandom(96 << 10))
        controller, terminal = pty.openpty()
        environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        # Each read of the files' content is slowed: the write of the archive itself takes a call per 256 KiB.
        process = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=read", "-e",
                                    "inject=read:delay_enter=25000", TOOL, "add", "-0", "a.zip", "d"],
                                   cwd=self.work, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        shown = b""
        while True:
            try:
                piece = os.read(controller, 4096)
            except OSError:
                break
            if not piece:
                break
            shown += piece
        os.close(controller)
        self.assertEqual(process.wait(timeout=60), 0, shown)
        shares = re.findall(rb"writing a\.zip (\d+)% \((\d+)/9 entries\)", shown)
        self.assertGreaterEqual(len(shares), 2, shown)
        percents = [int(p) for p, _ in shares]
        self.assertEqual(percents, sorted(percents))
        self.assertLess(percents[0], percents[-1])


class Waiting(WorkFolder):
    """--freshen without an archive, and a writer that waits for another."""

    def test_freshen_without_an_archive_has_nothing_to_do(self):
        write_file(self.path("f"), b"f")
        for archive in ("missing.zip", "-"):
            with self.subTest(archive=archive):
                result = run("add", "--freshen", archive, "f", cwd=self.work)
                self.assertEqual((result.returncode, result.stdout), (12, b""))
                self.assertEqual(result.stderr.decode(), f"zipkit: {archive}: nothing to freshen: no such archive\n")
        self.assertEqual(os.listdir(self.work), ["f"])

    def test_a_writer_waiting_for_the_lock_says_so_once(self):
        import fcntl
        write_file(self.path("f"), b"f")
        cases = [
            (["add", "--replace", "a.zip", "f"], "zipkit: a.zip: waiting for another zipkit writing it\n"),
            (["rm", "a.zip", "old"], "zipkit: a.zip: waiting for another zipkit writing it\n"),
            (["mv", "a.zip", "old", "new"], "zipkit: a.zip: waiting for another zipkit writing it\n"),
            (["add", "-q", "--replace", "a.zip", "f"], ""),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                archive = make_archive(self.path("a.zip"), {"old": b"old"})
                holder = open(archive, "rb")
                fcntl.flock(holder, fcntl.LOCK_EX)
                waiting = subprocess.Popen([TOOL, *args], cwd=self.work, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                time.sleep(0.5)
                self.assertIsNone(waiting.poll(), "did not wait for the lock")
                holder.close()
                _, stderr = waiting.communicate(timeout=60)
                self.assertEqual((waiting.returncode, stderr.decode()), (0, said))
        # Nobody holding the lock, nothing is said.
        self.assertEqual(run("add", "--replace", "a.zip", "f", cwd=self.work).stderr, b"")


class StandardInputContent(WorkFolder):
    """add ARCHIVE - --as NAME: one entry read from standard input as the archive is written."""

    def add(self, *args, data=b"", stdin=None, env=None):
        return subprocess.run([TOOL, "add", *args], input=None if stdin is not None else data, stdin=stdin,
                              capture_output=True, cwd=self.work, env=env)

    def assert_read_by_every_tool(self, archive, entries):
        self.assertEqual(subprocess.run(["unzip", "-tq", archive], capture_output=True).returncode, 0)
        self.assertEqual(subprocess.run(["7zz", "t", archive], capture_output=True).returncode, 0)
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual({n: z.read(n) for n in z.namelist()}, entries)

    def test_content_comes_from_standard_input(self):
        text = b"line\n" * 5000
        cases = [
            # arguments, standard input, the entries then
            (["-", "--as", "in.txt"], text, {"a": b"a", "in.txt": text}),
            (["-", "--as", "sub/empty"], b"", {"a": b"a", "sub/empty": b""}),
            (["--method", "store", "-", "--as", "s.bin"], bytes(range(256)), {"a": b"a", "s.bin": bytes(range(256))}),
            (["--replace", "-", "--as", "a"], b"new", {"a": b"new"}),
            (["-u", "-", "--as", "a"], b"newer", {"a": b"newer"}),
            # A file named - is ./-.
            (["./-"], None, {"a": b"a", "-": b"the file"}),
        ]
        write_file(self.path("-"), b"the file")
        for args, data, entries in cases:
            with self.subTest(args=args):
                archive = make_archive(self.path("a.zip"), {"a": b"a"})
                result = self.add(archive, *args, data=data or b"")
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assert_read_by_every_tool(archive, entries)
        # Mode and time as any content read as it is written: 0644, now.
        archive = make_archive(self.path("a.zip"), {"a": b"a"})
        before = time.time()
        self.assertEqual(self.add(archive, "-", "--as", "t", data=b"t").returncode, 0)
        with zipfile.ZipFile(archive) as z:
            info = z.getinfo("t")
        self.assertEqual(info.external_attr >> 16, 0o100644)
        self.assertLess(abs(time.mktime(info.date_time + (0, 0, -1)) - before), 5)
        # Both ends piped: the archive goes to standard output.
        piped = self.add("-", "-", "--as", "p.txt", data=text, stdin=None)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        write_file(self.path("piped.zip"), piped.stdout)
        self.assert_read_by_every_tool(self.path("piped.zip"), {"p.txt": text})
        # Encrypted with the password from the environment, read by 7-Zip.
        env = dict(os.environ, ZIPKIT_PASSWORD="pw")
        secret = self.path("secret.zip")
        self.assertEqual(self.add("--encrypt", secret, "-", "--as", "s", data=text, env=env).returncode, 0)
        read = subprocess.run(["7zz", "e", "-so", "-ppw", secret, "s"], capture_output=True)
        self.assertEqual(read.stdout, text)

    def test_what_cannot_be_added_from_standard_input_is_refused(self):
        archive = make_archive(self.path("a.zip"), {"a": b"a"})
        with open(archive, "rb") as before:
            original = before.read()
        folder = os.open(self.work, os.O_RDONLY)
        self.addCleanup(os.close, folder)
        cases = [
            # arguments, standard input, exit status, standard error
            (["-"], None, 2, "zipkit: add: - (standard input) needs --as NAME, the entry's name\n"),
            (["-", "b", "--as", "x"], None, 2, "zipkit: add: --as names the entry of a single file\n"),
            (["-", "b"], None, 2, "zipkit: add: - (standard input) is the only path of an add; ./- names a file "
                                  "called -\n"),
            (["-", "--as", "a"], None, 1, f"zipkit: {archive}: a: File already exists\n"),
            (["-", "--as", "../up"], None, 1, "zipkit: --as ../up: name climbing out with .., which extraction "
                                              "refuses\n"),
            # A folder as standard input cannot be read: the write fails and leaves the archive.
            (["-", "--as", "x"], folder, 1, f"zipkit: {archive}: read error: the content reader failed\n"),
        ]
        for args, stdin, status, stderr in cases:
            with self.subTest(args=args):
                result = self.add(archive, *args, data=b"data" if stdin is None else None, stdin=stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines()[0], stderr.rstrip("\n"))
                with open(archive, "rb") as after:
                    self.assertEqual(after.read(), original)
        self.assertEqual(sorted(os.listdir(self.work)), ["a.zip"])


def main():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
    import as_nobody
    return as_nobody.main(__file__)


if __name__ == "__main__":
    sys.exit(main())
