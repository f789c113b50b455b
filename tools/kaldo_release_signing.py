"""Signing of Manifest v1 payloads into manifest envelopes.

The one place that signs releases: tools/sign-manifest.py,
tools/make-release.py and the test release makers import it. The payload's
bytes are signed exactly as they are (ECDSA P-256 over SHA-256, DER
signature) and carried in base64url without padding; the launcher verifies
those bytes, never a re-serialisation. Needs the 'cryptography' package.
"""
import base64
import hashlib
import json
import os
import uuid

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

MAX_PAYLOAD_BYTES = 1048576
DOWNLOAD_PREFIX = "/software-update/v1/builds/"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def load_signing_key(path):
    """The P-256 private key of a PEM file; ValueError for any other key."""
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != "secp256r1":
        raise ValueError("the key must be an ECDSA P-256 private key")
    return key


def public_key_pem(private_key) -> bytes:
    """The PEM SubjectPublicKeyInfo of a private key, in the form a launcher build compiles in."""
    return private_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)


def read_release_version(envelope_path):
    """The signed app_version of an envelope file, or None when it cannot be read."""
    try:
        with open(envelope_path, "rb") as f:
            envelope = json.loads(f.read())
        encoded = envelope["payload_base64url"]
        payload = json.loads(base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)))
        version = payload["app_version"]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    return version if isinstance(version, str) else None


def payload_bytes(payload) -> bytes:
    """The compact UTF-8 form of a payload object, as the releases sign it."""
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def sign_payload(payload: bytes, key, key_id: str):
    """The envelope object of the payload bytes; ValueError for a key id or
    payload the launcher would refuse by its size."""
    if not 1 <= len(key_id.encode("utf-8")) <= 128:
        raise ValueError("the key id must be 1 to 128 bytes")
    if not 1 <= len(payload) <= MAX_PAYLOAD_BYTES:
        raise ValueError("the payload must be 1 to 1,048,576 bytes")
    signature = key.sign(payload, ec.ECDSA(hashes.SHA256()))  # DER, canonical
    return {
        "schema_version": 1,
        "key_id": key_id,
        "algorithm": "ECDSA_P256_SHA256",
        "signature_format": "DER",
        "payload_base64url": b64url(payload),
        "signature_base64url": b64url(signature),
    }


def envelope_text(envelope) -> str:
    return json.dumps(envelope, ensure_ascii=False, separators=(",", ":")) + "\n"


def write_envelope(path, envelope):
    """Written beside and renamed, so that a reader never sees half an envelope."""
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8", newline="\n") as f:
        f.write(envelope_text(envelope))
    os.replace(partial, path)


def file_entry(build_id, relative_path, size_bytes, sha256, required=True):
    """One files[] entry of a payload, with a fresh file id."""
    file_id = str(uuid.uuid4())
    return {
        "file_id": file_id,
        "relative_path": relative_path,
        "size_bytes": size_bytes,
        "sha256": sha256,
        "required": required,
        "download_path": "%s%s/files/%s" % (DOWNLOAD_PREFIX, build_id, file_id),
    }


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()
