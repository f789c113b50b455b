#!/usr/bin/env python3
"""Writes a signed release folder of a build with the given files.

  make_build_release.py RELEASE_DIR PRIVATE_KEY_PEM KEY_ID BUILD_ID APP_VERSION FILE...

Each FILE is RELATIVE_PATH=@SOURCE (the bytes of a file) or
RELATIVE_PATH=random:SIZE (SIZE pseudo-random bytes). The first file is the
entry point; "UpdateHelper.exe" is the update program. Writes
RELEASE_DIR/stable/envelope.json and RELEASE_DIR/stable/files/.
"""

import base64
import hashlib
import json
import os
import random
import sys
import uuid

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def content_of(spec: str, seed: int) -> bytes:
    if spec.startswith("@"):
        with open(spec[1:], "rb") as f:
            return f.read()
    if spec.startswith("random:"):
        return random.Random(seed).randbytes(int(spec[len("random:"):]))
    raise SystemExit("unknown file spec: " + spec)


def main() -> int:
    release_dir, key_file, key_id, build_id, version = sys.argv[1:6]
    channel_dir = os.path.join(release_dir, "stable")
    files_dir = os.path.join(channel_dir, "files")
    entries = []
    for seed, item in enumerate(sys.argv[6:]):
        relative_path, spec = item.split("=", 1)
        content = content_of(spec, seed)
        target = os.path.join(files_dir, *relative_path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(content)
        file_id = str(uuid.uuid4())
        entries.append({
            "file_id": file_id,
            "relative_path": relative_path,
            "size_bytes": len(content),
            "sha256": hashlib.sha256(content).hexdigest(),
            "required": True,
            "download_path": "/software-update/v1/builds/%s/files/%s" % (build_id, file_id),
        })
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
    payload_bytes = json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    with open(key_file, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    signature = key.sign(payload_bytes, ec.ECDSA(hashes.SHA256()))
    envelope = {
        "schema_version": 1,
        "key_id": key_id,
        "algorithm": "ECDSA_P256_SHA256",
        "signature_format": "DER",
        "payload_base64url": b64url(payload_bytes),
        "signature_base64url": b64url(signature),
    }
    with open(os.path.join(channel_dir, "envelope.json"), "w", encoding="utf-8") as f:
        json.dump(envelope, f, separators=(",", ":"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
