"""Serves a directory over HTTPS and plain HTTP on loopback for the update tests.

Usage: https_test_server.py ROOT CERT KEY
Prints "ports <https> <http>" once both listen. Besides the files under ROOT:
  /hop/N/PATH      answers 301 to /hop/N-1/PATH, and /hop/1/PATH to /PATH: N redirects
  /to-http/PATH    answers 301 to the same PATH on the plain HTTP port
"""

import functools
import os
import http.server
import ssl
import sys
import threading


def make_handler(root, ports):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def redirect(self, location):
            self.send_response(301)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            if self.path.startswith("/hop/"):
                count, _, rest = self.path[len("/hop/"):].partition("/")
                hops = int(count)
                self.redirect("/" + rest if hops <= 1 else "/hop/%d/%s" % (hops - 1, rest))
                return
            if self.path.startswith("/to-http/"):
                self.redirect("http://127.0.0.1:%d/%s" % (ports["http"], self.path[len("/to-http/"):]))
                return
            super().do_GET()

    return functools.partial(Handler, directory=root)


class QuietServer(http.server.ThreadingHTTPServer):
    # Clients that hang up early (a size cap, a refused certificate) are expected.
    def handle_error(self, request, client_address):
        pass


def main():
    root, cert, key = sys.argv[1:4]
    ports = {}
    handler = make_handler(root, ports)
    secure = QuietServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = QuietServer(("127.0.0.1", 0), handler)
    ports["https"] = secure.server_address[1]
    ports["http"] = plain.server_address[1]
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    # Stop with the test process, however it ends: its end closes our standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("ports %d %d" % (ports["https"], ports["http"]), flush=True)
    secure.serve_forever()


if __name__ == "__main__":
    main()
