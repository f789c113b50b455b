#!/usr/bin/env python3
"""Sign a Manifest v1 payload file into a manifest envelope.

    sign-manifest.py --key PRIVATE_KEY_PEM --key-id KEY_ID PAYLOAD_FILE [-o ENVELOPE_FILE]

The payload file's bytes are signed exactly as they are (ECDSA P-256 over
SHA-256, DER signature) and carried in base64url without padding; the
launcher verifies those bytes, never a re-serialisation. Needs python3 with
the 'cryptography' package.
"""
import argparse
import sys

from kaldo_release_signing import MAX_PAYLOAD_BYTES, envelope_text, load_signing_key, sign_payload, write_envelope
from release_key_id import key_id_problem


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
    try:
        key = load_signing_key(args.key)
    except ValueError as error:
        parser.error(str(error))

    envelope = sign_payload(payload, key, args.key_id)
    if args.output:
        write_envelope(args.output, envelope)
    else:
        sys.stdout.write(envelope_text(envelope))
    return 0


if __name__ == "__main__":
    sys.exit(main())
