#!/usr/bin/env python3
"""A loopback HTTP(S) server for the client's tests.

usage: http_test_server.py ROOT PORT_FILE [CERT KEY [PORT]]

Serves the files of ROOT under /file/NAME and, as the update server has them, /windows/NAME, and a few
fixed behaviours:
  /status/N        answers status N with a short body
  /endless         a body without length that never ends
  /stall           a few bytes of a long body, then nothing
  /huge            announces a Content-Length of 1 GiB, sends a few bytes
  /trickle         100000 bytes at 4000 bytes a second (25 seconds)
  /redirect?to=URL[&status=N] answers 302 (or N) with Location URL
  /headers         the request's headers as "Name: value" lines
  POST /echo       the request body back
  POST /post/N     keeps the request in ROOT ("posted-request", "posted-body"), answers status N
  POST /redirect?to=URL, POST /stall  as their GET forms (the stall sends nothing at all)
Listens on PORT (default: one the system chooses) and writes it to PORT_FILE once it listens.
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        try:
            if path.startswith("/file/") or path.startswith("/windows/"):
                name = os.path.basename(path)
                try:
                    with open(os.path.join(self.root, name), "rb") as f:
                        body = f.read()
                except OSError:
                    self.answer(404, b"missing")
                    return
                self.answer(200, body)
            elif path.startswith("/status/"):
                status = int(path[len("/status/"):])
                self.answer(status, b"" if status in (204, 304) else b"status body")
            elif path == "/endless":
                self.send_response(200)
                self.end_headers()
                chunk = b"x" * 65536
                while True:
                    self.wfile.write(chunk)
            elif path == "/stall":
                self.send_response(200)
                self.send_header("Content-Length", "100000")
                self.end_headers()
                self.wfile.write(b"y" * 100)
                self.wfile.flush()
                time.sleep(120)
            elif path == "/trickle":
                self.send_response(200)
                self.send_header("Content-Length", str(400 * 250))
                self.end_headers()
                for _ in range(250):
                    self.wfile.write(b"t" * 400)
                    self.wfile.flush()
                    time.sleep(0.1)
            elif path == "/huge":
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 30))
                self.end_headers()
                self.wfile.write(b"z" * 100)
                self.wfile.flush()
                time.sleep(5)
            elif path == "/redirect":
                to = urllib.parse.parse_qs(url.query)["to"][0]
                self.answer(302, b"", [("Location", to)])
            elif path == "/headers":
                lines = "".join(f"{k}: {v}\n" for k, v in self.headers.items())
                self.answer(200, lines.encode())
            else:
                self.answer(404, b"unknown")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path == "/echo":
            self.answer(200, body, [("Content-Type", self.headers.get("Content-Type", ""))])
        elif path.startswith("/post/"):
            # Keeps the request (path, headers, body) in ROOT, then answers the status.
            with open(os.path.join(self.root, "posted-body"), "wb") as f:
                f.write(body)
            with open(os.path.join(self.root, "posted-request"), "w") as f:
                f.write(f"{self.command} {self.path}\n")
                f.write("".join(f"{k}: {v}\n" for k, v in self.headers.items()))
            status = int(path[len("/post/"):])
            self.answer(status, b"" if status == 204 else b"status body")
        elif path == "/redirect":
            query = urllib.parse.parse_qs(url.query)
            self.answer(int(query.get("status", ["302"])[0]), b"", [("Location", query["to"][0])])
        elif path == "/stall":
            time.sleep(120)
        else:
            self.answer(404, b"unknown")


def main():
    root, port_file = sys.argv[1], sys.argv[2]
    Handler.root = root
    port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
