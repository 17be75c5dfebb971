#!/usr/bin/env python3
"""The account panel and subscription host on Python's http.server.

Serves the two panel calls the agent makes (sign-in, get-subscription) and
the plan download, over HTTP/1.1 with keep-alive, plain or TLS. The
standard library writes a reply's header section and its body in separate
writes, as many servers do. Prints "port=<n>" once it listens; runs until
SIGTERM or SIGINT.

  panel_server.py --plan FILE [--port N] [--cert PEM --key PEM]
                  [--email E] [--password P] [--session S] [--token T]
                  [--subscribe-path PATH] [--base URL]
"""
import argparse
import json
import signal
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOGIN = "/api/v1/passport/auth/login"
SUBSCRIBE = "/api/v1/user/getSubscribe"
MAX_BODY = 64 * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plan", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--email", default="user@example.com")
    ap.add_argument("--password", default="correct horse")
    ap.add_argument("--session", default="sess-0a1b2c3d")
    ap.add_argument("--token", default="subtok0123")
    ap.add_argument("--subscribe-path", default="subscribes")
    ap.add_argument("--base", default="", help="base of the subscribe_url handed out")
    args = ap.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def reply(self, status, body, content_type="application/json", extra=()):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def json(self, status, doc):
            self.reply(status, json.dumps(doc, ensure_ascii=False).encode())

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > MAX_BODY:
                self.close_connection = True
                return self.json(413, {"message": "too large"})
            body = self.rfile.read(length)
            if self.path.split("?")[0] != LOGIN:
                return self.json(404, {"message": "not found"})
            try:
                creds = json.loads(body)
            except ValueError:
                return self.json(400, {"message": "bad request"})
            if creds.get("email") != args.email or creds.get("password") != args.password:
                return self.json(422, {"message": "邮箱或密码错误"})
            self.json(200, {"data": {"auth_data": args.session, "token": "plain-" + args.session}})

        def do_GET(self):
            path = self.path.split("?")[0]
            if path == SUBSCRIBE:
                if self.headers.get("Authorization") != args.session:
                    return self.json(403, {"message": "未登录或登陆已过期"})
                url = "%s/%s/%s" % (args.base, args.subscribe_path, args.token)
                return self.json(200, {"data": {"token": args.token, "subscribe_url": url, "u": 100, "d": 200,
                                                "transfer_enable": 1073741824, "expired_at": 1767225600}})
            if path == "/%s/%s" % (args.subscribe_path, args.token):
                with open(args.plan, "rb") as f:
                    plan = f.read()
                info = ("subscription-userinfo", "upload=100; download=200; total=1073741824; expire=1767225600")
                return self.reply(200, plan, "text/yaml; charset=utf-8", [info])
            self.reply(404, b"<html><body>not found</body></html>", "text/html")

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # The handshake runs in the connection's own thread, at its first read.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("port=%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()
