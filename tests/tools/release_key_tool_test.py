#!/usr/bin/env python3
"""tools/make-release-key.py and the key id rule every release tool shares
with the build.

    release_key_tool_test.py ROOT
"""
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools")
sys.path.insert(0, TOOLS)
from release_key_id import key_id_problem  # noqa: E402

# The build's own form of the public key (cmake/ReleaseKey.cmake).
PUBLIC_PEM = re.compile(r"^-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/]+\n[A-Za-z0-9+/=]+\n-----END PUBLIC KEY-----\n$")


def run(*args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True)


class KeyIdRule(unittest.TestCase):
    def test_ids_are_taken_as_the_build_takes_them(self):
        cases = [
            ("the development key's id", "kaldo-development-key-000001", True),
            ("spaces and punctuation", "key id with spaces & !#$%'()", True),
            ("27 characters", "k" * 27, False),
            ("29 characters", "k" * 29, False),
            ("a double quote", "kaldo-release-key-0000000\"01", False),
            ("a backslash", "kaldo-release-key-0000000\\01", False),
            ("a tab", "kaldo-release-key-0000000\t01", False),
            ("not ASCII", "kaldo-release-key-00000000é", False),
        ]
        for name, key_id, accepted in cases:
            with self.subTest(name):
                self.assertEqual(key_id_problem(key_id) is None, accepted, key_id_problem(key_id))

    def test_the_signing_and_release_tools_refuse_an_id_the_build_refuses(self):
        with tempfile.TemporaryDirectory() as tmp:
            payload = os.path.join(tmp, "payload.json")
            with open(payload, "w") as f:
                f.write("{}")
            key = os.path.join(ROOT, "keys", "development", "development-private-key.pem")
            signed = run(os.path.join(TOOLS, "sign-manifest.py"), "--key", key, "--key-id", "short", payload)
            self.assertEqual(signed.returncode, 2)
            self.assertIn("28 printable ASCII characters", signed.stderr)
            os.makedirs(os.path.join(tmp, "game"))
            with open(os.path.join(tmp, "game", "Kaldo.exe"), "w") as f:
                f.write("game")
            released = run(os.path.join(TOOLS, "make-release.py"), "--game-dir", os.path.join(tmp, "game"),
                           "--update-program", payload, "--build-id", "b", "--app-version", "1.0.0",
                           "--entrypoint", "Kaldo.exe", "--key", key, "--key-id", "short",
                           "--output", os.path.join(tmp, "out"))
            self.assertEqual(released.returncode, 1)
            self.assertIn("28 printable ASCII characters", released.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "out")))


class MakeReleaseKey(unittest.TestCase):
    def make(self, out_dir):
        result = run(os.path.join(TOOLS, "make-release-key.py"), out_dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        settings = dict(re.findall(r"^  -D(KALDO_RELEASE_[A-Z_]+)=(.*)$", result.stdout, re.M))
        return settings["KALDO_RELEASE_KEY_ID"], settings["KALDO_RELEASE_PUBLIC_KEY_FILE"]

    def test_a_new_key_pair_in_the_form_the_build_compiles_in(self):
        with tempfile.TemporaryDirectory() as tmp:
            out_dir = os.path.join(tmp, "keys")
            key_id, public = self.make(out_dir)
            self.assertIsNone(key_id_problem(key_id))
            with open(public) as f:
                pem = f.read()
            self.assertEqual(len(pem), 178)
            self.assertRegex(pem, PUBLIC_PEM)
            private = os.path.join(out_dir, key_id + "-private-key.pem")
            self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(out_dir).st_mode) & 0o077, 0)

            # The pair belongs together: what the private key signs, the public key verifies.
            from cryptography.hazmat.primitives import hashes, serialization
            from cryptography.hazmat.primitives.asymmetric import ec
            with open(private, "rb") as f:
                signer = serialization.load_pem_private_key(f.read(), password=None)
            signature = signer.sign(b"kaldo", ec.ECDSA(hashes.SHA256()))
            serialization.load_pem_public_key(pem.encode()).verify(signature, b"kaldo", ec.ECDSA(hashes.SHA256()))

            second_id, _ = self.make(out_dir)
            self.assertNotEqual(second_id, key_id, "every key gets a fresh id")
            self.assertEqual(len(os.listdir(out_dir)), 4, "the first pair is kept")

    def test_refuses_an_output_that_is_not_a_folder(self):
        with tempfile.NamedTemporaryFile() as f:
            result = run(os.path.join(TOOLS, "make-release-key.py"), f.name)
            self.assertEqual(result.returncode, 1)
            self.assertTrue(result.stderr.startswith("refused: "), result.stderr)
        self.assertEqual(run(os.path.join(TOOLS, "make-release-key.py")).returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
