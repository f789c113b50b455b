#!/usr/bin/env python3
"""Sign a Manifest v1 payload file into a manifest envelope.

    sign-manifest.py --key PRIVATE_KEY_PEM --key-id KEY_ID PAYLOAD_FILE [-o ENVELOPE_FILE]

The payload file's bytes are signed exactly as they are (ECDSA P-256 over
SHA-256, DER signature) and carried in base64url without padding; the
launcher verifies those bytes, never a re-serialisation. Needs python3 with
the 'cryptography' package.
"""
import argparse
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_key_id import key_id_problem  # noqa: E402

MAX_PAYLOAD_BYTES = 1048576


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def main() -> int:
    parser = argparse.ArgumentParser(description="Sign a Manifest v1 payload into an envelope.")
    parser.add_argument("--key", required=True, help="PEM file of the P-256 private key")
    parser.add_argument("--key-id", required=True, help="key id the launcher build trusts (28 printable ASCII characters)")
    parser.add_argument("-o", "--output", help="envelope file to write (default: standard output)")
    parser.add_argument("payload", help="payload file (UTF-8 JSON), signed byte for byte")
    args = parser.parse_args()

    if key_id_problem(args.key_id):
        parser.error(key_id_problem(args.key_id))
    with open(args.payload, "rb") as f:
        payload = f.read()
    if not 1 <= len(payload) <= MAX_PAYLOAD_BYTES:
        parser.error("the payload must be 1 to 1,048,576 bytes")
    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != "secp256r1":
        parser.error("the key must be an ECDSA P-256 private key")

    signature = key.sign(payload, ec.ECDSA(hashes.SHA256()))  # DER, canonical
    envelope = {
        "schema_version": 1,
        "key_id": args.key_id,
        "algorithm": "ECDSA_P256_SHA256",
        "signature_format": "DER",
        "payload_base64url": b64url(payload),
        "signature_base64url": b64url(signature),
    }
    text = json.dumps(envelope, ensure_ascii=False, separators=(",", ":")) + "\n"
    if args.output:
        # Written beside and renamed, so that a reader never sees half an envelope.
        partial = args.output + ".partial"
        with open(partial, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        os.replace(partial, args.output)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
