#!/usr/bin/env python3
"""The release side of patches: the release tool cuts files exactly where the
launcher's chunker does (the vector tests/net/chunker_test.cpp holds too),
its index describes the file, and the release server hands indexes and
closed ranges out as the launcher asks for them.

    chunk_index_test.py ROOT
"""
import base64
import hashlib
import http.client
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools")
sys.path.insert(0, TOOLS)
import chunk_index  # noqa: E402

M64 = (1 << 64) - 1
# tests/net/chunker_test.cpp expects the same lengths from the same bytes.
SHARED_VECTOR = [85923, 251676, 45986, 61199, 18926, 262144, 105875, 90191, 73159, 133730, 61291, 262144,
                 114259, 50776, 103204, 63402, 48682, 45269, 93091, 33752, 26355, 112302, 37180, 53843,
                 63282, 88834, 262144, 74908, 78270, 51162, 26173, 35293, 40787, 120154, 49458, 20904]


def sample_bytes(size, seed=1):
    state, out = seed, bytearray()
    while len(out) < size:
        state = (state + 0x9E3779B97F4A7C15) & M64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        out += (z ^ (z >> 31)).to_bytes(8, "little")
    return bytes(out[:size])


class Chunking(unittest.TestCase):
    def test_cuts_the_shared_vector_with_and_without_numpy(self):
        data = sample_bytes(3 << 20)
        self.assertEqual(chunk_index.chunk_lengths(io.BytesIO(data).read, len(data)), SHARED_VECTOR)
        if chunk_index.numpy is None:
            print("numpy is missing: only the plain loop was checked", file=sys.stderr)
            return
        saved, chunk_index.numpy = chunk_index.numpy, None
        try:
            self.assertEqual(chunk_index.chunk_lengths(io.BytesIO(data).read, len(data)), SHARED_VECTOR)
        finally:
            chunk_index.numpy = saved

    def test_the_index_describes_its_file(self):
        # Constant bytes never match a boundary: every chunk is cut at the maximum.
        cases = [("random", sample_bytes(5 << 20, 4)), ("constant", b"\x5a" * ((1 << 20) + 5))]
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in cases:
                with self.subTest(name):
                    path = os.path.join(tmp, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    index = chunk_index.index_of(path)
                    parsed = chunk_index.parse_index(index)
                    self.assertIsInstance(parsed, tuple)
                    _, _, _, size, sha, chunks = parsed
                    self.assertEqual((size, sha), (len(data), hashlib.sha256(data).hexdigest()))
                    offset = 0
                    for length, digest in chunks:
                        self.assertEqual(digest, hashlib.sha256(data[offset:offset + length]).digest()[:16])
                        offset += length
                    self.assertEqual(offset, len(data))
                    self.assertLessEqual(len(index), len(data) // 100)


def channel_with(folder, files, indexed):
    """A channel folder as the release server reads it (the server checks no signature)."""
    channel = os.path.join(folder, "stable")
    entries = []
    for number, (relative, data) in enumerate(files.items()):
        path = os.path.join(channel, "files", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        file_id = "00000000-0000-4000-8000-%012d" % number
        entries.append({"file_id": file_id, "relative_path": relative,
                        "download_path": "/software-update/v1/builds/b-1/files/" + file_id})
        if relative in indexed:
            index_path = os.path.join(channel, "chunks", relative)
            os.makedirs(os.path.dirname(index_path), exist_ok=True)
            with open(index_path, "wb") as f:
                f.write(chunk_index.index_of(path))
    payload = json.dumps({"build_id": "b-1", "files": entries}).encode()
    with open(os.path.join(channel, "envelope.json"), "w") as f:
        json.dump({"payload_base64url": base64.urlsafe_b64encode(payload).decode().rstrip("=")}, f)
    return entries


class ReleaseServer(unittest.TestCase):
    def start(self, *extra):
        port_file = os.path.join(self.tmp.name, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        server = subprocess.Popen([sys.executable, os.path.join(TOOLS, "release-server", "release_server.py"),
                                   self.tmp.name, "--port", "0", "--port-file", port_file, "--quiet", *extra],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        # The server writes the port file once it listens.
        while not (os.path.exists(port_file) and os.path.getsize(port_file)):
            self.assertIsNone(server.poll(), "the release server ended")
            time.sleep(0.05)
        with open(port_file) as f:
            connection = http.client.HTTPConnection("127.0.0.1", int(f.read()), timeout=10)
        self.addCleanup(connection.close)
        return connection

    def get(self, connection, path, headers=None):
        connection.request("GET", path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.big = sample_bytes(2 << 20, 5)
        self.entries = channel_with(self.tmp.name, {"data/big.pak": self.big, "small.txt": b"small"},
                                    {"data/big.pak"})

    def test_an_index_is_redirected_to_and_a_missing_one_is_404(self):
        connection = self.start()
        status, headers, _ = self.get(connection, self.entries[0]["download_path"] + "/chunks")
        self.assertEqual(status, 302)
        location = headers["Location"]
        self.assertTrue(location.endswith("/storage/b-1/%s.chunks" % self.entries[0]["file_id"]))
        status, _, body = self.get(connection, location[location.index("/storage/"):])
        self.assertEqual(status, 200)
        self.assertEqual(body, chunk_index.index_of(os.path.join(self.tmp.name, "stable", "files", "data/big.pak")))
        self.assertEqual(self.get(connection, self.entries[1]["download_path"] + "/chunks")[0], 404)
        self.assertEqual(self.get(connection, "/storage/b-1/%s.chunks" % self.entries[1]["file_id"])[0], 404)

    def test_ranges(self):
        size = len(self.big)
        object_path = "/storage/b-1/" + self.entries[0]["file_id"]
        cases = [
            # (name, server options, Range, status, Content-Range, body)
            ("closed", (), "bytes=100-199", 206, "bytes 100-199/%d" % size, self.big[100:200]),
            ("closed past the end", (), "bytes=%d-%d" % (size - 10, size + 10), 206,
             "bytes %d-%d/%d" % (size - 10, size - 1, size), self.big[-10:]),
            ("open", (), "bytes=1000-", 206, "bytes 1000-%d/%d" % (size - 1, size), self.big[1000:]),
            ("closed beyond the size", (), "bytes=%d-%d" % (size, size + 5), 416, "bytes */%d" % size, b""),
            ("last before first", (), "bytes=10-5", 200, None, self.big),
            ("closed without closed ranges", ("--no-closed-ranges",), "bytes=100-199", 200, None, self.big),
            ("open without closed ranges", ("--no-closed-ranges",), "bytes=1000-", 206,
             "bytes 1000-%d/%d" % (size - 1, size), self.big[1000:]),
        ]
        servers = {}
        for name, options, spec, status, content_range, body in cases:
            with self.subTest(name):
                if options not in servers:
                    servers[options] = self.start(*options)
                got_status, headers, got_body = self.get(servers[options], object_path, {"Range": spec})
                self.assertEqual(got_status, status)
                self.assertEqual(headers.get("Content-Range"), content_range)
                self.assertEqual(got_body, body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
