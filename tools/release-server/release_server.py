#!/usr/bin/env python3
"""Development release server for the Kaldo launcher (Python standard library only).

Serves a release folder over the release server's two endpoints and the
storage objects they redirect to:

  GET /api/v1/software-updates/manifests/latest?platform=Windows&channel=<channel>
      200  {"request_id": "...", "data": {"manifest": <envelope>}}, Content-Type
           application/json, ETag "<sha256 of the envelope file, 32 hex>"
      304  when If-None-Match equals that ETag
      404  {"error": {"code": "SOFTWARE_UPDATE_RELEASE_NOT_FOUND", ...}, "request_id": ...}
           when the channel has no envelope (or the platform is not Windows)
      429/503 with Retry-After while a "busy" script is active (see --busy)
  GET /api/v1/launcher-updates/manifests/latest?platform=Windows&channel=<channel>
      the same answers for the channel's launcher release (launcher-<channel>/
      envelope.json beside the game's channel folder); its files are served
      by the file endpoints below like the game's (busy and drip scripts of
      its own: /__control/busy?...&endpoint=launcher, drip what=launcher-manifest)
  GET /software-update/v1/builds/<build_id>/files/<file_id>
      302  Location: <storage origin>/storage/<build_id>/<file_id>
      404  for a build or file the published manifest does not list
  GET /software-update/v1/builds/<build_id>/notes
      200  the build's release notes (notes.txt beside its envelope, as
           make-release.py --notes writes it), text/plain; charset=utf-8
      404  when the build is not published or has no notes
      (optional: the launcher shows an offer without notes when it gets 404)
  GET /software-update/v1/builds/<build_id>/files/<file_id>/chunks
      302  Location: <storage origin>/storage/<build_id>/<file_id>.chunks, the file's
           chunk index; 404 when the release has none for it
  GET /storage/<build_id>/<file_id>
      200  the whole file; with "Range: bytes=<start>-" 206 and
           Content-Range "bytes <start>-<last>/<size>", 416 when start >= size.
           A closed "Range: bytes=<first>-<last>" answers 206 with
           Content-Range "bytes <first>-<last>/<size>" (last clamped to the size);
           with --no-closed-ranges it is ignored (200), as some storage
           services do. Any other Range form is ignored (200) too.
  GET /storage/<build_id>/<file_id>.chunks
      the chunk index, answered like a file

Release folder layout:

  RELEASE_DIR/<channel>/envelope.json      the signed manifest envelope (one JSON object)
  RELEASE_DIR/<channel>/files/<relative_path>   the build's files, as listed in the payload
  RELEASE_DIR/<channel>/notes.txt          optional: the build's release notes
  RELEASE_DIR/<channel>/chunks/<relative_path>  their chunk indexes (files of 1 MiB and more)

or the folder tools/publish-release.py writes (RELEASE_DIR/<channel>/envelope.json,
RELEASE_DIR/storage/<build_id>/<file_id>[.chunks], and RELEASE_DIR/builds/<build_id>/envelope.json
for the earlier builds it keeps: their files stay downloadable).

The server reads the payload (base64url in the envelope) only to map file ids
to files; it never checks the signature: that is the launcher's job. Files are
re-read on every request, so a test can replace them while the server runs.

Usage:
  release_server.py RELEASE_DIR [--host 127.0.0.1] [--port 8765] [--port-file FILE]
                    [--storage-origin URL] [--busy STATUS:COUNT[:RETRY_AFTER]]
                    [--exit-after SECONDS] [--stop-file FILE] [--rate BYTES_PER_SECOND]
                    [--drip WHAT:SECONDS[:AFTER]] [--tls-cert CERT.pem --tls-key KEY.pem]
                    [--connection-delay SECONDS] [--request-delay SECONDS] [--quiet]
                    [--no-closed-ranges]

  --port             8765 by default (the port of the sample launcher-config.json);
                     0 picks a free port; the first line on standard output is
                     "listening on http://HOST:PORT" either way
  --port-file FILE   also writes the port number (decimal, no line end) to FILE
  --storage-origin   origin used in the 302 Location (default: this server)
  --busy             answer the next COUNT latest-manifest requests with STATUS
                     (429 or 503) and, when given, "Retry-After: RETRY_AFTER"
  --exit-after       stop by itself after that many seconds (a guard for tests)
  --stop-file FILE   stop once FILE exists (for callers that cannot reach the
                     control endpoint); the port file is removed on the way out
  --rate             send storage bodies at about that many bytes per second, in
                     16 KiB pieces (a slow network for progress displays)
  --drip             a slow server: after AFTER bytes (default 0) of each body of
                     WHAT ("manifest" or "storage"), send the rest one byte every
                     SECONDS
  --tls-cert, --tls-key
                     serve https with that certificate (PEM, the chain the
                     server sends) and its private key; "listening on https://..."
  --connection-delay wait that long before serving a new connection (a distant
                     server: each new connection costs a round trip or a handshake)
  --request-delay    wait that long before answering each request
  --quiet            no request log (nor failed handshakes) on standard error
  --no-closed-ranges answer closed ranges with the whole file (200), as a storage
                     service without them does

Control endpoint (development only), for scripted runs:
  GET /__control/busy?status=503&count=2&retry_after=2   arms the busy script
  GET /__control/drip?what=storage&seconds=5&after=65536 arms the drip (seconds=0 ends it)
  GET /__control/requests                                 the request log as JSON
  GET /__control/stats     {"requests": N, "connections": N, "storage_bytes": N}: requests
                           and connections served (control requests not counted) and
                           storage body bytes sent, since the start
  GET /__control/shutdown                                 stops the server
"""

import argparse
import base64
import hashlib
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import uuid
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LATEST_PATH = "/api/v1/software-updates/manifests/latest"
LAUNCHER_LATEST_PATH = "/api/v1/launcher-updates/manifests/latest"
# Folder of a channel's launcher release beside the game's channel folder.
LAUNCHER_FOLDER_PREFIX = "launcher-"
FILES_PREFIX = "/software-update/v1/builds/"
STORAGE_PREFIX = "/storage/"
CHUNK = 1 << 20


BUILD_ID = re.compile(r"^[A-Za-z0-9._-]{1,64}$")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


_payload_cache = {}


class Release:
    """One channel's published build, read from disk on each request."""

    def __init__(self, root, channel, envelope_path=None):
        self.root = root
        self.dir = os.path.join(root, channel)
        self.envelope_path = envelope_path or os.path.join(self.dir, "envelope.json")

    def exists(self):
        return os.path.isfile(self.envelope_path)

    def envelope_bytes(self):
        with open(self.envelope_path, "rb") as f:
            return f.read()

    def etag(self, envelope):
        return '"' + hashlib.sha256(envelope).hexdigest()[:32] + '"'

    def payload(self):
        # A 1,024-file payload is parsed once per published envelope, not once
        # per request: the key is the file's identity and modification time.
        st = os.stat(self.envelope_path)
        key = (self.envelope_path, st.st_mtime_ns, st.st_size, st.st_ino)
        cached = _payload_cache.get(self.envelope_path)
        if cached and cached[0] == key:
            return cached[1]
        envelope = json.loads(self.envelope_bytes())
        payload = json.loads(b64url_decode(envelope["payload_base64url"]))
        _payload_cache[self.envelope_path] = (key, payload)
        return payload

    def notes_path(self, build_id):
        if self.payload().get("build_id") != build_id:
            return None
        path = os.path.join(os.path.dirname(self.envelope_path), "notes.txt")
        return path if os.path.isfile(path) and not os.path.islink(path) else None

    def file_path(self, build_id, file_id, chunks=False):
        payload = self.payload()
        if payload.get("build_id") != build_id:
            return None
        for entry in payload.get("files", []):
            if entry.get("file_id") == file_id:
                path = os.path.join(self.dir, "chunks" if chunks else "files", *entry["relative_path"].split("/"))
                if not os.path.isfile(path):
                    # A folder written by publish-release.py holds objects, not release folders.
                    path = os.path.join(self.root, "storage", build_id, file_id + (".chunks" if chunks else ""))
                return path if os.path.isfile(path) else None
        return None


class State:
    def __init__(self, root, storage_origin):
        self.root = root
        self.storage_origin = storage_origin
        self.lock = threading.Lock()
        # Per endpoint ("game", "launcher"): (status, count, retry_after).
        self.busy = {}
        self.drip = {}
        self.log = []
        self.requests = 0
        self.connections = 0
        self.storage_bytes = 0

    def count(self, name, amount=1):
        with self.lock:
            setattr(self, name, getattr(self, name) + amount)

    def arm_drip(self, what, seconds, after):
        with self.lock:
            if seconds > 0:
                self.drip[what] = (seconds, after)
            else:
                self.drip.pop(what, None)

    def drip_for(self, what):
        with self.lock:
            return self.drip.get(what)

    def arm_busy(self, status, count, retry_after, endpoint="game"):
        with self.lock:
            self.busy[endpoint] = (status, count, retry_after)

    def take_busy(self, endpoint="game"):
        with self.lock:
            status, count, retry_after = self.busy.get(endpoint, (0, 0, None))
            if count <= 0:
                return None
            self.busy[endpoint] = (status, count - 1, retry_after)
            return status, retry_after

    def channels(self):
        try:
            return [d for d in os.listdir(self.root) if os.path.isdir(os.path.join(self.root, d))]
        except OSError:
            return []

    def find_in_releases(self, build_id, find):
        # The channels' builds, then the earlier builds publish-release.py
        # keeps for launchers that are still downloading them.
        releases = [Release(self.root, channel) for channel in self.channels()]
        if BUILD_ID.match(build_id):
            releases.append(Release(self.root, "", os.path.join(self.root, "builds", build_id, "envelope.json")))
        for release in releases:
            if release.exists():
                try:
                    path = find(release)
                except (OSError, ValueError, KeyError):
                    path = None
                if path:
                    return path
        return None

    def find_file(self, build_id, file_id, chunks=False):
        return self.find_in_releases(build_id, lambda release: release.file_path(build_id, file_id, chunks))

    def find_notes(self, build_id):
        return self.find_in_releases(build_id, lambda release: release.notes_path(build_id))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KaldoDevReleaseServer/1"

    def log_message(self, fmt, *args):
        if self.server.quiet:
            return
        sys.stderr.write("release-server: " + (fmt % args) + "\n")

    def setup(self):
        # The handshake runs here, on the connection's own thread, so that a
        # client that never finishes it cannot hold up the accept loop.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()
        # Small answers on a kept-alive connection must not wait for the
        # client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.counted_connection = False

    @property
    def state(self):
        return self.server.state

    def send_json(self, status, value, extra_headers=()):
        body = json.dumps(value, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        for name, v in extra_headers:
            self.send_header(name, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def write_body(self, body, what):
        drip = self.state.drip_for(what)
        if not drip:
            self.wfile.write(body)
            return
        seconds, after = drip
        self.wfile.write(body[:after])
        self.wfile.flush()
        for i in range(after, len(body)):
            time.sleep(seconds)
            self.wfile.write(body[i:i + 1])
            self.wfile.flush()

    def send_empty(self, status, extra_headers=()):
        self.send_response(status)
        for name, v in extra_headers:
            self.send_header(name, v)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        url = urlsplit(self.path)
        if not url.path.startswith("/__control/"):
            if not self.counted_connection:
                self.counted_connection = True
                self.state.count("connections")
                if self.server.connection_delay > 0:
                    time.sleep(self.server.connection_delay)
            self.state.count("requests")
            if self.server.request_delay > 0:
                time.sleep(self.server.request_delay)
        with self.state.lock:
            self.state.log.append({"path": self.path, "range": self.headers.get("Range"),
                                   "if_none_match": self.headers.get("If-None-Match"), "at": time.time()})
        try:
            if url.path == LATEST_PATH:
                self.latest(parse_qs(url.query))
            elif url.path == LAUNCHER_LATEST_PATH:
                self.latest(parse_qs(url.query), LAUNCHER_FOLDER_PREFIX)
            elif url.path.startswith(FILES_PREFIX):
                self.file_endpoint(url.path[len(FILES_PREFIX):])
            elif url.path.startswith(STORAGE_PREFIX):
                self.storage(url.path[len(STORAGE_PREFIX):])
            elif url.path.startswith("/__control/"):
                self.control(url.path[len("/__control/"):], parse_qs(url.query))
            else:
                self.send_empty(HTTPStatus.NOT_FOUND)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def latest(self, query, folder_prefix=""):
        request_id = str(uuid.uuid4())
        # The launcher's endpoint has busy and drip scripts of its own, so that
        # a script armed for the game's check meets the game's check.
        endpoint = "launcher" if folder_prefix else "game"
        busy = self.state.take_busy(endpoint)
        if busy:
            status, retry_after = busy
            headers = [("Retry-After", str(retry_after))] if retry_after is not None else []
            self.send_json(status, {"error": {"code": "SOFTWARE_UPDATE_TEMPORARILY_UNAVAILABLE"},
                                    "request_id": request_id}, headers)
            return
        platform = query.get("platform", [""])[0]
        channel = query.get("channel", [""])[0]
        release = Release(self.state.root, folder_prefix + channel) if channel in ("stable", "beta") else None
        if platform != "Windows" or release is None or not release.exists():
            self.send_json(HTTPStatus.NOT_FOUND, {"error": {"code": "SOFTWARE_UPDATE_RELEASE_NOT_FOUND",
                                                            "message": "no published release"},
                                                  "request_id": request_id})
            return
        envelope = release.envelope_bytes()
        etag = release.etag(envelope)
        if self.headers.get("If-None-Match") == etag:
            self.send_empty(HTTPStatus.NOT_MODIFIED, [("ETag", etag)])
            return
        body = (b'{"data":{"manifest":' + envelope.strip() + b'},"request_id":' +
                json.dumps(request_id).encode() + b"}")
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "application/json")
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.write_body(body, "launcher-manifest" if folder_prefix else "manifest")

    def file_endpoint(self, rest):
        parts = rest.split("/")
        if len(parts) == 2 and parts[1] == "notes":
            self.notes(parts[0])
            return
        chunks = len(parts) == 4 and parts[3] == "chunks"
        if (len(parts) != 3 and not chunks) or parts[1] != "files" or \
                not self.state.find_file(parts[0], parts[2], chunks):
            self.send_empty(HTTPStatus.NOT_FOUND)
            return
        origin = self.state.storage_origin or "%s://%s:%d" % ((self.server.scheme,) + self.server.server_address[:2])
        self.send_empty(HTTPStatus.FOUND, [("Location", "%s%s%s/%s%s" % (origin, STORAGE_PREFIX, parts[0], parts[2],
                                                                         ".chunks" if chunks else ""))])

    def requested_range(self, size):
        """(first, end) of the body to send and whether it is a 206; None for a 416."""
        spec = self.headers.get("Range") or ""
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", spec)
        if not match or (match.group(2) and getattr(self.server, "no_closed_ranges", False)):
            return 0, size, False
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) else size - 1
        if last < first:
            return 0, size, False
        if first >= size:
            return None
        return first, min(last, size - 1) + 1, True

    def notes(self, build_id):
        path = self.state.find_notes(build_id)
        if not path:
            self.send_empty(HTTPStatus.NOT_FOUND)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def storage(self, rest):
        parts = rest.split("/")
        chunks = len(parts) == 2 and parts[1].endswith(".chunks")
        file_id = parts[1][:-len(".chunks")] if chunks else parts[-1]
        path = self.state.find_file(parts[0], file_id, chunks) if len(parts) == 2 else None
        if not path:
            self.send_empty(HTTPStatus.NOT_FOUND)
            return
        size = os.path.getsize(path)
        status = HTTPStatus.OK
        headers = [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes")]
        span = self.requested_range(size)
        if span is None:
            self.send_empty(HTTPStatus.REQUESTED_RANGE_NOT_SATISFIABLE, [("Content-Range", "bytes */%d" % size)])
            return
        start, end, partial = span
        if partial:
            status = HTTPStatus.PARTIAL_CONTENT
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size)))
        self.send_response(status)
        for name, v in headers:
            self.send_header(name, v)
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        self.wfile.flush()
        with open(path, "rb") as f:
            if self.state.drip_for("storage"):
                f.seek(start)
                self.write_body(f.read(end - start), "storage")
                return
            rate = getattr(self.server, "rate", 0)
            if rate <= 0:
                sent = self.connection.sendfile(f, start, end - start)
                self.state.count("storage_bytes", sent)
                return
            f.seek(start)
            began = time.monotonic()
            sent = 0
            while sent < end - start:
                piece = f.read(min(16384, end - start - sent))
                if not piece:
                    break
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                self.state.count("storage_bytes", len(piece))
                ahead = sent / rate - (time.monotonic() - began)
                if ahead > 0:
                    time.sleep(ahead)

    def control(self, name, query):
        if name == "busy":
            status = int(query.get("status", ["503"])[0])
            count = int(query.get("count", ["1"])[0])
            retry_after = query.get("retry_after", [None])[0]
            self.state.arm_busy(status, count, retry_after, query.get("endpoint", ["game"])[0])
            self.send_json(HTTPStatus.OK, {"busy": {"status": status, "count": count, "retry_after": retry_after}})
        elif name == "drip":
            what = query.get("what", ["storage"])[0]
            seconds = float(query.get("seconds", ["0"])[0])
            after = int(query.get("after", ["0"])[0])
            self.state.arm_drip(what, seconds, after)
            self.send_json(HTTPStatus.OK, {"drip": {"what": what, "seconds": seconds, "after": after}})
        elif name == "shutdown":
            self.send_json(HTTPStatus.OK, {"shutdown": True})
            threading.Thread(target=self.server.shutdown, daemon=True).start()
        elif name == "stats":
            with self.state.lock:
                stats = {"requests": self.state.requests, "connections": self.state.connections,
                         "storage_bytes": self.state.storage_bytes}
            self.send_json(HTTPStatus.OK, stats)
        elif name == "requests":
            with self.state.lock:
                log = list(self.state.log)
            self.send_json(HTTPStatus.OK, {"requests": log})
        else:
            self.send_empty(HTTPStatus.NOT_FOUND)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Refused handshakes are what the certificate tests provoke.
        if not self.quiet:
            sys.stderr.write("release-server: connection from %s ended: %s\n"
                             % (client_address[0], sys.exc_info()[1]))


def watch_stop_file(server, path):
    while not os.path.exists(path):
        time.sleep(0.1)
    server.shutdown()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Kaldo development release server")
    parser.add_argument("release_dir")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--port-file")
    parser.add_argument("--storage-origin", default="")
    parser.add_argument("--busy", default="", help="STATUS:COUNT[:RETRY_AFTER]")
    parser.add_argument("--exit-after", type=float, default=0)
    parser.add_argument("--stop-file")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--drip", default="", help="WHAT:SECONDS[:AFTER]")
    parser.add_argument("--connection-delay", type=float, default=0)
    parser.add_argument("--request-delay", type=float, default=0)
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--no-closed-ranges", action="store_true")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    server = Server((args.host, args.port), Handler)
    scheme = "http"
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        scheme = "https"
    server.scheme = scheme
    server.quiet = args.quiet
    server.rate = args.rate
    server.no_closed_ranges = args.no_closed_ranges
    server.connection_delay = args.connection_delay
    server.request_delay = args.request_delay
    server.state = State(os.path.abspath(args.release_dir), args.storage_origin.rstrip("/"))
    if args.busy:
        fields = args.busy.split(":")
        server.state.arm_busy(int(fields[0]), int(fields[1]), fields[2] if len(fields) > 2 else None)
    if args.drip:
        fields = args.drip.split(":")
        server.state.arm_drip(fields[0], float(fields[1]), int(fields[2]) if len(fields) > 2 else 0)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    print("listening on %s://%s:%d" % (scheme, args.host, port), flush=True)
    if args.exit_after > 0:
        timer = threading.Timer(args.exit_after, server.shutdown)
        timer.daemon = True
        timer.start()
    if args.stop_file:
        threading.Thread(target=watch_stop_file, args=(server, args.stop_file), daemon=True).start()
    try:
        # A short poll, so that a stop (file, timer, control endpoint) ends the server quickly.
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if args.port_file:
            try:
                os.remove(args.port_file)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
