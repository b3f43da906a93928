"""Loopback HTTP(S) peer of the tests, driven by files in one folder.

    http_peer.py <folder> [<certificate> <key>]

Listens on 127.0.0.1 at a port of the system's choosing (TLS with the certificate and key when
given) and writes that port to <folder>/port once it accepts connections. Each request is first
appended to <folder>/requests.log (its request line, its header lines, an empty line), then
answered from <folder>/routes.json, read again for every request, keyed by the path without its
query:

    {"/path": {"status": 200, "headers": [["Name", "value"]], "body": "text", "size": 0,
               "delay": 0.0, "drip": 0.0, "reset": false, "noLength": false, "redirect": ""}}

body is sent as Latin-1 (so any byte value), followed by size bytes of "x"; delay waits before
the answer; drip waits that long before each byte of the body; reset sends the body, then ends
the connection with a TCP reset although more was announced; noLength leaves Content-Length out
and closes the connection after the body; redirect goes out as Location.
A path with no route gets 404.
"""

import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = sys.argv[1]
LOG_LOCK = threading.Lock()


def record(handler):
    lines = [handler.requestline]
    lines += ["%s: %s" % (k, v) for k, v in handler.headers.items()]
    with LOG_LOCK:
        with open(os.path.join(FOLDER, "requests.log"), "a", encoding="latin-1") as log:
            log.write("\n".join(lines) + "\n\n")


def route_for(path):
    try:
        with open(os.path.join(FOLDER, "routes.json"), encoding="utf-8") as f:
            routes = json.load(f)
    except FileNotFoundError:
        routes = {}
    return routes.get(path, {"status": 404, "body": "no route"})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (OSError, ssl.SSLError):
            pass  # the client went away: nothing to answer

    def do_GET(self):
        record(self)
        reply = route_for(self.path.split("?", 1)[0])
        time.sleep(reply.get("delay", 0))
        body = reply.get("body", "").encode("latin-1") + b"x" * reply.get("size", 0)
        self.send_response(reply.get("status", 200))
        if reply.get("redirect"):
            self.send_header("Location", reply["redirect"])
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        reset = reply.get("reset", False)
        if reply.get("noLength", False):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body) + (1000 if reset else 0)))
        self.end_headers()
        drip = reply.get("drip", 0)
        if drip:
            for byte in body:
                time.sleep(drip)
                self.wfile.write(bytes([byte]))
        else:
            self.wfile.write(body)
        if reset:
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.request.close()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # handshakes a client refused, connections it dropped


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) >= 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    port_file = os.path.join(FOLDER, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


main()
