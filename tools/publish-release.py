#!/usr/bin/env python3
"""Publish a release made by make-release.py into the folder a storage host
serves (the nginx storage host, or any folder a sync tool uploads).

    publish-release.py RELEASE_DIR/<channel> STORAGE_ROOT [--prune KEEP] [--dry-run]

Layout of STORAGE_ROOT:

    storage/<build_id>/<file_id>     every file of every kept build, the objects
    storage/<build_id>/<file_id>.chunks  the chunk index of a file that has one
                                     the file endpoint's redirect names
    builds/<build_id>/envelope.json  the envelope of every kept build, so that
                                     a launcher still downloading a build the
                                     channel has moved on from can finish it
    <channel>/envelope.json          the channel's published envelope
    launcher-<channel>/envelope.json the channel's published launcher release
                                     (a RELEASE_DIR/launcher-<channel> folder
                                     of make-release.py --launcher-package)

Order: every file first, each written beside its name and renamed into
place, never over a different file of the same build (a file already there
with the same content is kept); then the build's record; the channel's
envelope last, by an atomic rename, so that no launcher is offered a build
whose files are not all there. Files of earlier builds are kept; --prune
KEEP then removes the builds beyond the newest KEEP (by app version) that no
published envelope names. --dry-run prints what would be done and changes
nothing. A refusal names its cause on standard error, exit code 1, and
leaves STORAGE_ROOT as it was.

The signature is not checked here: make-release.py proved it with the
build's own update program before the release was written.
"""
import argparse
import json
import os
import re
import shutil
import sys

from release_files import b64url_decode, sha256_of

VERSION = re.compile(r"^[0-9]+\.[0-9]+\.[0-9]+$")
BUILD_ID = re.compile(r"^[A-Za-z0-9._-]{1,64}$")
FILE_ID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
CHANNELS = ("stable", "beta")
LAUNCHER_PREFIX = "launcher-"
# Where each channel's envelope is published: the game's, then the launcher's.
PUBLISHED_FOLDERS = CHANNELS + tuple(LAUNCHER_PREFIX + channel for channel in CHANNELS)


class Refusal(Exception):
    pass


def payload_of(envelope_bytes, where):
    try:
        payload = json.loads(b64url_decode(json.loads(envelope_bytes)["payload_base64url"]))
        if not (BUILD_ID.match(payload["build_id"]) and VERSION.match(payload["app_version"])
                and payload["channel"] in CHANNELS and payload["files"]):
            raise ValueError("not a Manifest v1 payload")
        for entry in payload["files"]:
            if not FILE_ID.match(entry["file_id"]):
                raise ValueError("a file id is not a UUID")
    except (ValueError, KeyError, TypeError) as e:
        raise Refusal(f"{where}: not an envelope of a release ({e})")
    return payload


def version_key(version):
    return tuple(int(group) for group in version.split("."))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def sync_folder(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def place(target, write):
    """Writes beside the target, flushes, renames over it: a reader sees the
    whole old file or the whole new one, never a part."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    partial = target + ".partial"
    try:
        with open(partial, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(partial, target)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)
    sync_folder(os.path.dirname(target))


def published_builds(root):
    """Build ids the channels' envelopes name now."""
    named = set()
    for channel in PUBLISHED_FOLDERS:
        path = os.path.join(root, channel, "envelope.json")
        if os.path.isfile(path):
            named.add(payload_of(read_bytes(path), path)["build_id"])
    return named


def kept_builds(root):
    """(app version, build id) of every build with a record, newest first."""
    builds = []
    records = os.path.join(root, "builds")
    for build_id in sorted(os.listdir(records)) if os.path.isdir(records) else []:
        path = os.path.join(records, build_id, "envelope.json")
        if os.path.isfile(path):
            builds.append((version_key(payload_of(read_bytes(path), path)["app_version"]), build_id))
    return sorted(builds, reverse=True)


def plan(release, root):
    """What publishing the release does: (actions, payload, envelope bytes).
    Everything is checked before anything is written."""
    envelope_path = os.path.join(release, "envelope.json")
    try:
        envelope = read_bytes(envelope_path)
    except OSError as e:
        raise Refusal(f"{release}: no release here ({e.strerror})")
    payload = payload_of(envelope, envelope_path)
    build_id = payload["build_id"]
    record = os.path.join(root, "builds", build_id, "envelope.json")
    if os.path.isfile(record) and read_bytes(record) != envelope:
        raise Refusal(f"build {build_id} was published before with another envelope: a build id names one build "
                      "for ever (give the new build its own id)")
    actions = []
    for entry in payload["files"]:
        source = os.path.join(release, "files", *entry["relative_path"].split("/"))
        if not os.path.isfile(source) or os.path.getsize(source) != entry["size_bytes"] \
                or sha256_of(source) != entry["sha256"]:
            raise Refusal(f"{source}: missing or not the file the manifest lists")
        target = os.path.join(root, "storage", build_id, entry["file_id"])
        if os.path.lexists(target):
            if not os.path.isfile(target) or os.path.getsize(target) != entry["size_bytes"] \
                    or sha256_of(target) != entry["sha256"]:
                raise Refusal(f"{target}: a different file of build {build_id} is already published under this name")
            actions.append(("keep", target, entry["relative_path"]))
        else:
            actions.append(("copy", target, source))
        # The index is a hint the launcher checks itself: copied as it is.
        index = os.path.join(release, "chunks", *entry["relative_path"].split("/"))
        if os.path.isfile(index) and not os.path.lexists(target + ".chunks"):
            actions.append(("copy", target + ".chunks", index))
    return actions, payload, envelope


def publish(args):
    release, root = os.path.abspath(args.release), os.path.abspath(args.storage_root)
    if not os.path.isdir(os.path.dirname(root)):
        raise Refusal(f"{os.path.dirname(root)}: no such folder")
    actions, payload, envelope = plan(release, root)
    build_id, version, channel = payload["build_id"], payload["app_version"], payload["channel"]
    # A launcher release lives in its own folder and never replaces the game's envelope.
    if os.path.basename(release) == LAUNCHER_PREFIX + channel:
        channel = LAUNCHER_PREFIX + channel
    channel_envelope = os.path.join(root, channel, "envelope.json")
    if os.path.isfile(channel_envelope):
        current = payload_of(read_bytes(channel_envelope), channel_envelope)
        if version_key(version) < version_key(current["app_version"]):
            print(f"warning: {version} is older than the published {current['app_version']} "
                  f"({current['build_id']}): launchers that have seen that build ignore this one", file=sys.stderr)
    say = (lambda text: print("would " + text)) if args.dry_run else print

    for kind, target, what in actions:
        relative = os.path.relpath(target, root)
        if kind == "keep":
            say(f"keep {relative} ({what}, already published)")
            continue
        say(f"copy {relative} ({os.path.relpath(what, release)})")
        if not args.dry_run:
            with open(what, "rb") as source:
                place(target, lambda f: shutil.copyfileobj(source, f, 1 << 20))
    record = os.path.join(root, "builds", build_id, "envelope.json")
    say(f"record {os.path.relpath(record, root)}")
    if not args.dry_run:
        place(record, lambda f: f.write(envelope))
    say(f"publish {channel}/envelope.json: build {build_id}, version {version}")
    if not args.dry_run:
        place(channel_envelope, lambda f: f.write(envelope))
    if args.prune is not None:
        prune(root, args.prune, say, args.dry_run, {build_id})


def prune(root, keep, say, dry_run, publishing):
    named = (published_builds(root) if os.path.isdir(root) else set()) | publishing
    for _, build_id in kept_builds(root)[keep:]:
        if build_id in named:
            continue
        say(f"remove build {build_id}")
        if not dry_run:
            # The record first: a build without a record is no longer offered
            # for downloads, so its objects are never read half removed.
            shutil.rmtree(os.path.join(root, "builds", build_id))
            shutil.rmtree(os.path.join(root, "storage", build_id), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="Publish a release (files first, envelope last) into the "
                                     "folder a storage host serves.")
    parser.add_argument("release", metavar="RELEASE_DIR/CHANNEL", help="a channel folder made by make-release.py")
    parser.add_argument("storage_root", metavar="STORAGE_ROOT", help="the folder the storage host serves")
    parser.add_argument("--prune", type=int, metavar="KEEP",
                        help="remove the builds beyond the newest KEEP that no published envelope names")
    parser.add_argument("--dry-run", action="store_true", help="print what would be done, change nothing")
    args = parser.parse_args()
    if args.prune is not None and args.prune < 1:
        parser.error("--prune KEEP must be at least 1")
    try:
        publish(args)
    except (Refusal, OSError) as e:
        print(f"refused: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
