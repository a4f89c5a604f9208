"""A small HTTP server for the guest HTTP test: it listens on 127.0.0.1 at a
free port, prints the port on a line of its own, and answers every GET with
the request's User-Agent as a plain-text body. It stops by itself after two
minutes at the latest."""

import http.server
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("agent=" + (self.headers.get("User-Agent") or "")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Timer(120, server.shutdown).start()
server.serve_forever()
sys.exit(0)
