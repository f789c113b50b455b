#!/usr/bin/env python3
"""Make a new release key: a P-256 key pair for signing manifests.

    make-release-key.py OUT_DIR

Writes OUT_DIR/<key id>-private-key.pem (PKCS #8, readable by its owner
only) and OUT_DIR/<key id>-public-key.pem (the 178-character PEM a launcher
build compiles in), with a fresh 28-character key id, and prints the two
CMake settings that build a launcher trusting it alone, and its entry for
KALDO_RELEASE_KEYS, the setting of a launcher that trusts it beside other
keys while the release key is replaced (see the README). Never overwrites a
file.
Keep the private key off the build machines and out of every repository:
whoever has it can make releases every launcher of that build installs.
Needs python3 with the 'cryptography' package.
"""
import argparse
import os
import secrets
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_key_id import key_id_problem  # noqa: E402

PUBLIC_PEM_LENGTH = 178


def write_new(path, data, mode):
    # O_EXCL: an existing key is never replaced; the mode is set at creation,
    # so the private key is never readable by others, not even briefly.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def main(argv):
    parser = argparse.ArgumentParser(prog="make-release-key.py", description="Make a new release key: a P-256 key "
                                     "pair for signing manifests, with a fresh key id. Never overwrites a file.")
    parser.add_argument("out_dir", metavar="OUT_DIR", help="folder for the two PEM files (made, mode 700)")
    out_dir = os.path.abspath(parser.parse_args(argv).out_dir)
    key_id = "kaldo-release-key-" + secrets.token_hex(5)
    problem = key_id_problem(key_id)
    if problem:  # the id's form is fixed above; this guards an edit of it
        print(f"refused: {problem}", file=sys.stderr)
        return 1
    key = ec.generate_private_key(ec.SECP256R1())
    private_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
    public_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
    if len(public_pem) != PUBLIC_PEM_LENGTH:
        print(f"refused: the public key PEM has {len(public_pem)} characters, not {PUBLIC_PEM_LENGTH}",
              file=sys.stderr)
        return 1
    private_path = os.path.join(out_dir, key_id + "-private-key.pem")
    public_path = os.path.join(out_dir, key_id + "-public-key.pem")
    try:
        os.makedirs(out_dir, mode=0o700, exist_ok=True)
        write_new(private_path, private_pem, 0o600)
        write_new(public_path, public_pem, 0o644)
    except OSError as e:
        print(f"refused: {e}", file=sys.stderr)
        return 1
    print(f"private key (keep it secret): {private_path}")
    print(f"public key: {public_path}")
    print("configure a launcher build that trusts it with:")
    print(f"  -DKALDO_RELEASE_KEY_ID={key_id}")
    print(f"  -DKALDO_RELEASE_PUBLIC_KEY_FILE={public_path}")
    print("or, beside the keys it replaces or is replaced by, with this entry of KALDO_RELEASE_KEYS:")
    print(f"  {key_id}={public_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
