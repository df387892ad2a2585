#!/usr/bin/env python3
"""A tiny stand-in for the CMS: a page, and the content-server export of each
workspace, which changes whenever it is asked for with ?touch=1 so that a
refresh has something new to notify about. It also takes webhook calls on
/webhook and prints them, so the demo shows notifications arriving."""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

generation = {"value": 1}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _send(self, status, body, content_type):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        if url.path == "/contentserver/export":
            workspace = query.get("workspace", ["live"])[0]
            document = {"workspace": workspace, "generation": generation["value"],
                        "nodes": [{"id": "home", "title": "Welcome"}]}
            self._send(200, json.dumps(document), "application/json")
        elif url.path == "/publish":
            generation["value"] += 1
            self._send(200, "published generation %d\n" % generation["value"], "text/plain")
        else:
            self._send(200, "<html><body><h1>Demo CMS</h1><p>You asked for %s</p></body></html>\n"
                       % self.path, "text/html; charset=utf-8")

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode(errors="replace")
        if urlparse(self.path).path == "/webhook":
            print("demo-cms: webhook received: key=%r body=%s" % (self.headers.get("Key"), body),
                  file=sys.stderr, flush=True)
        self._send(200, "ok\n", "text/plain")

    def log_message(self, fmt, *args):
        print("demo-cms: " + fmt % args, file=sys.stderr, flush=True)


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8081
    ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
