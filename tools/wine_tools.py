"""Running a Windows program of a launcher build under Wine, for the release
tools.

The programs run in the Wine prefix of their build folder (BUILD_DIR/wine,
the prefix the tests use, with BUILD_DIR/wine-home as HOME), never in the
user's ~/.wine: a release tool must not create or change anything outside
the build. The build folder is the nearest folder at or above the program
that holds CMakeCache.txt; a program outside any build needs an explicit
prefix.
"""
import os
import subprocess
import tempfile

RUN_TIMEOUT_SECONDS = 300


class WineProblem(Exception):
    pass


def build_folder_of(path):
    """The build folder holding path, or None."""
    current = os.path.abspath(path if os.path.isdir(path) else os.path.dirname(path))
    while True:
        if os.path.isfile(os.path.join(current, "CMakeCache.txt")):
            return current
        parent = os.path.dirname(current)
        if parent == current:
            return None
        current = parent


def prefix_for(program, explicit_prefix=None):
    """The Wine prefix a program of a build runs in."""
    if explicit_prefix:
        return os.path.abspath(explicit_prefix)
    build = build_folder_of(program)
    if build is None:
        raise WineProblem(f"{program} is not inside a build folder (no CMakeCache.txt above it), so it has no "
                          "Wine prefix of its own: pass --wine-prefix DIR")
    return os.path.join(build, "wine")


def windows_path(path):
    """The Z: drive path Wine maps a Unix path to."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_windows_program(program, args, prefix):
    """(exit code, standard output, standard error) of the program under the prefix.

    Output goes to files, not pipes: Wine's background services inherit the
    pipes of the first program a prefix starts and would hold them open
    long after it has ended."""
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
               HOME=os.path.join(os.path.dirname(prefix), "wine-home"))
    os.makedirs(env["HOME"], exist_ok=True)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            completed = subprocess.run(["wine", program, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       env=env, timeout=RUN_TIMEOUT_SECONDS)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise WineProblem(f"cannot run {program} under Wine: {e}")
        out.seek(0)
        err.seek(0)
        return (completed.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace"))
