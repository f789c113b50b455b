#!/usr/bin/env python3
"""Make a signed release of the Kaldo game from a folder of game files, or a
release of the launcher itself from a launcher package.

    make-release.py --game-dir DIR --update-program UpdateHelper.exe
                    --build-id ID --app-version X.Y.Z --entrypoint Kaldo.exe
                    --key PRIVATE_KEY_PEM --key-id KEY_ID --output RELEASE_DIR
                    [--channel stable|beta] [--mandatory] [--min-updater-version X.Y.Z]
                    [--helper-path UpdateHelper.exe] [--optional PATH ...] [--replace]
                    [--allow-older] [--public-key PEM] [--launcher-build DIR]
                    [--wine-prefix DIR] [--notes FILE]

    make-release.py --launcher-package DIR --build-id ID --app-version X.Y.Z
                    --key PRIVATE_KEY_PEM --key-id KEY_ID --output RELEASE_DIR
                    [--channel stable|beta] [--replace] [--allow-older] [--public-key PEM]

A launcher release is the same Manifest v1 envelope, signed the same way,
whose build is the launcher's package folder (scripts/package.sh):
KaldoLauncher.exe as the entry point, UpdateHelper.exe of the package as the
update program, kaldo-doctor.exe, ui/ and icon/ and whatever else the package
holds, except the player's own files (launcher-config.json,
launcher-install-root.txt), the launcher's update workspace and
icon/卡朵图标.ico (desktop shortcuts point at it; no manifest path can name
it, so the build carries the same icon as icon/kaldo.ico). Its app
version must be the version the package's own kaldo-doctor reports, and that
doctor must accept the envelope. It is laid out in RELEASE_DIR/launcher-<channel>/,
which publish-release.py publishes beside the game's channel.

Every file below the game folder becomes a file of the build (its path with
"/" separators, its size, its SHA-256 and a fresh UUID); the update program
is copied into the build at --helper-path. The Manifest v1 payload is signed
into an envelope (tools/kaldo_release_signing.py), and the release is laid out as
the development release server serves it:

    RELEASE_DIR/<channel>/envelope.json
    RELEASE_DIR/<channel>/payload.json          (the signed bytes, for reading)
    RELEASE_DIR/<channel>/files/<relative path>
    RELEASE_DIR/<channel>/notes.txt             (with --notes: the build's notes)
    RELEASE_DIR/<channel>/chunks/<relative path>   (the chunk index of every file of 1 MiB or more)

--notes FILE gives the build's release notes, which the launcher shows
beside its offer as text: UTF-8 plain text or a small Markdown subset
(headings, lists, emphasis shown as they are written), at most 64 KiB, with
no control characters other than tab and line ends. They are not signed;
the release server answers them for the published build only.

Input that would make a manifest the launcher refuses is refused here, with
the reason on standard error and exit code 1: unsafe names, two names that
differ only in letter case, empty or too large files, more than 1,024 files,
links or other non-regular files, an entry point or update program that is
not a required file of the build, and bad ids or versions. Names inside
".update" and the name ".kaldo-install-root" are refused too: the game
folder holds the update workspace and the install marker there.

Before signing, the private key must be the key of --key-id: its public
key is taken from --public-key, from <key id>-public-key.pem beside the
private key (as make-release-key.py writes them), from keys/development for
the development key id, or from the CMake cache of the build the update
program (or --launcher-build) comes from, among the keys it trusts. A release signed with the
development key is made with a warning on standard error: its private key
is published. The app version must be above the channel's current release
in RELEASE_DIR unless --allow-older says an older one is meant.

Nothing is published unless the update program copied into the build
accepts the signed envelope (UpdateHelper.exe --check-envelope, under Wine)
and, with --launcher-build, the launcher build's own kaldo-doctor accepts it
too. Both run in the Wine prefix of their build folder (BUILD_DIR/wine,
found by its CMakeCache.txt), or in --wine-prefix DIR; never in ~/.wine.
A refusal leaves RELEASE_DIR as it was (a folder it created is removed).
Needs python3 with the 'cryptography' package (for the signing).
"""
import argparse
import json
import os
import re
import shutil
import stat
import sys
import tempfile

import chunk_index
from kaldo_release_signing import (file_entry, load_signing_key, public_key_pem, read_release_version, sign_payload,
                                   write_envelope)
from release_key_id import DEVELOPMENT_PUBLIC_KEY_FILE, KEY_ID_LENGTH, development_key_id, key_id_problem
from release_files import (LAUNCHER_ENTRYPOINT, LAUNCHER_HELPER, LAUNCHER_WORKSPACE, launcher_build_files, lower_ascii,
                           sha256_of)
from wine_tools import WineProblem, build_folder_of, prefix_for, run_windows_program, windows_path

MAX_FILES = 1024
MAX_FILE_BYTES = 4999999999
MAX_RELATIVE_PATH_BYTES = 861
SEGMENT_BYTES = re.compile(r"^[A-Za-z0-9._-]+$")
BUILD_ID = re.compile(r"^[A-Za-z0-9._-]{1,64}$")
VERSION = re.compile(r"^[0-9]+\.[0-9]+\.[0-9]+$")
RESERVED_STEMS = {"con", "prn", "aux", "nul"} | {p + str(d) for p in ("com", "lpt") for d in range(1, 10)}


class Refusal(Exception):
    pass


def is_safe_relative_path(path):
    """The launcher's rule for paths of manifests and the state file."""
    raw = path.encode("utf-8", "surrogatepass")
    if not 1 <= len(raw) <= MAX_RELATIVE_PATH_BYTES or path.startswith("/") or path.endswith("/"):
        return False
    if any(c in path for c in "\\:\0"):
        return False
    for segment in path.split("/"):
        if segment in ("", ".", "..") or segment[-1] in ". " or not SEGMENT_BYTES.match(segment):
            return False
        if lower_ascii(segment.split(".", 1)[0]) in RESERVED_STEMS:
            return False
    return True


def is_workspace_path(path):
    lowered = lower_ascii(path)
    return any(lowered == name or lowered.startswith(name + "/")
               for name in (".kaldo-install-root", ".update", LAUNCHER_WORKSPACE))


def check_file(path, relative):
    info = os.lstat(path)
    if not stat.S_ISREG(info.st_mode):
        raise Refusal(f"{relative}: not a regular file (links and special files cannot be released)")
    if not 1 <= info.st_size <= MAX_FILE_BYTES:
        raise Refusal(f"{relative}: size {info.st_size} is outside 1 to {MAX_FILE_BYTES} bytes")
    return info.st_size


def collect(game_dir):
    """(relative path, absolute path) of every file below the folder, links refused."""
    found = []
    for current, dirs, files in os.walk(game_dir, followlinks=False):
        for name in list(dirs):
            full = os.path.join(current, name)
            if os.path.islink(full):
                raise Refusal(f"{os.path.relpath(full, game_dir)}: a link to a folder cannot be released")
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(current, name)
            found.append((os.path.relpath(full, game_dir).replace(os.sep, "/"), full))
    return found


NOTES_LIMIT = 65536


def notes_of(path):
    """The release notes as bytes, refused unless they are text the page can show."""
    if not os.path.isfile(path) or os.path.islink(path):
        raise Refusal(f"{path}: the notes are not a regular file")
    with open(path, "rb") as f:
        data = f.read(NOTES_LIMIT + 1)
    if len(data) > NOTES_LIMIT:
        raise Refusal(f"{path}: the notes are larger than 64 KiB")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refusal(f"{path}: the notes are not UTF-8 text")
    if not text.strip():
        raise Refusal(f"{path}: the notes are empty")
    if any((ord(c) < 0x20 and c not in "\t\r\n") or ord(c) == 0x7f for c in text):
        raise Refusal(f"{path}: the notes hold control characters")
    return data


def launcher_entries(package):
    """The launcher package's files without the update program, which joins as the helper."""
    try:
        return [(relative, full) for relative, full in launcher_build_files(package) if relative != LAUNCHER_HELPER]
    except ValueError as problem:
        raise Refusal(str(problem))


def plan(args):
    """The file list of the build: (relative path, source file, required)."""
    if key_id_problem(args.key_id):
        raise Refusal(key_id_problem(args.key_id))
    if not BUILD_ID.match(args.build_id):
        raise Refusal("the build id must be 1 to 64 letters, digits, '.', '_' or '-'")
    if not args.build_id.strip("."):
        # the launcher would stage such a build in the staging area itself
        raise Refusal("the build id must not be dots alone")
    for name, value in (("app version", args.app_version), ("minimum updater version", args.min_updater_version)):
        if len(value) > 64 or not VERSION.match(value):
            raise Refusal(f"the {name} must be three groups of digits, as 1.2.3")
    source_dir = args.launcher_package or args.game_dir
    if not os.path.isdir(source_dir):
        raise Refusal(f"{source_dir}: not a folder")
    entries = launcher_entries(source_dir) if args.launcher_package else collect(source_dir)
    if not os.path.isfile(args.update_program) or os.path.islink(args.update_program):
        raise Refusal(f"{args.update_program}: the update program is not a regular file")
    entries.append((args.helper_path, args.update_program))

    seen = {}
    optional = set(args.optional or [])
    files = []
    for relative, source in entries:
        if not is_safe_relative_path(relative):
            raise Refusal(f"{relative}: not a safe file name (letters, digits, '.', '_', '-' and '/' only, "
                          "no reserved device names, no name ending in '.' or space)")
        if is_workspace_path(relative):
            raise Refusal(f"{relative}: the install folder keeps its update workspace and marker under this name")
        key = lower_ascii(relative)
        if key in seen:
            raise Refusal(f"{relative}: differs from {seen[key]} only in letter case")
        seen[key] = relative
        files.append((relative, source, relative not in optional))
    if len(files) > MAX_FILES:
        raise Refusal(f"the build has {len(files)} files; at most {MAX_FILES} are allowed")
    unknown = optional - {f[0] for f in files}
    if unknown:
        raise Refusal(f"{sorted(unknown)[0]}: marked optional but not a file of the build")
    required = {f[0] for f in files if f[2]}
    for role, path in (("entry point", args.entrypoint), ("update program", args.helper_path)):
        if path not in required:
            raise Refusal(f"{path}: the {role} must be a required file of the build")
    if lower_ascii(args.entrypoint) == lower_ascii(args.helper_path):
        raise Refusal("the entry point and the update program must be different files")
    return files


def payload_of(args, files):
    listed = []
    for relative, source, required in files:
        listed.append(file_entry(args.build_id, relative, check_file(source, relative), sha256_of(source), required))
    payload = {
        "schema_version": 1,
        "build_id": args.build_id,
        "app_version": args.app_version,
        "platform": "Windows",
        "channel": args.channel,
        "mandatory": args.mandatory,
        "min_updater_version": args.min_updater_version,
        "entrypoint": args.entrypoint,
        "helper_path": args.helper_path,
        "files": listed,
    }
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8"), listed


def doctor_of(launcher_build):
    for candidate in (os.path.join(launcher_build, "kaldo-doctor.exe"),
                      os.path.join(launcher_build, "bin", "kaldo-doctor.exe")):
        if os.path.isfile(candidate):
            return candidate
    raise Refusal(f"{launcher_build}: no kaldo-doctor.exe in this launcher build")


def cached_release_keys(path):
    """{key id: public key file} of the keys the build holding path trusts, or {}."""
    build = build_folder_of(path)
    if build is None:
        return {}
    settings = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
        for line in f:
            match = re.match(r"^(KALDO_RELEASE_KEY_ID|KALDO_RELEASE_PUBLIC_KEY_FILE|KALDO_TRUSTED_RELEASE_KEY_FILES):"
                             r"[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                settings[match.group(1)] = match.group(2)
    if "KALDO_TRUSTED_RELEASE_KEY_FILES" in settings:
        # ID=FILE entries; the id has a fixed length and may hold '='.
        entries = settings["KALDO_TRUSTED_RELEASE_KEY_FILES"].split(";")
        return {entry[:KEY_ID_LENGTH]: entry[KEY_ID_LENGTH + 1:] for entry in entries if len(entry) > KEY_ID_LENGTH}
    if "KALDO_RELEASE_KEY_ID" not in settings or "KALDO_RELEASE_PUBLIC_KEY_FILE" not in settings:
        return {}
    return {settings["KALDO_RELEASE_KEY_ID"]: settings["KALDO_RELEASE_PUBLIC_KEY_FILE"]}


def public_key_file_of(args):
    """Where the public key of the key id is written down, or None."""
    if args.public_key:
        return args.public_key
    beside = os.path.join(os.path.dirname(os.path.abspath(args.key)), args.key_id + "-public-key.pem")
    if os.path.isfile(beside):
        return beside
    if args.key_id == development_key_id():
        return DEVELOPMENT_PUBLIC_KEY_FILE
    for program in filter(None, (args.update_program, args.launcher_build)):
        cached = cached_release_keys(program).get(args.key_id)
        if cached:
            return cached
    return None


def signing_key_of(args):
    """The private key, proved to be the key of the key id before anything is signed."""
    try:
        key = load_signing_key(args.key)
    except (OSError, ValueError) as error:
        raise Refusal(f"{args.key}: {error}")
    public_file = public_key_file_of(args)
    if public_file is None:
        raise Refusal(f"the public key of key id {args.key_id} is unknown, so the private key cannot be proved to "
                      f"be its key: pass --public-key FILE (make-release-key.py writes "
                      f"{args.key_id}-public-key.pem beside the private key)")
    try:
        with open(public_file, "rb") as f:
            expected = f.read()
    except OSError as error:
        raise Refusal(f"cannot read the public key of key id {args.key_id}: {error}")
    own = public_key_pem(key)
    with open(DEVELOPMENT_PUBLIC_KEY_FILE, "rb") as f:
        development = own == f.read()
    if own.strip() != expected.strip():
        raise Refusal(f"the private key {args.key} is not the key of key id {args.key_id} (its public key is "
                      f"{public_file})" + ("; it is the published development key" if development else "") +
                      ": launchers would refuse every signature it makes")
    return key, development


def version_tuple(version):
    return tuple(int(group) for group in version.split("."))


def check_version(args, channel_dir):
    """A release never goes backwards by accident: the launcher ignores older builds."""
    if args.allow_older or not os.path.lexists(channel_dir):
        return
    current = read_release_version(os.path.join(channel_dir, "envelope.json"))
    if current is None or not VERSION.match(current):
        raise Refusal(f"cannot read the app version of the release in {channel_dir}; pass --allow-older to replace "
                      "it anyway")
    if version_tuple(args.app_version) <= version_tuple(current):
        raise Refusal(f"app version {args.app_version} is not above {current}, the release in {channel_dir}: "
                      "launchers that have seen it ignore an older build; pass --allow-older if this is meant, "
                      "or publish the old content under a higher version")


def verdict_of(program, args, prefix, who):
    """Refusal unless the Windows program prints "ok ..." for the envelope."""
    # A program that printed no verdict at all did not get to answer (seen
    # under heavy load: exit code 1 and no output); it is asked once more
    # before the release is refused for it.
    for _ in range(2):
        try:
            code, out, err = run_windows_program(program, args, prefix)
        except WineProblem as problem:
            raise Refusal(str(problem))
        verdict = out.strip()
        if verdict.startswith("ok ") or verdict.startswith("refused: "):
            break
    if code != 0 or not verdict.startswith("ok "):
        reason = verdict.removeprefix("refused: ") or err.strip() or f"exit code {code}"
        raise Refusal(f"{who} would refuse this release: {reason}")


def check_launcher_version(args):
    """A launcher release carries the version its own launcher reports: a
    launcher compares that version with its own, never the release's word."""
    try:
        prefix = prefix_for(args.launcher_build, args.wine_prefix)
        code, out, err = run_windows_program(doctor_of(args.launcher_build), ["version"], prefix)
    except WineProblem as problem:
        raise Refusal(str(problem))
    reported = out.strip().removeprefix("launcher version: ")
    if code != 0 or not VERSION.match(reported):
        raise Refusal(f"the package's kaldo-doctor did not report its version: {out.strip() or err.strip()}")
    if reported != args.app_version:
        raise Refusal(f"the launcher package is version {reported}, not {args.app_version}: a launcher release's "
                      "app version is the version of the launcher it carries")


def check_envelope(args, envelope_path):
    """The update program the build carries and, when named, the launcher
    build must both accept the envelope: a player's update program that
    trusts another key stops every update at its first proof."""
    try:
        helper_prefix = prefix_for(args.update_program, args.wine_prefix)
        launcher_prefix = prefix_for(args.launcher_build, args.wine_prefix) if args.launcher_build else None
    except WineProblem as problem:
        raise Refusal(str(problem))
    verdict_of(os.path.abspath(args.update_program), ["--check-envelope", windows_path(envelope_path)],
               helper_prefix, f"the update program {args.update_program}")
    if args.launcher_build:
        verdict_of(doctor_of(args.launcher_build), ["envelope", windows_path(envelope_path)], launcher_prefix,
                   f"the launcher build {args.launcher_build}")


def make_release(args):
    files = plan(args)
    notes = notes_of(args.notes) if args.notes else None
    if args.launcher_build:
        doctor_of(args.launcher_build)
    key, development = signing_key_of(args)
    channel_dir = os.path.join(args.output, ("launcher-" if args.launcher_package else "") + args.channel)
    if args.launcher_package:
        check_launcher_version(args)
    if os.path.lexists(channel_dir) and not args.replace:
        raise Refusal(f"{channel_dir} exists; pass --replace to publish over it")
    check_version(args, channel_dir)
    created_output = not os.path.lexists(args.output)
    os.makedirs(args.output, exist_ok=True)
    # Built beside and swapped in at the end, so that a server never serves
    # half a release.
    work = tempfile.mkdtemp(prefix="." + args.channel + ".", dir=args.output)
    try:
        payload, listed = payload_of(args, files)
        for (relative, source, _), entry in zip(files, listed):
            target = os.path.join(work, "files", *relative.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
            if sha256_of(target) != entry["sha256"]:
                raise Refusal(f"{relative}: changed while the release was made")
            if entry["size_bytes"] >= chunk_index.INDEX_THRESHOLD:
                index = chunk_index.index_of(target)
                if index[32:64].hex() != entry["sha256"]:
                    raise Refusal(f"{relative}: changed while the release was made")
                index_path = os.path.join(work, "chunks", *relative.split("/"))
                os.makedirs(os.path.dirname(index_path), exist_ok=True)
                with open(index_path, "wb") as f:
                    f.write(index)
        payload_path = os.path.join(work, "payload.json")
        with open(payload_path, "wb") as f:
            f.write(payload)
        if notes is not None:
            with open(os.path.join(work, "notes.txt"), "wb") as f:
                f.write(notes)
        try:
            envelope = sign_payload(payload, key, args.key_id)
        except (OSError, ValueError) as error:
            raise Refusal("signing failed: " + str(error))
        write_envelope(os.path.join(work, "envelope.json"), envelope)
        check_envelope(args, os.path.join(work, "envelope.json"))
        if os.path.lexists(channel_dir):
            old = channel_dir + ".old"
            if os.path.lexists(old):
                shutil.rmtree(old)
            os.replace(channel_dir, old)
            os.replace(work, channel_dir)
            shutil.rmtree(old)
        else:
            os.replace(work, channel_dir)
        work = None
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)
            if created_output:
                shutil.rmtree(args.output, ignore_errors=True)
    return channel_dir, len(files), development


def main():
    parser = argparse.ArgumentParser(description="Make a signed release of the Kaldo game.")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--game-dir", help="folder of the game files")
    source.add_argument("--launcher-package", help="a launcher package folder (scripts/package.sh): makes a "
                        "release of the launcher itself")
    parser.add_argument("--update-program", help="UpdateHelper.exe to copy into the build (a launcher release "
                        "takes the package's own)")
    parser.add_argument("--helper-path", default="UpdateHelper.exe", help="its path in the build")
    parser.add_argument("--build-id", required=True)
    parser.add_argument("--app-version", required=True)
    parser.add_argument("--min-updater-version", default="1.0.0")
    parser.add_argument("--channel", default="stable", choices=["stable", "beta"])
    parser.add_argument("--mandatory", action="store_true")
    parser.add_argument("--entrypoint", help="path of the game program in the build")
    parser.add_argument("--optional", action="append", help="a file the build may lack (repeatable)")
    parser.add_argument("--key", required=True, help="PEM file of the P-256 private key")
    parser.add_argument("--key-id", required=True)
    parser.add_argument("--output", required=True, help="release folder the release server serves")
    parser.add_argument("--replace", action="store_true", help="publish over the channel's current release")
    parser.add_argument("--allow-older", action="store_true",
                        help="allow an app version that is not above the channel's current release")
    parser.add_argument("--public-key", help="PEM file of the key id's public key, when it is not beside the "
                        "private key")
    parser.add_argument("--launcher-build", help="folder of the launcher build (or package) whose kaldo-doctor "
                        "must accept the envelope before it is published (runs under Wine)")
    parser.add_argument("--wine-prefix", help="Wine prefix for the checks (default: BUILD_DIR/wine of the build "
                        "the programs come from)")
    parser.add_argument("--notes", help="the build's release notes: UTF-8 text or a small Markdown subset, "
                        "at most 64 KiB, published as notes.txt beside the envelope")
    args = parser.parse_args()
    if args.launcher_package:
        for name, value, fixed in (("--entrypoint", args.entrypoint, LAUNCHER_ENTRYPOINT),
                                   ("--helper-path", args.helper_path, LAUNCHER_HELPER),
                                   ("--update-program", args.update_program, None),
                                   ("--launcher-build", args.launcher_build, None)):
            if value is not None and value != fixed:
                parser.error(f"{name} is fixed for a launcher release" + (f" ({fixed})" if fixed else ""))
        args.entrypoint = LAUNCHER_ENTRYPOINT
        args.update_program = os.path.join(args.launcher_package, LAUNCHER_HELPER)
        # The package's own doctor proves the envelope and the version.
        args.launcher_build = args.launcher_package
    elif not args.update_program or not args.entrypoint:
        parser.error("a game release needs --update-program and --entrypoint")
    try:
        channel_dir, count, development = make_release(args)
    except (Refusal, OSError) as e:
        print(f"refused: {e}", file=sys.stderr)
        return 1
    print(f"ok release {args.build_id} ({count} files) in {channel_dir}")
    if development:
        print("warning: signed with the DEVELOPMENT key (keys/development), whose private key is published: only "
              "development launcher builds trust it, and anyone can sign for them; never publish this release to "
              "players", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
