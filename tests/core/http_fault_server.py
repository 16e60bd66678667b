#!/usr/bin/env python3
"""A small HTTP server with switchable faults for the download engine tests.

Usage: http_fault_server.py LOGFILE
Prints the port it listens on (127.0.0.1, chosen by the system), then serves
until killed. Every request is appended to LOGFILE as one JSON line.

Paths (n = size in bytes; the content of byte i is (i * 31 + 7) % 251, and of
a later version v of the file (i * 31 + 7 + v) % 251):
  /plain/n              200 with the whole content; Range is ignored
  /range/n              206 for "Range: bytes=N-", else 200
  /nocl/n               200 without Content-Length, closed after the body
  /404                  404 with a 50 KB page
  /short/n/k            Content-Length n, closes k bytes short (every time)
  /shortonce/n/k        like /short the first time, then like /range
  /stall/n/k            Content-Length n, sends k bytes, then nothing
  /noanswer             reads the request and never answers
  /big/n/k              Content-Length n, sends k bytes, closes
  /redirect?to=URL      302 to URL
  /hostile/KIND/n/k     a wrong answer the first time, then like /range:
      tworanges   206 with two Content-Range lines, the last one from k
      badlength   206 from k whose Content-Length is 1000 more than its range
      twolengths  200 with Content-Length n and n-1000, n-1000 bytes
      listlength  200 with "Content-Length: n-1000, n", n-1000 bytes
      empty       200 with Content-Length 0
      overlong    206 from k without Content-Length, 50000 bytes past the end
      partialwhole  206 "bytes 0-99/*" with 100 bytes, whatever was asked
      startotal   206 from k whose complete length is "*", with the bytes of
                  version 1
  /changed/KIND/n/k     the file changes after its first answer, which is a 200
                        of version 0 with Content-Length n that closes after k
                        bytes; later answers are like /range, of version 1:
      weak          ETag W/"v0", then W/"v1"; If-Range is not looked at
      weaksamedate  ETag W/"v0", then W/"v1", one Last-Modified for both; a
                    range only for the If-Range of that date
      droppedtag    ETag "v0" and a Last-Modified, then no ETag and another
                    date; If-Range is not looked at
  /bare416/n            416 without Content-Range to every Range, else 200
  /gate416/n?flag=PATH  the first time: 416 "bytes */n" once PATH exists (waits
                        60 s at most); then like /range
  /gate/n?flag=PATH     the first time: 200, half the content, then the rest
                        once PATH exists (waits 60 s at most); then like /range
  /waitrange/n?flag=PATH  the first time: like /range once PATH exists (waits
                        60 s at most); then like /range
  /capped/n/c           like /range, but every answer ends after c bytes:
                        a 200 that closes early, then 206 pieces of c bytes
  /unitcase/n           like /range, its Content-Range unit written "Bytes"
  /lying/KIND/n/k       ETag "s" and a date on every answer; the first is a 200
                        of Content-Length n that closes after k bytes (but for
                        "first"), the second a wrong answer, later ones like
                        /range:
      range200    a 200 with "bytes k-(n-1)/n" and the n-k bytes from k
      short200    a 200 of the n-k bytes from k, no Content-Range
      short200date  the same, with the date and no ETag on every answer
      first       the first answer: 200 with "bytes 0-(k-1)/n" and k bytes
      gzip206     a chunked HTTP/1.1 206 from k, gzip-coded
  /gzip/n               every answer a whole 200, gzip-coded
"""
import gzip
import os
import http.server
import json
import re
import socketserver
import sys
import threading
import time

LOG = sys.argv[1]
lock = threading.Lock()
seen = {}


def content(start, end, version=0):
    return bytes(((i * 31 + 7 + version) % 251) for i in range(start, end))


DATE0 = "Mon, 07 Dec 2026 10:00:00 GMT"
DATE1 = "Mon, 07 Dec 2026 11:00:00 GMT"
# What the first and the later answers of /changed/KIND carry, and the
# If-Range date a range needs (None: If-Range is not looked at).
CHANGED = {
    "weak": ([("ETag", 'W/"v0"')], [("ETag", 'W/"v1"')], None),
    "weaksamedate": ([("ETag", 'W/"v0"'), ("Last-Modified", DATE0)],
                     [("ETag", 'W/"v1"'), ("Last-Modified", DATE0)], DATE0),
    "droppedtag": ([("ETag", '"v0"'), ("Last-Modified", DATE0)], [("Last-Modified", DATE1)], None),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def log_request_line(self):
        entry = {"path": self.path}
        for name in ("Range", "If-Range", "X-Quarrow-Own", "Referer", "User-Agent", "Accept-Encoding"):
            entry[name] = self.headers.get(name)
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send_body(self, code, body, length=None, extra=()):
        head = [] if length is None else [("Content-Length", str(length))]
        self.send_raw(code, head + list(extra), body)

    def first_time(self):
        return self.times_seen() == 0

    def times_seen(self):
        with lock:
            count = seen.get(self.path, 0)
            seen[self.path] = count + 1
        return count

    def send_raw(self, code, headers, body):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            pass

    def hostile(self, kind, n, k):
        cr = "bytes %d-%d/%d" % (k, n - 1, n)
        if kind == "tworanges":
            self.send_raw(206, [("Content-Range", "bytes 0-%d/%d" % (n - k - 1, n)), ("Content-Range", cr),
                                ("Content-Length", str(n - k))], content(0, n - k))
        elif kind == "badlength":
            self.send_raw(206, [("Content-Range", cr), ("Content-Length", str(n - k + 1000))], content(k - 1000, n))
        elif kind == "twolengths":
            self.send_raw(200, [("Content-Length", str(n)), ("Content-Length", str(n - 1000))], content(0, n - 1000))
        elif kind == "listlength":
            self.send_raw(200, [("Content-Length", "%d, %d" % (n - 1000, n))], content(0, n - 1000))
        elif kind == "empty":
            self.send_raw(200, [("Content-Length", "0")], b"")
        elif kind == "overlong":
            self.send_raw(206, [("Content-Range", cr)], content(k, n) + b"x" * 50000)
        elif kind == "partialwhole":
            self.send_raw(206, [("Content-Range", "bytes 0-99/*"), ("Content-Length", "100")], content(0, 100))
        elif kind == "startotal":
            self.send_raw(206, [("Content-Range", "bytes %d-%d/*" % (k, n - 1)), ("Content-Length", str(n - k))],
                          content(k, n, 1))
        else:
            self.send_body(400, b"", 0)

    def wait_for(self, flag):
        for _ in range(6000):
            if os.path.exists(flag):
                break
            time.sleep(0.01)

    def gate(self, n, flag):
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        try:
            self.wfile.write(content(0, n // 2))
            self.wfile.flush()
            self.wait_for(flag)
            self.wfile.write(content(n // 2, n))
            self.wfile.flush()
        except OSError:
            pass

    def serve_range(self, n, version=0, extra=(), if_range=None, cap=None, unit="bytes"):
        m = re.match(r"bytes=(\d+)-$", self.headers.get("Range") or "")
        if m and if_range is not None and self.headers.get("If-Range") != if_range:
            m = None
        if m:
            start = int(m.group(1))
            if start >= n:
                self.send_body(416, b"", 0, [("Content-Range", "%s */%d" % (unit, n))] + list(extra))
                return
            end = n if cap is None else min(n, start + cap)
            self.send_body(206, content(start, end, version), end - start,
                           [("Content-Range", "%s %d-%d/%d" % (unit, start, end - 1, n))] + list(extra))
        else:
            self.send_body(200, content(0, n if cap is None else min(n, cap), version), n, extra)

    def send_http11(self, code, headers, body):
        head = "HTTP/1.1 %d X\r\n" % code + "".join("%s: %s\r\n" % h for h in headers) + "Connection: close\r\n\r\n"
        try:
            self.wfile.write(head.encode() + body)
            self.wfile.flush()
        except OSError:
            pass

    def lying(self, kind, n, k):
        tags = [("Last-Modified", DATE0)] + ([] if kind == "short200date" else [("ETag", '"s"')])
        count = self.times_seen()
        if kind == "first":
            count += 1
        if count == 0:
            self.send_body(200, content(0, k), n, tags)
        elif count > 1:
            self.serve_range(n, extra=tags)
        elif kind == "range200" or kind == "first":
            start = 0 if kind == "first" else k
            end = k if kind == "first" else n
            self.send_body(200, content(start, end), end - start,
                           tags + [("Content-Range", "bytes %d-%d/%d" % (start, end - 1, n))])
        elif kind in ("short200", "short200date"):
            self.send_body(200, content(k, n), n - k, tags)
        elif kind == "gzip206":
            packed = gzip.compress(content(k, n))
            chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(packed), packed)
            self.send_http11(206, tags + [("Content-Range", "bytes %d-%d/%d" % (k, n - 1, n)),
                                          ("Content-Encoding", "gzip"), ("Transfer-Encoding", "chunked")], chunked)
        else:
            self.send_body(400, b"", 0)

    def do_GET(self):
        self.log_request_line()
        parts = self.path.split("?")[0].strip("/").split("/")
        kind = parts[0]
        nums = [int(p) for p in parts[1:] if p.isdigit()]
        if kind == "plain":
            self.send_body(200, content(0, nums[0]), nums[0])
        elif kind == "range":
            self.serve_range(nums[0])
        elif kind == "nocl":
            self.send_body(200, content(0, nums[0]))
        elif kind == "404":
            self.send_body(404, b"x" * 50000, 50000)
        elif kind == "short":
            self.send_body(200, content(0, nums[0] - nums[1]), nums[0])
        elif kind == "shortonce":
            if self.first_time():
                self.send_body(200, content(0, nums[0] - nums[1]), nums[0])
            else:
                self.serve_range(nums[0])
        elif kind in ("stall", "big"):
            self.send_response(200)
            self.send_header("Content-Length", str(nums[0]))
            self.end_headers()
            sent = 0
            while sent < nums[1]:
                chunk = content(0, min(65536, nums[1] - sent))
                self.wfile.write(chunk)
                sent += len(chunk)
            self.wfile.flush()
            if kind == "stall":
                time.sleep(3600)
        elif kind == "noanswer":
            time.sleep(3600)
        elif kind == "hostile":
            if self.first_time():
                self.hostile(parts[1], nums[0], nums[1])
            else:
                self.serve_range(nums[0])
        elif kind == "waitrange":
            if self.first_time():
                self.wait_for(self.path.split("flag=", 1)[1])
            self.serve_range(nums[0])
        elif kind == "capped":
            self.serve_range(nums[0], cap=nums[1])
        elif kind == "unitcase":
            self.serve_range(nums[0], unit="Bytes")
        elif kind == "lying":
            self.lying(parts[1], nums[0], nums[1])
        elif kind == "gzip":
            packed = gzip.compress(content(0, nums[0]))
            self.send_body(200, packed, len(packed), [("Content-Encoding", "gzip")])
        elif kind == "gate":
            if self.first_time():
                self.gate(nums[0], self.path.split("flag=", 1)[1])
            else:
                self.serve_range(nums[0])
        elif kind == "changed":
            first, later, if_range = CHANGED[parts[1]]
            if self.first_time():
                self.send_body(200, content(0, nums[1]), nums[0], first)
            else:
                self.serve_range(nums[0], 1, later, if_range)
        elif kind == "bare416":
            if self.headers.get("Range"):
                self.send_body(416, b"", 0)
            else:
                self.serve_range(nums[0])
        elif kind == "gate416":
            if self.first_time():
                self.wait_for(self.path.split("flag=", 1)[1])
                self.send_body(416, b"", 0, [("Content-Range", "bytes */%d" % nums[0])])
            else:
                self.serve_range(nums[0])
        elif kind == "redirect":
            target = self.path.split("to=", 1)[1]
            self.send_body(302, b"", 0, [("Location", target)])
        else:
            self.send_body(400, b"", 0)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
