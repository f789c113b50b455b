#!/usr/bin/env python3
"""Is each file one P-256 public key a launcher build can trust?

    check-release-public-key.py PUBLIC_KEY_PEM...

The build runs it on every key of its key set (cmake/ReleaseKey.cmake):
the PEM's form alone can hold a point that is not on the curve, or another
curve's key, and a launcher trusting such a key refuses every release.
Prints "refused: FILE: reason" for the first file that is not such a key
and exits 1; exits 0 when every file is one. Needs python3 with the
'cryptography' package.
"""
import sys

try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
except ImportError:
    # The build's configure shows this line as its reason.
    print(f"refused: {sys.executable} has no 'cryptography' package to check the release keys with "
          "(Debian package python3-cryptography)")
    sys.exit(1)


def public_key_problem(data):
    """None for the SubjectPublicKeyInfo PEM of an uncompressed P-256 point, else what is wrong."""
    try:
        key = serialization.load_pem_public_key(data)
    except (ValueError, TypeError) as error:
        return f"not a valid public key ({error})"
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        return "not an ECDSA P-256 public key"
    own = key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    # The build reads the file as CMake does, line ends CR LF as LF.
    if own != data.replace(b"\r\n", b"\n"):
        return "not the plain PEM of its key (the launcher compiles in exactly that form)"
    return None


def main(paths):
    if not paths:
        print("usage: check-release-public-key.py PUBLIC_KEY_PEM...", file=sys.stderr)
        return 2
    for path in paths:
        try:
            with open(path, "rb") as f:
                problem = public_key_problem(f.read())
        except OSError as error:
            problem = f"cannot be read ({error.strerror})"
        if problem:
            print(f"refused: {path}: {problem}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
