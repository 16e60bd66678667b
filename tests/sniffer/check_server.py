#!/usr/bin/env python3
"""Scripted HTTP server for the candidate check tests.

usage: check_server.py <addr> <port-file> <log-file>
Paths:  /type?ct=<type>&len=<n>&pad=<bytes>  answers with that Content-Type,
        Content-Length and a filler header of <pad> bytes
        /redirect?to=<url>                  302 to <url>
        /silent                             never answers; ends when the client goes
        /slow?ms=<n>                        answers after n ms
Each request is logged as one JSON line; "active" is the number of requests
received and not yet answered at that moment. A request stops counting before
the first byte of its answer is sent: the client may start its next request
as soon as the answer is in, and the handler's thread may not have run again
by then.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

lock = threading.Lock()
active = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answered(self):
        global active
        with lock:
            if self.counted:
                active -= 1
                self.counted = False

    def do_GET(self):
        global active
        with lock:
            active += 1
            self.counted = True
            entry = {"method": self.command, "path": self.path, "active": active,
                     "headers": [[k, v] for k, v in self.headers.items()]}
            with open(sys.argv[3], "a") as f:
                f.write(json.dumps(entry) + "\n")
        try:
            url = urlparse(self.path)
            q = {k: v[0] for k, v in parse_qs(url.query).items()}
            if url.path == "/silent":
                try:
                    while self.connection.recv(4096):
                        pass
                except OSError:
                    pass
                return
            if url.path == "/slow":
                time.sleep(int(q.get("ms", "500")) / 1000.0)
            self.answered()
            if url.path == "/redirect":
                self.send_response(302)
                self.send_header("Location", q["to"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", q.get("ct", "text/html"))
            self.send_header("Content-Length", q.get("len", "4"))
            if "pad" in q:
                self.send_header("X-Pad", "p" * int(q["pad"]))
            self.end_headers()
            self.wfile.write(b"body")
        finally:
            self.answered()


server = ThreadingHTTPServer((sys.argv[1], 0), Handler)
server.daemon_threads = True
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
