#!/usr/bin/env python3
"""zipkit against the other zip tools: folders, modes, links, times and names.

Archives made by `zipkit add` are extracted by Info-ZIP unzip, bsdtar, 7-Zip
and Python's zipfile; archives made by those tools are extracted by
`zipkit extract` and compared with what unzip makes of them; hostile archives
with escaping links must write nothing outside the target.

Usage: test_interop.py [--as-nobody] [unittest arguments]

With --as-nobody a root caller runs the suite again as the user nobody, from
staged copies (see as_nobody.py), so that permission faults show; any other
caller already is an ordinary user and runs it as it is. Environment:
ZIPKIT_TOOL (the built tool) and ZIPKIT_FIXTURES (the reference archives).
"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "data"))
import make_fixtures  # noqa: E402  (the tree and the fixed time the fixtures use)

import as_nobody  # noqa: E402  (beside this file)

TOOL = os.path.abspath(os.environ.get("ZIPKIT_TOOL", "zipkit"))
FIXTURES = os.environ.get("ZIPKIT_FIXTURES", "")
SEVEN_ZIP = shutil.which("7zz") or shutil.which("7z")
UMASK = 0o022


def run(*args, cwd=None):
    return subprocess.run([TOOL, *args], cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)


def snapshot(root, times=True):
    """Every path below root as (kind, permission bits, content or link target, mtime)."""
    found = {}
    root = os.fsencode(root)
    for current, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(current, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, root)
            if stat.S_ISLNK(info.st_mode):
                found[relative] = ("link", None, os.readlink(path), None)
                continue
            if stat.S_ISDIR(info.st_mode):
                kind, content = "folder", None
            else:
                with open(path, "rb") as file:
                    kind, content = "file", file.read()
            found[relative] = (kind, stat.S_IMODE(info.st_mode), content, int(info.st_mtime) if times else None)
    return found


def enterable(root):
    """The folders below root (and root) that this user cannot list and enter."""
    refused = []
    for current, dirs, _ in os.walk(root):
        for folder in [current] + [os.path.join(current, d) for d in dirs]:
            if os.path.islink(folder):
                continue
            if not os.access(folder, os.R_OK | os.X_OK):
                refused.append(folder)
    return refused


def link_entry(name, target):
    info = zipfile.ZipInfo(name, make_fixtures.FIXED_TIME)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info, target.encode()


def folder_entry(name):
    info = zipfile.ZipInfo(name, make_fixtures.FIXED_TIME)
    info.create_system = 3
    info.external_attr = ((stat.S_IFDIR | 0o755) << 16) | 0x10
    return info, b""


def file_entry(name, data=b"evil", mode=0o644):
    info = zipfile.ZipInfo(name, make_fixtures.FIXED_TIME)
    info.create_system = 3
    info.external_attr = (stat.S_IFREG | mode) << 16
    return info, data


class WorkFolder(unittest.TestCase):
    def setUp(self):
        self.previous_umask = os.umask(UMASK)
        self.addCleanup(os.umask, self.previous_umask)
        self.work = tempfile.mkdtemp(prefix="zipkit-interop-")
        self.addCleanup(self.remove_work)

    def remove_work(self):
        # Folders extracted without write permission would stop rmtree.
        for current, dirs, _ in os.walk(self.work):
            for folder in dirs:
                path = os.path.join(current, folder)
                if not os.path.islink(path):
                    os.chmod(path, 0o700)
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def fixture(self, name):
        copy = self.path(name)
        shutil.copyfile(os.path.join(FIXTURES, name), copy)
        return copy


class ZipkitArchivesElsewhere(WorkFolder):
    """What `zipkit add` writes, extracted by the other tools as this user."""

    def make_archive(self):
        make_fixtures.make_unix_tree(self.path("tree"), lookalike_names=False)
        archive = self.path("ours.zip")
        result = run("add", archive, "tree", cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        return archive

    def test_entries_carry_kind_mode_and_time(self):
        archive = self.make_archive()
        source = snapshot(self.path("tree"))
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            for info in z.infolist():
                with self.subTest(entry=info.orig_filename):
                    relative = os.fsencode(info.orig_filename.rstrip("/"))
                    if info.flag_bits & 0x800 == 0:
                        relative = info.orig_filename.rstrip("/").encode("cp437")
                    relative = os.path.relpath(relative, b"tree") if relative != b"tree" else b"."
                    kind, mode, content, mtime = source.get(relative, ("folder", 0o755, None, None))
                    unix = info.external_attr >> 16
                    self.assertEqual(info.create_system, 3)
                    self.assertEqual(stat.S_IMODE(unix), mode if kind != "link" else 0o777)
                    expected_type = {"folder": stat.S_IFDIR, "file": stat.S_IFREG, "link": stat.S_IFLNK}[kind]
                    self.assertEqual(stat.S_IFMT(unix), expected_type)
                    self.assertEqual(bool(info.external_attr & 0x10), kind == "folder")
                    self.assertEqual(info.is_dir(), kind == "folder")
                    if kind == "link":
                        self.assertEqual(z.read(info), content)
        zipinfo = subprocess.run(["zipinfo", archive], capture_output=True, check=True).stdout.decode(errors="replace")
        self.assertIn("drwxr-xr-x", zipinfo)
        self.assertIn("lrwxrwxrwx", zipinfo)
        self.assertIn("-rwxr-xr-x", zipinfo)

    def test_every_tool_extracts_folders_modes_and_links(self):
        archive = self.make_archive()
        source = snapshot(self.path("tree"))
        extractors = [
            # name, command, restores links, modes and times
            ("unzip", lambda out: ["unzip", "-q", archive, "-d", out], True),
            ("bsdtar", lambda out: ["bsdtar", "-xf", archive, "-C", out], True),
            # 7-Zip takes any link with ".." for dangerous unless -snld.
            ("7-Zip", lambda out: [SEVEN_ZIP, "x", "-snl", "-snld", "-bd", "-o" + out, archive], True),
            ("zipfile", None, False),
        ]
        for name, command, faithful in extractors:
            with self.subTest(extractor=name):
                out = self.path("by-" + name)
                os.makedirs(out)
                if command is None:
                    with zipfile.ZipFile(archive) as z:
                        z.extractall(out)
                else:
                    result = subprocess.run(command(out), capture_output=True, stdin=subprocess.DEVNULL)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(enterable(out), [])
                extracted = snapshot(os.path.join(out, "tree"), times=faithful)
                if command is None:
                    # zipfile decodes a name without the UTF-8 flag as CP437.
                    extracted[b"caf\x82.txt"] = extracted.pop("caf\u00e9.txt".encode())
                self.assertEqual(sorted(extracted), sorted(source))
                for path, (kind, mode, content, mtime) in source.items():
                    got = extracted[path]
                    if faithful:
                        self.assertEqual(got[:3], (kind, mode, content), path)
                        if kind == "file":
                            self.assertEqual(got[3], mtime, path)
                    elif kind == "link":
                        self.assertEqual(got[2], content, path)
                    else:
                        self.assertEqual((got[0], got[2]), (kind, content), path)

    def test_follow_stores_what_links_point_to(self):
        make_fixtures.make_unix_tree(self.path("tree"))
        archive = self.path("followed.zip")
        result = run("add", "--follow", archive, "tree/link-to-notes", cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(archive) as z:
            info = z.getinfo("tree/link-to-notes")
            self.assertEqual(stat.S_IFMT(info.external_attr >> 16), stat.S_IFREG)
            self.assertEqual(z.read(info), b"notes\n")

    def test_special_files_are_left_out_by_name(self):
        os.makedirs(self.path("tree"))
        os.mkfifo(self.path("tree", "pipe"))
        with open(self.path("tree", "plain.txt"), "wb") as file:
            file.write(b"plain")
        result = run("add", self.path("special.zip"), "tree", cwd=self.work)
        self.assertEqual(result.returncode, 18)
        self.assertEqual(result.stderr.decode(), "zipkit: tree/pipe: is a FIFO; not added\n")
        self.assertEqual(zipfile.ZipFile(self.path("special.zip")).namelist(), ["tree/", "tree/plain.txt"])


class OtherArchivesByZipkit(WorkFolder):
    """Archives from Info-ZIP, 7-Zip and Python, extracted by zipkit as unzip extracts them."""

    def extract_both(self, archive):
        ours, theirs = self.path("ours"), self.path("theirs")
        os.makedirs(theirs)
        result = run("extract", archive, "-d", ours)
        unzip = subprocess.run(["unzip", "-q", archive, "-d", theirs], capture_output=True)
        return result, unzip, ours, theirs

    def test_same_result_as_unzip(self):
        for name in ["infozip-unix.zip", "7zip-unix.zip", "names.zip", "infozip-tree.zip"]:
            with self.subTest(fixture=name):
                archive = self.fixture(name)
                result, unzip, ours, theirs = self.extract_both(archive)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(unzip.returncode, 0, unzip.stdout + unzip.stderr)
                self.assertEqual(snapshot(ours), snapshot(theirs))
                self.assertEqual(enterable(ours), [])
                shutil.rmtree(ours)
                shutil.rmtree(theirs)

    def test_times_and_modes_of_the_unix_tree(self):
        result, _, ours, _ = self.extract_both(self.fixture("infozip-unix.zip"))
        self.assertEqual(result.returncode, 0, result.stderr)
        tree = snapshot(os.path.join(ours, "tree"))
        self.assertEqual(tree[b"bin/run.sh"][:2], ("file", 0o755))
        self.assertEqual(tree[b"closed"][:2], ("folder", 0o750))
        self.assertEqual(tree[b"closed/inner"][:2], ("folder", 0o700))
        self.assertEqual(tree[b"link-to-bin"][2], b"bin")
        for path, (kind, _, _, mtime) in tree.items():
            if kind != "link":
                self.assertEqual(mtime, make_fixtures.FIXED_EPOCH, path)

    def test_folders_marked_by_msdos_attribute(self):
        # unzip makes a file of "dosdir" and then fails on dosdir/inner.txt;
        # bsdtar and zipkit take the MS-DOS folder bit at its word.
        result = run("extract", self.fixture("msdos-attributes.zip"), "-d", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        tree = snapshot(self.path("out"), times=False)
        self.assertEqual(tree[b"dosdir"][0], "folder")
        self.assertEqual(tree[b"dosdir/inner.txt"][:3], ("file", 0o644, b"inside"))
        self.assertEqual(tree[b"readonly.txt"][:2], ("file", 0o444))
        self.assertEqual(tree[b"ntfs-folder"][0], "folder")

    def test_setuid_bits_only_when_asked(self):
        archive = self.path("setuid.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr(*file_entry("tool", b"#!/bin/sh\n", 0o6755))
            z.writestr(*file_entry("sticky/", b"", 0o1777))
        for extra, mode in (([], 0o755), (["--keep-setuid"], 0o6755)):
            with self.subTest(extra=extra):
                out = self.path("out" + "".join(extra))
                result = run("extract", archive, "-d", out, *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(out, "tool")).st_mode), mode)

    def test_umask_masks_modes(self):
        archive = self.fixture("infozip-unix.zip")
        os.umask(0o077)
        result = run("extract", archive, "-d", self.path("out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        tree = snapshot(os.path.join(self.path("out"), "tree"), times=False)
        self.assertEqual(tree[b"bin/run.sh"][1], 0o700)
        self.assertEqual(tree[b"notes.txt"][1], 0o600)
        self.assertEqual(tree[b"closed"][1], 0o700)


# Eight folders deep, and the folder entries that make them.
DEEP = "a/b/c/d/e/f/g/h/"
DEEP_FOLDERS = [folder_entry(DEEP[:end + 1]) for end in range(1, len(DEEP), 2)]


class HostileLinks(WorkFolder):
    """Links that lead out of the target, or that later entries would be written through."""

    def test_nothing_is_written_outside_the_target(self):
        outside = self.path("outside")
        os.makedirs(outside)
        # name, entries in archive order, the entries zipkit must refuse,
        # and what must stand in the target afterwards (None: nothing)
        cases = [
            # The refused link leaves its place free, so what follows lands
            # there, inside the target.
            ("absolute target", [link_entry("abs", outside), file_entry("abs/evil")], ["abs"],
             {"abs/evil": b"evil"}),
            ("climbing target", [link_entry("up", "../../outside"), file_entry("up/evil")], ["up"], {}),
            ("climbing from a folder", [folder_entry("a/"), link_entry("a/b", "../../outside"),
                                        file_entry("a/b/evil")], ["a/b"], {}),
            ("file written through a link", [link_entry("here", "."), file_entry("here/evil")], ["here/evil"],
             {"evil": None}),
            ("link over a file's place", [file_entry("real.txt", b"real"), link_entry("victim", "real.txt"),
                                          file_entry("victim", b"evil")], ["victim"], {"real.txt": b"real"}),
            ("folder through a link", [folder_entry("real/"), link_entry("x", "real"), folder_entry("x/"),
                                       file_entry("x/evil")], ["x/", "x/evil"], {"real/evil": None}),
            ("link replacing a folder", [folder_entry("d/"), link_entry("d", "real")], ["d"], {}),
            # A link the extraction made is on disk when the next is judged:
            # "up" names the target itself, so "esc" would climb out of it.
            ("chain of links", [*DEEP_FOLDERS, link_entry(DEEP + "up", "../" * 7 + ".."),
                                link_entry(DEEP + "esc", "up/" + "../" * 9 + "etc/passwd")],
             [DEEP + "esc"], {DEEP + "esc": None}),
            ("chain of links, the other way round", [*DEEP_FOLDERS, link_entry(DEEP + "esc", "up/" + "../" * 9 + "etc/passwd"),
                                                     link_entry(DEEP + "up", "../" * 7 + "..")],
             [DEEP + "esc"], {DEEP + "esc": None}),
            # A link through which ".." is judged may be replaced by a later
            # entry (--overwrite) with one that leads elsewhere.
            ("link replaced under a link", [folder_entry("p/"), folder_entry("p/q/"), link_entry("p/q/l", "."),
                                            link_entry("m", "p/q/l/.."), link_entry("p/q/l", "../..")],
             ["m"], {"m": None}),
            # As the system: a way through more than 40 links is a loop.
            ("way through 41 links", [file_entry("far", b"far"), link_entry("l0", "far"),
                                      *[link_entry(f"l{i}", f"l{i - 1}") for i in range(1, 42)]],
             ["l41"], {"l41": None}),
        ]
        for name, entries, refused, afterwards in cases:
            with self.subTest(case=name):
                archive = self.path(name.replace(" ", "-") + ".zip")
                with zipfile.ZipFile(archive, "w") as z:
                    for info, data in entries:
                        z.writestr(info, data)
                target = self.path("box", name.replace(" ", "-"), "target")
                os.makedirs(target)
                result = run("extract", archive, "-d", target, "--overwrite", cwd=os.path.dirname(target))
                self.assertEqual(result.returncode, 1, result.stderr)
                errors = result.stderr.decode()
                for entry in refused:
                    self.assertIn(f"{archive}: {entry}: ", errors)
                self.assertEqual(os.listdir(outside), [])
                self.assertEqual(os.listdir(os.path.dirname(target)), ["target"])
                for path, content in afterwards.items():
                    placed = os.path.join(target, path)
                    if content is None:
                        self.assertFalse(os.path.lexists(placed), path)
                    else:
                        with open(placed, "rb") as file:
                            self.assertEqual(file.read(), content, path)
                if os.path.isdir(os.path.join(target, "d")):
                    self.assertFalse(os.path.islink(os.path.join(target, "d")))
                # Every link made leads inside the target.
                for current, dirs, files in os.walk(target):
                    for name in dirs + files:
                        placed = os.path.join(current, name)
                        if os.path.islink(placed):
                            leads_to = os.path.realpath(placed)
                            self.assertTrue(leads_to == target or leads_to.startswith(target + os.sep),
                                            f"{placed} leads to {leads_to}")

    def test_links_that_stay_inside_are_made(self):
        # entries in archive order, the links that must stand afterwards with their targets
        entries = [*DEEP_FOLDERS, link_entry(DEEP + "up", "../" * 7 + ".."),
                   link_entry("through-up", DEEP + "up/" + DEEP + "file"),
                   link_entry("down-and-back", "a/b/../b/c"),
                   link_entry("not-yet-there", "later/file"),
                   link_entry("loop", "loop"),
                   # 40 links, the most a way may pass, to a file 200 folders down.
                   link_entry("l0", "d/" * 200 + "far"),
                   *[link_entry(f"l{i}", f"l{i - 1}") for i in range(1, 40)],
                   file_entry("d/" * 200 + "far", b"far"),
                   file_entry(DEEP + "file", b"deep"),
                   folder_entry("later/"),
                   file_entry("later/file", b"later")]
        archive = self.path("inside.zip")
        with zipfile.ZipFile(archive, "w") as z:
            for info, data in entries:
                z.writestr(info, data)
        target = self.path("target")
        result = run("extract", archive, "-d", target)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        for info, data in entries:
            if stat.S_ISLNK(info.external_attr >> 16):
                self.assertEqual(os.readlink(os.path.join(target, info.filename)), data.decode())
        with open(os.path.join(target, "through-up"), "rb") as file:
            self.assertEqual(file.read(), b"deep")
        with open(os.path.join(target, "not-yet-there"), "rb") as file:
            self.assertEqual(file.read(), b"later")
        with open(os.path.join(target, "l39"), "rb") as file:
            self.assertEqual(file.read(), b"far")
        again = run("extract", archive, "-d", target, "--overwrite")
        self.assertEqual((again.returncode, again.stderr), (0, b""))


class Reasons(WorkFolder):
    """Failures name the system's reason."""

    @unittest.skipIf(os.geteuid() == 0, "root passes every permission check")
    def test_permission_denied(self):
        source = self.path("f.txt")
        with open(source, "wb") as file:
            file.write(b"data")
        locked = self.path("locked")
        os.makedirs(locked)
        os.chmod(locked, 0o555)
        archive = os.path.join(locked, "x.zip")
        cases = [
            (["add", archive, source], f"zipkit: {archive}: can't create temporary file: Permission denied\n"),
            (["extract", self.fixture("five.zip"), "-d", locked], "Permission denied\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr.decode())

    def test_one_entry(self):
        archive = self.path("one.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("only.txt", b"only")
        result = run("test", archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 entry, no errors", result.stdout.decode())



class CutArchives(WorkFolder):
    """The cut-archive table on a small archive: zipkit --recover against bsdtar and 7-Zip."""

    def extracted(self, command, out):
        os.makedirs(out)
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        found = {}
        for current, _, names in os.walk(out):
            for name in names:
                with open(os.path.join(current, name), "rb") as source:
                    found[os.path.relpath(os.path.join(current, name), out)] = source.read()
        return found

    def test_recover_gets_as_many_right_as_the_best_other_and_none_wrong(self):
        root = self.path("tree")
        files = {f"tree/{i % 3}/f{i:02}.txt": (f"line {i}\n" * (i * 30 + 1)).encode() for i in range(18)}
        files["tree/stored.bin"] = make_fixtures.pattern(3000, 9)
        for name, data in files.items():
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            with open(self.path(name), "wb") as out:
                out.write(data)
        archive = self.path("tree.zip")
        subprocess.run(["zip", "-q", "-r", "-X", archive, "tree"], cwd=self.work, check=True)
        shutil.rmtree(root)
        with open(archive, "rb") as source:
            data = source.read()
        copies = [data[: len(data) * p // 100] for p in range(5, 100, 5)]
        end = data.rindex(b"PK\x05\x06")
        size, offset = struct.unpack("<II", data[end + 12:end + 20])
        copies.append(data[:offset] + bytes(size) + data[offset + size:])
        peers = {"bsdtar": lambda damaged, out: ["bsdtar", "-xf", damaged, "-C", out]}
        if SEVEN_ZIP:
            peers["7-Zip"] = lambda damaged, out: [SEVEN_ZIP, "x", "-y", "-bd", "-o" + out, damaged]
        for number, copy in enumerate(copies):
            damaged = self.path(f"damaged{number}.zip")
            with open(damaged, "wb") as out:
                out.write(copy)
            with self.subTest(length=len(copy)):
                ours = self.extracted([TOOL, "extract", "--recover", "-q", damaged, "-d", self.path(f"z{number}")],
                                      self.path(f"z{number}"))
                right = sum(1 for name, content in ours.items() if files.get(name) == content)
                self.assertEqual(right, len(ours), "zipkit wrote an entry with other content")
                for peer, command in peers.items():
                    out = self.path(f"{peer}{number}")
                    theirs = self.extracted(command(damaged, out), out)
                    self.assertGreaterEqual(right, sum(1 for n, c in theirs.items() if files.get(n) == c), peer)


def main():
    return as_nobody.main(__file__)


if __name__ == "__main__":
    sys.exit(main())
