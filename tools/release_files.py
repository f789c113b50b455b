"""File helpers the release tools share; standard library only, so that
publishing needs no signing package."""
import base64
import hashlib
import json
import os


def sha256_of(path):
    """Lower-case hexadecimal SHA-256 of a file, read in 1 MiB pieces."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def b64url_decode(text):
    """Bytes of unpadded base64url text."""
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


# The launcher's package as a build (make-release.py --launcher-package, and
# the state of the launcher's own build that scripts/package.sh records).
LAUNCHER_ENTRYPOINT = "KaldoLauncher.exe"
LAUNCHER_HELPER = "UpdateHelper.exe"
LAUNCHER_DOCTOR = "kaldo-doctor.exe"
LAUNCHER_WORKSPACE = ".launcher-update"
# The player's own files in a launcher folder: a launcher release never carries them.
LAUNCHER_PLAYER_FILES = {"launcher-config.json", "launcher-install-root.txt"}
# Desktop shortcuts point at this icon, whose name no manifest path can hold:
# it stays in the player's folder as the package put it, and the build
# carries the same icon as icon/kaldo.ico.
LAUNCHER_SHORTCUT_ICON = "icon/卡朵图标.ico"


def lower_ascii(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def launcher_build_files(package):
    """(relative path, full path) of every file of the launcher's build in a
    package folder, the update program included, in path order. ValueError
    names a link or a missing program."""
    found = []
    for current, dirs, files in os.walk(package, followlinks=False):
        for name in list(dirs):
            if os.path.islink(os.path.join(current, name)):
                raise ValueError(f"{os.path.relpath(os.path.join(current, name), package)}: a link to a folder "
                                 "cannot be released")
        dirs[:] = sorted(d for d in dirs if not (current == package and lower_ascii(d) == LAUNCHER_WORKSPACE))
        for name in sorted(files):
            full = os.path.join(current, name)
            relative = os.path.relpath(full, package).replace(os.sep, "/")
            if lower_ascii(relative) in LAUNCHER_PLAYER_FILES or relative == LAUNCHER_SHORTCUT_ICON:
                continue
            found.append((relative, full))
    names = {relative for relative, _ in found}
    for needed in (LAUNCHER_ENTRYPOINT, LAUNCHER_DOCTOR, LAUNCHER_HELPER):
        if needed not in names:
            raise ValueError(f"{package}: no {needed} in this launcher package")
    return found


def launcher_state_json(package, version):
    """The launcher's state file for the package as its build launcher-<version>,
    in the form the update program writes it."""
    files = [{"relative_path": relative, "sha256": sha256_of(full), "size_bytes": os.path.getsize(full)}
             for relative, full in launcher_build_files(package)]
    state = {"app_version": version, "build_id": "launcher-" + version, "entrypoint": LAUNCHER_ENTRYPOINT,
             "files": files, "schema_version": 1}
    return json.dumps(state, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
