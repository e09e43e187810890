"""Runs a test script again as the user nobody, so that permission faults show.

CI runs as root, which reads and writes anything. A root caller stages the
tool, every library it loads from outside the system's folders, the
sanitizer suppression files, the test scripts and the fixtures in a folder
nobody may read but not change, and runs the script from there as nobody.
Environment: ZIPKIT_TOOL (the built tool) and ZIPKIT_FIXTURES (the reference
archives); the other ZIPKIT_ variables go along as they are.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The folders of test scripts, and of what they import, under tests/.
SCRIPT_FOLDERS = ("cli", "interop", "data")


def stage_for_nobody(stage):
    """Copies what the suites need where nobody can read it, and names the copies."""
    tool = os.path.abspath(os.environ["ZIPKIT_TOOL"])
    tool_dir = os.path.join(stage, "bin")
    os.makedirs(tool_dir)
    shutil.copy2(tool, tool_dir)
    # The build tree may sit where nobody cannot read, such as root's home:
    # every library the tool loads from outside the system's folders (zipkit,
    # a libzip built for the tests) and every sanitizer suppression file go
    # along.
    libraries = subprocess.run(["ldd", tool], capture_output=True, text=True, check=True).stdout
    for line in libraries.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>" and not parts[2].startswith(("/lib/", "/lib64/", "/usr/")):
            shutil.copyfile(parts[2], os.path.join(tool_dir, parts[0]))
    sanitizer_options = {}
    for variable in ("ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"):
        options = []
        for option in os.environ.get(variable, "").split(":"):
            if option.startswith("suppressions="):
                copy = os.path.join(stage, variable.lower() + ".supp")
                shutil.copyfile(option[len("suppressions="):], copy)
                option = "suppressions=" + copy
            options.append(option)
        if variable in os.environ:
            sanitizer_options[variable] = ":".join(options)
    for folder in SCRIPT_FOLDERS:
        shutil.copytree(os.path.join(TESTS, folder), os.path.join(stage, folder))
    shutil.copytree(os.environ["ZIPKIT_FIXTURES"], os.path.join(stage, "fixtures"))
    for current, dirs, files in os.walk(stage):
        os.chmod(current, 0o755)
        for name in files:
            os.chmod(os.path.join(current, name), 0o755)
    return {
        **{k: v for k, v in os.environ.items() if k.startswith("ZIPKIT_")},
        "ZIPKIT_TOOL": os.path.join(tool_dir, os.path.basename(tool)),
        "ZIPKIT_FIXTURES": os.path.join(stage, "fixtures"),
        "LD_LIBRARY_PATH": tool_dir,
        **sanitizer_options,
    }


def system_python():
    """An interpreter nobody may run: root's own may live in its home folder."""
    for candidate in ("/usr/bin/python3", sys.executable):
        if os.access(candidate, os.X_OK):
            return candidate
    return sys.executable


def run_as_nobody(script, arguments):
    """Runs the test script (a file in one of SCRIPT_FOLDERS) with arguments as
    nobody from a stage, and answers its exit status; None when the caller is
    not root, who then runs the suite as it is."""
    if os.geteuid() != 0:
        return None
    stage = tempfile.mkdtemp(prefix="zipkit-nobody-stage-")
    try:
        os.chmod(stage, 0o755)
        environment = stage_for_nobody(stage)
        folder = os.path.basename(os.path.dirname(os.path.abspath(script)))
        command = ["runuser", "-u", "nobody", "--", "env", "HOME=/tmp", "PATH=" + os.environ["PATH"],
                   *[f"{k}={v}" for k, v in environment.items()],
                   system_python(), os.path.join(stage, folder, os.path.basename(script)), *arguments]
        return subprocess.run(command, cwd="/").returncode
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def main(script):
    """Runs the suites of the test script that calls it; with --as-nobody
    first, a root caller runs them again as nobody (see run_as_nobody)."""
    arguments = sys.argv[1:]
    if arguments[:1] == ["--as-nobody"]:
        arguments = arguments[1:]
        status = run_as_nobody(script, arguments)
        if status is not None:
            return status
    unittest.main(module="__main__", argv=[sys.argv[0], *arguments], verbosity=2)
    return 0
