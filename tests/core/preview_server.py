#!/usr/bin/env python3
# Serves a folder on loopback, logs each request line with its marker
# header, and answers /redir with a redirect to a local file.
# Usage: preview_server.py <root> <log> <portfile> [bind-address]
import http.server
import os
import sys

root, log, portfile = sys.argv[1], sys.argv[2], sys.argv[3]
addr = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def note(self):
        with open(log, "a") as f:
            f.write("%s own=[%s] ua=[%s] ref=[%s]\n" % (
                self.requestline, self.headers.get("X-Quarrow-Own", "-"),
                self.headers.get("User-Agent", "-"), self.headers.get("Referer", "-")))

    def do_GET(self):
        self.note()
        if self.path.startswith("/redir"):
            self.send_response(302)
            self.send_header("Location", "file:///etc/hostname")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *a):
        pass


http.server.ThreadingHTTPServer.allow_reuse_address = True
srv = http.server.ThreadingHTTPServer((addr, 0), Handler)
with open(portfile + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(portfile + ".tmp", portfile)
srv.serve_forever()
