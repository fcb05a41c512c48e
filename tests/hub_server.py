"""A stand-in for the model hub on 127.0.0.1, answering as the hub does, for
kavmask's fetch tests (through HF_ENDPOINT):

  GET and HEAD /ORG/NAME/resolve/REVISION/PATH
    200 with ETag (the sha256 of a large file, the git sha1 of a small
    one), X-Repo-Commit and Content-Length; large files (over 1 KB) are
    sent through a redirect to /blobs/ORG/SHA256 on the same server, with
    X-Linked-Etag and X-Linked-Size, as the hub sends them to its CDN.
    Range requests are answered with 206.
  404 with X-Error-Code RepoNotFound, RevisionNotFound or EntryNotFound.

  hub_server.py ROOT PORT_FILE

ROOT/ORG/NAME/ holds the files of each model (its main branch). Models
under ROOT whose ORG is one of these act up:
  private/  401 (token needed): served only with "Authorization: Bearer secret"
  gated/    403
  cut/      the first GET of each large file ends the connection half-way
  tampered/ large files' bodies differ from their ETag in one byte
  slow/     large files' bodies come slowly (512 bytes a 50 ms)
The server writes its port to PORT_FILE once it listens, and logs every
request's method, path, Authorization and Range headers to
ROOT/requests.log.
"""
import hashlib
import http.server
import os
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]
COMMIT = "0123456789abcdef0123456789abcdef01234567"
LARGE = 1024
cut_once = set()
lock = threading.Lock()


def git_sha1(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class Hub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log_request_line(self):
        with lock, open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(f"{self.command} {self.path} {self.headers.get('Authorization', '-')} "
                      f"range={self.headers.get('Range', '-')}\n")

    def do_HEAD(self):
        self.answer(body=False)

    def do_GET(self):
        self.answer(body=True)

    def reply(self, status, headers=(), data=b"", body=False):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name == "Content-Length" for name, _ in headers):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body and data:
            self.wfile.write(data)

    def answer(self, body):
        self.log_request_line()
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if path.startswith("/blobs/"):
            return self.blob(path[len("/blobs/"):], body)
        parts = path.lstrip("/").split("/", 4)
        if len(parts) < 5 or parts[2] != "resolve":
            return self.reply(404, [("X-Error-Code", "RepoNotFound")], body=body)
        org, name, _, revision, file = parts
        folder = os.path.join(ROOT, org, name)
        if org == "private" and self.headers.get("Authorization") != "Bearer secret":
            return self.reply(401, [("X-Error-Code", "GatedRepo")], body=body)
        if org == "gated":
            return self.reply(403, [("X-Error-Code", "GatedRepo")], body=body)
        if not os.path.isdir(folder):
            return self.reply(404, [("X-Error-Code", "RepoNotFound")], body=body)
        if revision not in ("main", COMMIT):
            return self.reply(404, [("X-Error-Code", "RevisionNotFound")], body=body)
        target = os.path.join(folder, file)
        if not os.path.isfile(target):
            return self.reply(404, [("X-Error-Code", "EntryNotFound"), ("X-Repo-Commit", COMMIT)], body=body)
        data = open(target, "rb").read()
        if len(data) > LARGE:
            sha = hashlib.sha256(data).hexdigest()
            return self.reply(302, [("Location", f"http://127.0.0.1:{self.server.server_port}/blobs/{org}/{sha}"),
                                    ("X-Linked-Etag", f'"{sha}"'), ("X-Linked-Size", str(len(data))),
                                    ("X-Repo-Commit", COMMIT), ("ETag", f'"{git_sha1(data)}"')], body=body)
        self.reply(200, [("ETag", f'"{git_sha1(data)}"'), ("X-Repo-Commit", COMMIT)], data, body)

    def blob(self, where, body):
        org, sha = where.split("/", 1)
        found = None
        for folder, _, files in os.walk(os.path.join(ROOT, org)):
            for f in files:
                data = open(os.path.join(folder, f), "rb").read()
                if len(data) > LARGE and hashlib.sha256(data).hexdigest() == sha:
                    found = data
        if found is None:
            return self.reply(404, body=body)
        if org == "tampered":
            found = found[:100] + bytes([found[100] ^ 1]) + found[101:]
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes="):
            start = int(ranged[len("bytes="):].split("-")[0])
            if start >= len(found):
                return self.reply(416, body=body)
            headers = [("Content-Range", f"bytes {start}-{len(found) - 1}/{len(found)}"),
                       ("Content-Length", str(len(found) - start))]
            status = 206
        else:
            headers = [("Content-Length", str(len(found)))]
            status = 200
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if not body:
            return
        rest = found[start:]
        with lock:
            first = org == "cut" and sha not in cut_once
            cut_once.add(sha)
        if first:
            self.wfile.write(rest[:len(rest) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        step = 512 if org == "slow" else 65536
        for at in range(0, len(rest), step):
            self.wfile.write(rest[at:at + step])
            if org == "slow":
                self.wfile.flush()
                time.sleep(0.05)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client gone in the middle of a body is what the tests do


server = Server(("127.0.0.1", 0), Hub)
with open(sys.argv[2] + ".part", "w") as f:
    f.write(str(server.server_port))
os.rename(sys.argv[2] + ".part", sys.argv[2])
server.serve_forever()
