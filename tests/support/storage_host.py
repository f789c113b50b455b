#!/usr/bin/env python3
"""nginx from Debian as the storage host behind the release server's file
endpoint, over https, for the https end-to-end cycle and the demo.

  storage_host.py publish RELEASE_DIR DOCROOT
      lays out every build of RELEASE_DIR (<channel>/envelope.json and
      <channel>/files/, as release_server.py serves them) as the objects
      DOCROOT/storage/<build_id>/<file_id> (and <file_id>.chunks, a file's chunk
      index) that the file endpoint's 302 names with --storage-origin https://HOST:PORT
  storage_host.py start WORK_DIR DOCROOT --cert CERT.pem --key KEY.pem [--rate BYTES_PER_SECOND]
                        [--address 127.0.0.1]
      writes WORK_DIR/nginx.conf, starts nginx on a free port of that loopback address and
      prints the port once it accepts connections; nginx's own range (open
      and closed), Content-Range, 416 and keep-alive handling answer the launcher.
      WORK_DIR/access.log lines start with "$connection $connection_requests".
  storage_host.py stop WORK_DIR
  storage_host.py name
      "NAME ADDRESS" for the storage host: this machine's host name and the
      loopback address it resolves to, or "localhost 127.0.0.1" when it
      resolves elsewhere (Wine matches no IP address in a certificate, so the
      storage host must be reached by a DNS name)
  storage_host.py connections WORK_DIR [FROM_LINE]
      how the requests logged from that line on (0 = the first) share
      connections, one line
  storage_host.py ranges WORK_DIR
      the "Range" values of the logged 206 answers, one per line

A missing nginx exits with 3 and says so.
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

NGINX = "/usr/sbin/nginx"

# One field per item, so that the readers below need no quoting rules.
LOG_FORMAT = "$connection $connection_requests $status $request_method $uri $http_range $body_bytes_sent"


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def publish(release_dir, docroot):
    count = 0
    for channel in sorted(os.listdir(release_dir)):
        envelope_path = os.path.join(release_dir, channel, "envelope.json")
        if not os.path.isfile(envelope_path):
            continue
        with open(envelope_path, "rb") as f:
            payload = json.loads(b64url_decode(json.load(f)["payload_base64url"]))
        build_dir = os.path.join(docroot, "storage", payload["build_id"])
        os.makedirs(build_dir, exist_ok=True)
        for entry in payload["files"]:
            source = os.path.join(release_dir, channel, "files", *entry["relative_path"].split("/"))
            target = os.path.join(build_dir, entry["file_id"])
            index = os.path.join(release_dir, channel, "chunks", *entry["relative_path"].split("/"))
            for source, target in ((source, target), (index, target + ".chunks")):
                if not os.path.isfile(source):
                    continue
                if os.path.exists(target):
                    os.remove(target)
                try:
                    os.link(source, target)
                except OSError:
                    shutil.copyfile(source, target)
                count += 1
    print("published %d objects" % count)
    return 0


def free_port(address):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def config_text(work, docroot, cert, key, address, port, rate):
    temp = os.path.join(work, "temp")
    rate_line = "limit_rate %d;" % rate if rate > 0 else ""
    # As root the master switches its worker to "user"; the test's folders
    # are private to the user that runs it.
    user_line = "user root;" if os.geteuid() == 0 else ""
    return """# Written by tests/support/storage_host.py for one run.
daemon off;
worker_processes 1;
{user_line}
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format storage '{log_format}';
  access_log {work}/access.log storage;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 60s;
  keepalive_requests 10000;
  server {{
    listen {address}:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {docroot};
    location /storage/ {{ {rate_line} }}
    location / {{ return 404; }}
  }}
}}
""".format(user_line=user_line, work=work, log_format=LOG_FORMAT, temp=temp, address=address, port=port,
           cert=cert, key=key, docroot=docroot, rate_line=rate_line)


def accepts(address, port):
    try:
        with socket.create_connection((address, port), timeout=0.5):
            return True
    except OSError:
        return False


def start(work, docroot, cert, key, rate, address):
    if not os.access(NGINX, os.X_OK):
        print("nginx is not installed (%s; Debian package nginx-light)" % NGINX, file=sys.stderr)
        return 3
    work, docroot = os.path.abspath(work), os.path.abspath(docroot)
    cert, key = os.path.abspath(cert), os.path.abspath(key)
    os.makedirs(os.path.join(work, "temp"), exist_ok=True)
    conf = os.path.join(work, "nginx.conf")
    # A port taken between the probe and nginx's bind: try another.
    for _ in range(5):
        port = free_port(address)
        with open(conf, "w") as f:
            f.write(config_text(work, docroot, cert, key, address, port, rate))
        with open(os.path.join(work, "nginx.out"), "ab") as out:
            # -e: the log nginx opens before it reads the configuration.
            process = subprocess.Popen([NGINX, "-p", work, "-c", conf, "-e", os.path.join(work, "error.log")],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None and not accepts(address, port):
            time.sleep(0.05)
        if process.poll() is None and accepts(address, port):
            with open(os.path.join(work, "master.pid"), "w") as f:
                f.write(str(process.pid))
            with open(os.path.join(work, "port"), "w") as f:
                f.write(str(port))
            print(port)
            return 0
        if process.poll() is None:
            process.kill()
            process.wait()
    sys.stderr.write("nginx did not start; its error log:\n")
    with open(os.path.join(work, "error.log"), errors="replace") as f:
        sys.stderr.write(f.read()[-2000:])
    return 1


def stop(work):
    try:
        with open(os.path.join(work, "master.pid")) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
    os.remove(os.path.join(work, "master.pid"))
    return 0


def storage_name():
    name = socket.gethostname()
    try:
        address = socket.gethostbyname(name)
    except OSError:
        address = ""
    if name and name != "localhost" and address.startswith("127."):
        print(name, address)
    else:
        print("localhost 127.0.0.1")
    return 0


def log_lines(work):
    try:
        with open(os.path.join(work, "access.log")) as f:
            return [line.split() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def connections(work, from_line=0):
    per_connection = {}
    for fields in log_lines(work)[from_line:]:
        per_connection[fields[0]] = per_connection.get(fields[0], 0) + 1
    requests = sum(per_connection.values())
    print("%d requests on %d connections (%s)" % (requests, len(per_connection),
                                                  ", ".join(str(n) for n in per_connection.values())))
    return 0


def ranges(work):
    for fields in log_lines(work):
        if fields[2] == "206":
            print(fields[5])
    return 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "publish":
        return publish(argv[1], argv[2])
    if len(argv) >= 3 and argv[0] == "start":
        options = dict(zip(argv[3::2], argv[4::2]))
        if "--cert" not in options or "--key" not in options:
            print(__doc__, file=sys.stderr)
            return 2
        return start(argv[1], argv[2], options["--cert"], options["--key"], int(options.get("--rate", "0")),
                     options.get("--address", "127.0.0.1"))
    if argv == ["name"]:
        return storage_name()
    if len(argv) in (2, 3) and argv[0] == "connections":
        return connections(argv[1], int(argv[2]) if len(argv) == 3 else 0)
    if len(argv) == 2 and argv[0] in ("stop", "ranges"):
        return {"stop": stop, "ranges": ranges}[argv[0]](argv[1])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
