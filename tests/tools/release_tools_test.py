#!/usr/bin/env python3
"""The release tools as a release engineer meets them: --help on every tool,
make-release.py's refusals before anything is signed or written, and
publish-release.py's order, keeping and pruning of builds, with the release
server still serving the files of a build the channel has moved on from.
The checks that need Wine (the update program's verdict) are in
tests/updater/make_release_test.cpp and the package end-to-end test.

    release_tools_test.py ROOT
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools")
sys.path.insert(0, TOOLS)
from kaldo_release_signing import envelope_text, file_entry, load_signing_key, payload_bytes, sha256_hex, sign_payload  # noqa: E402
from release_key_id import development_key_id  # noqa: E402

DEVELOPMENT_KEY = os.path.join(ROOT, "keys", "development", "development-private-key.pem")
PUBLISH = os.path.join(TOOLS, "publish-release.py")
MAKE_RELEASE = os.path.join(TOOLS, "make-release.py")


def run(*args, cwd=None):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=cwd)


def tree(root):
    """Every file below root with its bytes; {} when root does not exist."""
    found = {}
    for current, _, files in os.walk(root):
        for name in files:
            path = os.path.join(current, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def make_channel(folder, build_id, version, files, channel="stable", launcher=False):
    """A channel folder as make-release.py writes it, signed with the development key."""
    channel_dir = os.path.join(folder, ("launcher-" if launcher else "") + channel)
    entries = []
    for relative, content in files.items():
        path = os.path.join(channel_dir, "files", *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        entries.append(file_entry(build_id, relative, len(content), sha256_hex(content)))
    payload = {"schema_version": 1, "build_id": build_id, "app_version": version, "platform": "Windows",
               "channel": channel, "mandatory": False, "min_updater_version": "1.0.0",
               "entrypoint": "KaldoLauncher.exe" if launcher else "Kaldo.exe",
               "helper_path": "UpdateHelper.exe", "files": entries}
    envelope = sign_payload(payload_bytes(payload), load_signing_key(DEVELOPMENT_KEY), development_key_id())
    with open(os.path.join(channel_dir, "envelope.json"), "w") as f:
        f.write(envelope_text(envelope))
    return channel_dir, entries


def start_release_server(test, root, tmp):
    """The release server over root on a free port: (process, port)."""
    port_file = os.path.join(tmp, "port")
    server = subprocess.Popen([sys.executable, os.path.join(TOOLS, "release-server", "release_server.py"),
                               root, "--port", "0", "--port-file", port_file, "--quiet"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The server writes the port file once it listens.
    for _ in range(200):
        if os.path.exists(port_file) and os.path.getsize(port_file):
            break
        if server.poll() is not None:
            test.fail("the release server ended")
        time.sleep(0.05)
    with open(port_file) as f:
        return server, int(f.read())


def game(version):
    return {"Kaldo.exe": b"game " + version.encode(), "UpdateHelper.exe": b"update program",
            "data/level.pak": b"level of " + version.encode()}


class EveryToolAnswersHelp(unittest.TestCase):
    def test_usage_on_standard_output_and_nothing_created(self):
        tools = [["python3", os.path.join(TOOLS, name)] for name in
                 ("make-release-key.py", "make-release.py", "publish-release.py", "sign-manifest.py",
                  "check-layering.py", os.path.join("release-server", "release_server.py"),
                  os.path.join("make-icon", "make_icon.py"))]
        tools.append(["bash", os.path.join(ROOT, "scripts", "package.sh")])
        for tool in tools:
            with self.subTest(os.path.basename(tool[1])), tempfile.TemporaryDirectory() as cwd:
                answered = subprocess.run([*tool, "--help"], capture_output=True, text=True, cwd=cwd, timeout=60)
                self.assertEqual(answered.returncode, 0, answered.stderr)
                self.assertIn("usage", answered.stdout.lower())
                self.assertEqual(os.listdir(cwd), [], "--help created files")


class MakeReleaseRefusesBeforeSigning(unittest.TestCase):
    """Refusals that need no Wine: the key, the version, and that a refused
    release leaves no output folder behind."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.tmp, "game"))
        with open(os.path.join(self.tmp, "game", "Kaldo.exe"), "wb") as f:
            f.write(b"game")
        self.helper = os.path.join(self.tmp, "UpdateHelper.exe")
        with open(self.helper, "wb") as f:
            f.write(b"update program")
        made = subprocess.run([sys.executable, os.path.join(TOOLS, "make-release-key.py"),
                               os.path.join(self.tmp, "key")], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.key_id = [line.split("=", 1)[1] for line in made.stdout.splitlines() if "KALDO_RELEASE_KEY_ID" in line][0]
        self.private = os.path.join(self.tmp, "key", self.key_id + "-private-key.pem")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def make(self, key, key_id, output, *extra):
        return run(MAKE_RELEASE, "--game-dir", os.path.join(self.tmp, "game"), "--update-program", self.helper,
                   "--build-id", "b-2", "--app-version", "1.1.0", "--entrypoint", "Kaldo.exe", "--key", key,
                   "--key-id", key_id, "--output", output, *extra)

    def test_refusals_name_the_cause_and_leave_nothing(self):
        lone_key = os.path.join(self.tmp, "lone-private-key.pem")
        shutil.copyfile(self.private, lone_key)
        cases = [
            ("the development private key under another key id", DEVELOPMENT_KEY, self.key_id,
             ("--public-key", os.path.join(self.tmp, "key", self.key_id + "-public-key.pem")),
             f"is not the key of key id {self.key_id} (its public key is"),
            ("a private key whose public key is nowhere", lone_key, self.key_id, (),
             f"the public key of key id {self.key_id} is unknown"),
            ("a public key that is not the private key's", self.private, self.key_id,
             ("--public-key", os.path.join(ROOT, "keys", "development", "development-public-key.pem")),
             "is not the key of key id"),
            ("a folder with nothing that has no CMake cache above it, for the Wine prefix", self.private,
             self.key_id, (), "is not inside a build folder"),
        ]
        for name, key, key_id, extra, expected in cases:
            with self.subTest(name):
                output = os.path.join(self.tmp, "out")
                made = self.make(key, key_id, output, *extra)
                self.assertEqual(made.returncode, 1, made.stdout + made.stderr)
                self.assertIn(expected, made.stderr)
                self.assertTrue(made.stderr.splitlines()[-1].startswith("refused: "), made.stderr)
                self.assertFalse(os.path.lexists(output), "a refused release left its output folder")

    def test_the_public_key_is_found_among_the_keys_the_build_trusts(self):
        # A lone private key: its public key is known only to the build the
        # update program comes from, which trusts a set of keys.
        lone_key = os.path.join(self.tmp, "lone-private-key.pem")
        shutil.copyfile(self.private, lone_key)
        public = os.path.join(self.tmp, "key", self.key_id + "-public-key.pem")
        development_public = os.path.join(ROOT, "keys", "development", "development-public-key.pem")
        build = os.path.join(self.tmp, "build")
        os.makedirs(os.path.join(build, "bin"))
        helper = os.path.join(build, "bin", "UpdateHelper.exe")
        shutil.copyfile(self.helper, helper)
        other_id = "kaldo-release-key-0000000000"
        cases = [
            # Proved and signed: what stops it is the next step, the update
            # program's verdict, here without Wine on the PATH.
            ("the key id is the set's second key", f"{other_id}={development_public};{self.key_id}={public}",
             "under Wine"),
            ("the set does not hold the key id", f"{other_id}={public}", f"the public key of key id {self.key_id} is "
             "unknown"),
            ("the set names another public key under the key id", f"{self.key_id}={development_public}",
             f"is not the key of key id {self.key_id} (its public key is {development_public})"),
        ]
        for name, entries, expected in cases:
            with self.subTest(name):
                with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
                    f.write(f"KALDO_RELEASE_KEY_ID:STRING={other_id}\n"
                            f"KALDO_TRUSTED_RELEASE_KEY_FILES:INTERNAL={entries}\n")
                output = os.path.join(self.tmp, "out")
                made = subprocess.run([sys.executable, MAKE_RELEASE, "--game-dir", os.path.join(self.tmp, "game"),
                                       "--update-program", helper, "--build-id", "b-2", "--app-version", "1.1.0",
                                       "--entrypoint", "Kaldo.exe", "--key", lone_key, "--key-id", self.key_id,
                                       "--output", output], capture_output=True, text=True,
                                      env=dict(os.environ, PATH=os.path.dirname(sys.executable)))
                self.assertEqual(made.returncode, 1, made.stdout + made.stderr)
                self.assertIn(expected, made.stderr)
                self.assertFalse(os.path.lexists(output), "a refused release left its output folder")

    def test_notes_that_are_not_short_text_are_refused(self):
        cases = [
            ("over 64 KiB", b"x" * 65537, "larger than 64 KiB"),
            ("not UTF-8", b"\xff\xfe notes", "not UTF-8 text"),
            ("empty", b" \n", "the notes are empty"),
            ("a control character", b"new maps\x1b[31m", "control characters"),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                notes = os.path.join(self.tmp, "notes.md")
                with open(notes, "wb") as f:
                    f.write(data)
                output = os.path.join(self.tmp, "out")
                made = self.make(self.private, self.key_id, output, "--notes", notes)
                self.assertEqual(made.returncode, 1, made.stderr)
                self.assertIn(expected, made.stderr)
                self.assertFalse(os.path.lexists(output))
        # 64 KiB of text passes the notes rule; the missing Wine prefix then refuses the release.
        with open(notes, "wb") as f:
            f.write("新地图\n".encode("utf-8") * (65536 // 10))
        made = self.make(self.private, self.key_id, os.path.join(self.tmp, "out"), "--notes", notes)
        self.assertIn("is not inside a build folder", made.stderr)

    def test_a_version_not_above_the_channels_release_is_refused_unless_meant(self):
        output = os.path.join(self.tmp, "out")
        make_channel(output, "b-1", "1.1.0", game("1.1.0"))
        before = tree(output)
        for name, extra, expected in [
                ("the same version", ("--replace",), "app version 1.1.0 is not above 1.1.0"),
                ("without --replace", (), "exists; pass --replace")]:
            with self.subTest(name):
                made = self.make(self.private, self.key_id, output, *extra)
                self.assertEqual(made.returncode, 1, made.stderr)
                self.assertIn(expected, made.stderr)
                self.assertEqual(tree(output), before)
        # --allow-older passes the version rule; the missing Wine prefix then refuses it.
        made = self.make(self.private, self.key_id, output, "--replace", "--allow-older")
        self.assertIn("is not inside a build folder", made.stderr)
        self.assertEqual(tree(output), before)


class PublishRelease(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.root = os.path.join(self.tmp, "storage-root")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def publish(self, channel_dir, *extra):
        return run(PUBLISH, channel_dir, self.root, *extra)

    def release(self, build_id, version, files=None):
        return make_channel(os.path.join(self.tmp, "release-" + build_id), build_id, version,
                            files or game(version))

    def published_build(self):
        with open(os.path.join(self.root, "stable", "envelope.json")) as f:
            envelope = json.load(f)
        import base64
        payload = envelope["payload_base64url"]
        return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["build_id"]

    def test_files_first_envelope_last_and_earlier_builds_kept(self):
        first, first_entries = self.release("b-100", "1.0.0")
        published = self.publish(first)
        self.assertEqual(published.returncode, 0, published.stderr)
        steps = published.stdout.splitlines()
        self.assertEqual([s.split()[0] for s in steps], ["copy", "copy", "copy", "record", "publish"])
        self.assertTrue(steps[-1].startswith("publish stable/envelope.json: build b-100, version 1.0.0"))
        for entry in first_entries:
            path = os.path.join(self.root, "storage", "b-100", entry["file_id"])
            with open(path, "rb") as f:
                self.assertEqual(sha256_hex(f.read()), entry["sha256"])
        self.assertFalse([p for p in tree(self.root) if p.endswith(".partial")])

        second, _ = self.release("b-110", "1.1.0")
        self.assertEqual(self.publish(second).returncode, 0)
        self.assertEqual(self.published_build(), "b-110")
        self.assertEqual(len(os.listdir(os.path.join(self.root, "storage", "b-100"))), 3, "the earlier build's files")

        # The server replays the older build: allowed, said, and nothing copied again.
        replayed = self.publish(first)
        self.assertEqual(replayed.returncode, 0, replayed.stderr)
        self.assertIn("warning: 1.0.0 is older than the published 1.1.0", replayed.stderr)
        self.assertEqual([s.split()[0] for s in replayed.stdout.splitlines()],
                         ["keep", "keep", "keep", "record", "publish"])
        self.assertEqual(self.published_build(), "b-100")

    def test_refusals_and_dry_runs_change_nothing(self):
        first, entries = self.release("b-100", "1.0.0")
        with self.subTest("a dry run into a new storage root"):
            dry = self.publish(first, "--dry-run")
            self.assertEqual(dry.returncode, 0, dry.stderr)
            self.assertTrue(all(line.startswith("would ") for line in dry.stdout.splitlines()), dry.stdout)
            self.assertFalse(os.path.lexists(self.root))
        self.assertEqual(self.publish(first).returncode, 0)
        before = tree(self.root)

        # Another file under a published name of the same build.
        clash = os.path.join(self.tmp, "clash")
        shutil.copytree(first, os.path.join(clash, "stable"))
        with open(os.path.join(clash, "stable", "files", "Kaldo.exe"), "wb") as f:
            f.write(b"other game")
        rebuilt, _ = make_channel(os.path.join(self.tmp, "rebuilt"), "b-100", "1.0.0", game("1.0.0"))
        broken, _ = self.release("b-101", "1.0.1")
        os.remove(os.path.join(broken, "files", "data", "level.pak"))
        cases = [
            ("a file that is not the one the manifest lists", os.path.join(clash, "stable"),
             "missing or not the file the manifest lists"),
            ("the same build id with another envelope", rebuilt, "build b-100 was published before with another "
             "envelope"),
            ("a file missing from the release", broken, "missing or not the file the manifest lists"),
            ("no release at all", os.path.join(self.tmp, "nothing"), "no release here"),
        ]
        for name, channel_dir, expected in cases:
            with self.subTest(name):
                refused = self.publish(channel_dir)
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertIn(expected, refused.stderr)
                self.assertEqual(tree(self.root), before)
        with self.subTest("a different object already stored under the name"):
            object_path = os.path.join(self.root, "storage", "b-100", entries[0]["file_id"])
            with open(object_path, "wb") as f:
                f.write(b"tampered")
            refused = self.publish(first)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("a different file of build b-100 is already published", refused.stderr)

    def test_prune_keeps_the_newest_and_every_published_build(self):
        builds = [("b-100", "1.0.0"), ("b-110", "1.1.0"), ("b-120", "1.2.0"), ("b-090", "0.9.0")]
        dirs = {build_id: self.release(build_id, version)[0] for build_id, version in builds}
        for build_id, _ in builds[:3]:
            self.assertEqual(self.publish(dirs[build_id]).returncode, 0)
        # The channel is rolled back to 1.0.0 by a replay: it stays, named by the envelope.
        dry = self.publish(dirs["b-100"], "--prune", "1", "--dry-run")
        self.assertIn("would remove build b-110", dry.stdout)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "builds"))), ["b-100", "b-110", "b-120"])
        pruned = self.publish(dirs["b-100"], "--prune", "1")
        self.assertEqual(pruned.returncode, 0, pruned.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "builds"))), ["b-100", "b-120"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "storage"))), ["b-100", "b-120"])
        # An older build published now is the channel's: kept although beyond KEEP.
        self.assertEqual(self.publish(dirs["b-090"], "--prune", "1").returncode, 0)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "builds"))), ["b-090", "b-120"])
        self.assertEqual(run(PUBLISH, dirs["b-090"], self.root, "--prune", "0").returncode, 2)

    def test_the_release_server_still_serves_a_build_the_channel_moved_on_from(self):
        old_dir, old_entries = self.release("b-100", "1.0.0")
        new_dir, _ = self.release("b-110", "1.1.0")
        self.assertEqual(self.publish(old_dir).returncode, 0)
        self.assertEqual(self.publish(new_dir).returncode, 0)
        server, port = start_release_server(self, self.root, self.tmp)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            entry = old_entries[0]
            connection.request("GET", entry["download_path"])
            answer = connection.getresponse()
            answer.read()
            self.assertEqual(answer.status, 302)
            location = answer.getheader("Location")
            connection.request("GET", location[location.index("/storage/"):])
            answer = connection.getresponse()
            self.assertEqual(sha256_hex(answer.read()), entry["sha256"])
            connection.request("GET", "/software-update/v1/builds/b-999/files/" + entry["file_id"])
            answer = connection.getresponse()
            answer.read()
            self.assertEqual(answer.status, 404)
            connection.close()
        finally:
            server.terminate()
            server.wait()


def launcher(version):
    return {"KaldoLauncher.exe": b"launcher " + version.encode(), "UpdateHelper.exe": b"update program",
            "kaldo-doctor.exe": b"doctor", "ui/index.html": b"<p>" + version.encode()}


class LauncherReleases(unittest.TestCase):
    """A launcher release is published beside the game's channel and answered
    on its own endpoint with the game endpoint's answers; neither endpoint
    ever serves the other's envelope."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.root = os.path.join(self.tmp, "storage")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def get(self, connection, path, headers=None):
        connection.request("GET", path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.getheader("ETag"), answer.read()

    def test_its_own_endpoint_answers_like_the_games(self):
        game_dir, _ = make_channel(os.path.join(self.tmp, "game"), "demo-1.0.0", "1.0.0", game("1.0.0"))
        launcher_dir, launcher_entries = make_channel(os.path.join(self.tmp, "launcher"), "launcher-1.1.0", "1.1.0",
                                                      launcher("1.1.0"), launcher=True)
        for folder in (game_dir, launcher_dir):
            published = run(PUBLISH, folder, self.root)
            self.assertEqual(published.returncode, 0, published.stderr)
        self.assertEqual(sorted(os.listdir(self.root)), ["builds", "launcher-stable", "stable", "storage"])
        with open(os.path.join(launcher_dir, "envelope.json"), "rb") as f:
            launcher_envelope = json.loads(f.read())
        server, port = start_release_server(self, self.root, self.tmp)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            latest = "/api/v1/launcher-updates/manifests/latest?platform=Windows&channel="
            status, etag, body = self.get(connection, latest + "stable")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["data"]["manifest"], launcher_envelope)
            status, _, body = self.get(connection, "/api/v1/software-updates/manifests/latest?platform=Windows"
                                       "&channel=stable")
            self.assertNotEqual(json.loads(body)["data"]["manifest"], launcher_envelope)
            cases = [
                ("the ETag it gave", latest + "stable", {"If-None-Match": etag}, 304),
                ("a channel without a launcher release", latest + "beta", {}, 404),
                ("another platform", "/api/v1/launcher-updates/manifests/latest?platform=Linux&channel=stable", {},
                 404),
            ]
            for name, path, headers, expected in cases:
                with self.subTest(name):
                    status, _, body = self.get(connection, path, headers)
                    self.assertEqual(status, expected)
                    if expected == 404:
                        self.assertEqual(json.loads(body)["error"]["code"], "SOFTWARE_UPDATE_RELEASE_NOT_FOUND")
            # Busy answers as the game's endpoint gives them, armed for this
            # endpoint alone: a script for the game's check is not used up here.
            self.get(connection, "/__control/busy?status=429&count=1&retry_after=1&endpoint=launcher")
            self.get(connection, "/__control/busy?status=503&count=1")
            status, _, _ = self.get(connection, latest + "stable")
            self.assertEqual(status, 429)
            self.assertEqual(self.get(connection, latest + "stable")[0], 200)
            status, _, _ = self.get(connection, "/api/v1/software-updates/manifests/latest?platform=Windows"
                                    "&channel=stable")
            self.assertEqual(status, 503)
            # The launcher build's files come from the same file endpoint.
            entry = launcher_entries[0]
            status, _, _ = self.get(connection, entry["download_path"])
            self.assertEqual(status, 302)
            connection.close()
        finally:
            server.terminate()
            server.wait()

    def test_make_release_refuses_a_launcher_package_it_cannot_ship(self):
        package = os.path.join(self.tmp, "package")
        os.makedirs(os.path.join(package, "ui"))
        for name, content in launcher("1.1.0").items():
            with open(os.path.join(package, *name.split("/")), "wb") as f:
                f.write(content)
        os.remove(os.path.join(package, "kaldo-doctor.exe"))
        common = ["--build-id", "launcher-1.1.0", "--app-version", "1.1.0", "--key", DEVELOPMENT_KEY,
                  "--key-id", development_key_id(), "--output", os.path.join(self.tmp, "out")]
        cases = [
            ("a package without its doctor", ["--launcher-package", package], 1,
             "no kaldo-doctor.exe in this launcher package"),
            ("another entry point", ["--launcher-package", package, "--entrypoint", "Game.exe"], 2,
             "--entrypoint is fixed for a launcher release (KaldoLauncher.exe)"),
            ("an update program from elsewhere", ["--launcher-package", package, "--update-program", "x.exe"], 2,
             "--update-program is fixed for a launcher release"),
            ("both a game and a launcher", ["--launcher-package", package, "--game-dir", package], 2,
             "not allowed with argument"),
        ]
        for name, extra, code, expected in cases:
            with self.subTest(name):
                made = run(MAKE_RELEASE, *extra, *common)
                self.assertEqual(made.returncode, code, made.stderr)
                self.assertIn(expected, made.stderr)
                self.assertFalse(os.path.lexists(os.path.join(self.tmp, "out")))


class ReleaseNotesEndpoint(unittest.TestCase):
    """The notes beside a channel's envelope are answered for its build only."""

    def test_notes_of_the_published_build_only(self):
        tmp = tempfile.mkdtemp()
        try:
            root = os.path.join(tmp, "release")
            make_channel(root, "b-1", "1.0.0", game("1.0.0"))
            make_channel(root, "b-9", "0.9.0", game("0.9.0"), channel="beta")
            notes = "新版本 1.0.0\n- 新增两张地图\n".encode("utf-8")
            with open(os.path.join(root, "stable", "notes.txt"), "wb") as f:
                f.write(notes)
            server, port = start_release_server(self, root, tmp)
            try:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                for build, status, body in [("b-1", 200, notes), ("b-9", 404, b""), ("b-2", 404, b""),
                                            ("..", 404, b"")]:
                    with self.subTest(build):
                        connection.request("GET", "/software-update/v1/builds/%s/notes" % build)
                        answer = connection.getresponse()
                        self.assertEqual((answer.status, answer.read()), (status, body))
                        if status == 200:
                            self.assertEqual(answer.getheader("Content-Type"), "text/plain; charset=utf-8")
                connection.close()
            finally:
                server.terminate()
                server.wait()
        finally:
            shutil.rmtree(tmp)


if __name__ == "__main__":
    unittest.main(verbosity=2)
