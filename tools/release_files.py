"""File helpers the release tools share; standard library only, so that
publishing needs no signing package."""
import base64
import hashlib


def sha256_of(path):
    """Lower-case hexadecimal SHA-256 of a file, read in 1 MiB pieces."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def b64url_decode(text):
    """Bytes of unpadded base64url text."""
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
