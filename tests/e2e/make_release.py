#!/usr/bin/env python3
"""Writes a signed release folder for the development release server.

  make_release.py RELEASE_DIR PRIVATE_KEY_PEM KEY_ID BUILD_ID APP_VERSION

RELEASE_DIR/stable/envelope.json is the signed Manifest v1 envelope of a
small build (a game program and an update program), and
RELEASE_DIR/stable/files/ holds those files.
"""

import base64
import hashlib
import json
import os
import sys
import uuid

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def main() -> int:
    release_dir, key_file, key_id, build_id, version = sys.argv[1:6]
    channel_dir = os.path.join(release_dir, "stable")
    files_dir = os.path.join(channel_dir, "files")
    os.makedirs(files_dir, exist_ok=True)
    contents = {
        "Kaldo.exe": b"not a real game, " * 64,
        "UpdateHelper.exe": b"not a real update program, " * 32,
    }
    entries = []
    for relative_path, content in contents.items():
        with open(os.path.join(files_dir, relative_path), "wb") as f:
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
        "entrypoint": "Kaldo.exe",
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
