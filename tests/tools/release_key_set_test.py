#!/usr/bin/env python3
"""The key set a build trusts, as cmake/ReleaseKey.cmake reads it: what a
configure takes, what it refuses and why, and the constants it writes. Each
case configures a project of nothing but that file in a temporary folder
(a fraction of a second).

    release_key_set_test.py ROOT
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
DEVELOPMENT_ID = "kaldo-development-key-000001"
DEVELOPMENT_PUBLIC = os.path.join(ROOT, "keys", "development", "development-public-key.pem")
RSA_PUBLIC = """-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCy/0i4i5QG6eiSTQBIrJ8jsw+0
/Hs/HoWg/ElKns6UiSUfrg3VQoBNUoCkWzkkGDiwwRimjNPYuoMdND1AhMCuiepW
cfKjCOE+lP1shTCezHjZ+ZVwbbE8sNq6Sb1B4oThlL3Jw49Iigq0fWrXv6YnvIOT
hh3RgB2zmhOF8dj23wIDAQAB
-----END PUBLIC KEY-----
"""


def make_key(out_dir):
    made = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make-release-key.py"), out_dir],
                          capture_output=True, text=True, check=True)
    settings = dict(re.findall(r"^  -D(KALDO_RELEASE_[A-Z_]+)=(.*)$", made.stdout, re.M))
    return settings["KALDO_RELEASE_KEY_ID"], settings["KALDO_RELEASE_PUBLIC_KEY_FILE"]


class KeySetConfigure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kaldo-key-set-")
        keys = os.path.join(cls.tmp, "keys")
        cls.a_id, cls.a = make_key(keys)
        cls.b_id, cls.b = make_key(keys)
        cls.c_id, cls.c = make_key(keys)
        cls.d_id, cls.d = make_key(keys)
        with open(cls.a) as f:
            pem = f.read()

        def write(name, text):
            path = os.path.join(cls.tmp, name)
            with open(path, "w") as f:
                f.write(text)
            return path
        # One base64 character changed inside the point: the form holds, the key does not.
        lines = pem.split("\n")
        lines[2] = lines[2][:20] + ("A" if lines[2][20] != "A" else "B") + lines[2][21:]
        cls.off_curve = write("off-curve.pem", "\n".join(lines))
        cls.rsa = write("rsa.pem", RSA_PUBLIC)
        with open(DEVELOPMENT_PUBLIC) as f:
            cls.development_copy = write("copy-of-development.pem", f.read())
        cls.project = os.path.join(cls.tmp, "project")
        os.makedirs(cls.project)
        with open(os.path.join(cls.project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(key_set_probe NONE)\n"
                    f"include({os.path.join(ROOT, 'cmake', 'ReleaseKey.cmake')})\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def configure(self, *options):
        """(exit code, output with CMake's line wrapping undone, the generated header or None)."""
        build = tempfile.mkdtemp(dir=self.tmp)
        done = subprocess.run(["cmake", "-S", self.project, "-B", build, *options], capture_output=True, text=True)
        header = os.path.join(build, "generated", "include", "trust", "release_key_constants.h")
        text = None
        if os.path.exists(header):
            with open(header) as f:
                text = f.read()
        return done.returncode, " ".join((done.stdout + done.stderr).split()), text

    def keys(self, *entries):
        return "-DKALDO_RELEASE_KEYS=" + ";".join(entries)

    def test_sets_the_build_takes(self):
        release = "-DCMAKE_BUILD_TYPE=Release"
        cases = [
            ("nothing set: the development key alone", [], [DEVELOPMENT_ID], True),
            ("a Release build of the development key, allowed for tests",
             [release, "-DKALDO_ALLOW_DEVELOPMENT_KEY=ON"], [DEVELOPMENT_ID], True),
            ("one key by the two single-key settings", [release, f"-DKALDO_RELEASE_KEY_ID={self.a_id}",
                                                        f"-DKALDO_RELEASE_PUBLIC_KEY_FILE={self.a}"], [self.a_id],
             False),
            ("one key in the set", [release, self.keys(f"{self.a_id}={self.a}")], [self.a_id], False),
            ("two keys, in the order named", [release, self.keys(f"{self.b_id}={self.b}", f"{self.a_id}={self.a}")],
             [self.b_id, self.a_id], False),
            ("three keys", [release, self.keys(f"{self.a_id}={self.a}", f"{self.b_id}={self.b}",
                                               f"{self.c_id}={self.c}")], [self.a_id, self.b_id, self.c_id], False),
            ("the development key beside another, outside a Release build",
             [self.keys(f"{self.a_id}={self.a}", f"{DEVELOPMENT_ID}={DEVELOPMENT_PUBLIC}")],
             [self.a_id, DEVELOPMENT_ID], True),
        ]
        for name, options, ids, development in cases:
            with self.subTest(name):
                code, out, header = self.configure(*options)
                self.assertEqual(code, 0, out)
                entries = re.findall(r'\{"([^"]+)", R"pem\((.*?)\)pem", (true|false)\}', header, re.S)
                self.assertEqual([e[0] for e in entries], ids)
                for key_id, pem, flag in entries:
                    path = {self.a_id: self.a, self.b_id: self.b, self.c_id: self.c,
                            DEVELOPMENT_ID: DEVELOPMENT_PUBLIC}[key_id]
                    with open(path) as f:
                        self.assertEqual(pem, f.read(), key_id)
                    self.assertEqual(flag == "true", key_id == DEVELOPMENT_ID)
                self.assertEqual("trusts the DEVELOPMENT release key" in out, development, out)

    def test_sets_the_build_refuses_with_the_reason(self):
        release = "-DCMAKE_BUILD_TYPE=Release"
        a, b, c, d = (f"{self.a_id}={self.a}", f"{self.b_id}={self.b}", f"{self.c_id}={self.c}",
                      f"{self.d_id}={self.d}")
        cases = [
            # The development key in a shipping build, in every place it can hide.
            ("a Release build of the default", [release],
             "A Release build must not trust the development release key (keys/development), whose private key is "
             "published. Make a release key with tools/make-release-key.py and set KALDO_RELEASE_KEY_ID and "
             "KALDO_RELEASE_PUBLIC_KEY_FILE to it"),
            ("a MinSizeRel build of the default", ["-DCMAKE_BUILD_TYPE=MinSizeRel"],
             "A MinSizeRel build must not trust the development release key"),
            ("the development key as the second key of a Release build",
             [release, self.keys(a, f"{DEVELOPMENT_ID}={DEVELOPMENT_PUBLIC}")],
             "must not trust the development release key (keys/development), whose private key is published: "
             "entry 2 of KALDO_RELEASE_KEYS is that key"),
            ("the development key under another id", [release, self.keys(a, b, f"{self.c_id}={self.development_copy}")],
             "entry 3 of KALDO_RELEASE_KEYS is that key"),
            ("another key under the development key's id", [release, self.keys(f"{DEVELOPMENT_ID}={self.a}")],
             "entry 1 of KALDO_RELEASE_KEYS is that key"),
            # The size of the set and its ids.
            ("four keys", [self.keys(a, b, c, d)], "KALDO_RELEASE_KEYS must name one to three keys; it names 4"),
            ("one id twice", [self.keys(a, f"{self.a_id}={self.b}")],
             f"KALDO_RELEASE_KEYS names key id {self.a_id} twice"),
            ("an entry without a file", [self.keys(a, self.b_id)],
             f"KALDO_RELEASE_KEYS entry 2 ({self.b_id}) is not ID=PUBLIC_KEY_FILE with a 28-character id"),
            ("an id of 27 characters", [self.keys(self.a_id[:27] + "=" + self.a)],
             "KALDO_RELEASE_KEYS entry 1 (" + self.a_id[:27] + "=" + self.a + ") is not ID=PUBLIC_KEY_FILE"),
            ("an id with a double quote", [self.keys(a, '"' + self.b_id[1:] + "=" + self.b)],
             "the key id of KALDO_RELEASE_KEYS entry 2 must be 28 printable ASCII characters without quotes or "
             "backslashes"),
            ("a single-key id of the wrong length", ["-DKALDO_RELEASE_KEY_ID=short",
                                                     f"-DKALDO_RELEASE_PUBLIC_KEY_FILE={self.a}"],
             "KALDO_RELEASE_KEY_ID must be 28 printable ASCII characters without quotes or backslashes"),
            ("both ways of naming keys at once", [self.keys(a), f"-DKALDO_RELEASE_KEY_ID={self.b_id}",
                                                  f"-DKALDO_RELEASE_PUBLIC_KEY_FILE={self.b}"],
             "Set either KALDO_RELEASE_KEYS or KALDO_RELEASE_KEY_ID and KALDO_RELEASE_PUBLIC_KEY_FILE, not both"),
            # Each key: its file, its form, and that it is a key at all.
            ("a relative file", [self.keys(a, f"{self.b_id}=keys/b.pem")],
             "KALDO_RELEASE_KEYS entry 2 names its public key file by a relative path (keys/b.pem)"),
            ("a missing file", [self.keys(a, f"{self.b_id}={self.b}.missing")],
             f"The public key file of KALDO_RELEASE_KEYS entry 2 does not exist: {self.b}.missing"),
            ("a folder", [self.keys(f"{self.a_id}={self.tmp}")],
             f"The public key file of KALDO_RELEASE_KEYS entry 1 does not exist: {self.tmp}"),
            ("an RSA key", [self.keys(a, f"{self.b_id}={self.rsa}")],
             f"{self.rsa} is not a 178-character PEM public key with line feeds"),
            ("a point off the curve", [self.keys(a, b, f"{self.c_id}={self.off_curve}")],
             f"refused: {self.off_curve}: not a valid public key"),
            ("a single key off the curve", [f"-DKALDO_RELEASE_KEY_ID={self.a_id}",
                                            f"-DKALDO_RELEASE_PUBLIC_KEY_FILE={self.off_curve}"],
             f"refused: {self.off_curve}: not a valid public key"),
        ]
        for name, options, expected in cases:
            with self.subTest(name):
                code, out, header = self.configure(*options)
                self.assertNotEqual(code, 0, out)
                self.assertIn(expected, out)
                self.assertIsNone(header, "a refused set must not leave constants behind")


if __name__ == "__main__":
    unittest.main(verbosity=2)
