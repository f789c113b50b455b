#!/usr/bin/env python3
"""Writes a signed release folder of a build with the given files.

  make_build_release.py RELEASE_DIR PRIVATE_KEY_PEM KEY_ID BUILD_ID APP_VERSION [FILE...]

Each FILE is RELATIVE_PATH=@SOURCE (the bytes of a file),
RELATIVE_PATH=random:SIZE (SIZE pseudo-random bytes) or RELATIVE_PATH=text:TEXT.
The first file is the entry point; "UpdateHelper.exe" is the update program.
Without FILEs the build is a small stand-in game and update program. Writes
RELEASE_DIR/stable/envelope.json and RELEASE_DIR/stable/files/.
"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from kaldo_release_signing import (file_entry, load_signing_key, payload_bytes, sha256_hex,  # noqa: E402
                                   sign_payload, write_envelope)

STAND_IN_FILES = ["Kaldo.exe=text:" + "not a real game, " * 64,
                  "UpdateHelper.exe=text:" + "not a real update program, " * 32]


def content_of(spec: str, seed: int) -> bytes:
    if spec.startswith("@"):
        with open(spec[1:], "rb") as f:
            return f.read()
    if spec.startswith("random:"):
        return random.Random(seed).randbytes(int(spec[len("random:"):]))
    if spec.startswith("text:"):
        return spec[len("text:"):].encode("utf-8")
    raise SystemExit("unknown file spec: " + spec)


def main() -> int:
    release_dir, key_file, key_id, build_id, version = sys.argv[1:6]
    channel_dir = os.path.join(release_dir, "stable")
    files_dir = os.path.join(channel_dir, "files")
    entries = []
    for seed, item in enumerate(sys.argv[6:] or STAND_IN_FILES):
        relative_path, spec = item.split("=", 1)
        content = content_of(spec, seed)
        target = os.path.join(files_dir, *relative_path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(content)
        entries.append(file_entry(build_id, relative_path, len(content), sha256_hex(content)))
    payload = {
        "schema_version": 1,
        "build_id": build_id,
        "app_version": version,
        "platform": "Windows",
        "channel": "stable",
        "mandatory": False,
        "min_updater_version": "1.0.0",
        "entrypoint": entries[0]["relative_path"],
        "helper_path": "UpdateHelper.exe",
        "files": entries,
    }
    envelope = sign_payload(payload_bytes(payload), load_signing_key(key_file), key_id)
    write_envelope(os.path.join(channel_dir, "envelope.json"), envelope)
    return 0


if __name__ == "__main__":
    sys.exit(main())
