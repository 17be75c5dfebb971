"""The core dashboard link in real headless Chromium: a NAS daemon whose
pages are reached through a loopback stand-in of the fnOS gateway, its LAN
port serving a small test dashboard under /ui/, and the stand-in core behind
the controller relay. The test dashboard reads its token from the address
the page opened, fetches the configuration and opens the traffic stream as
a WebSocket; the core must see only its own controller secret.
"""

import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

from selenium.webdriver.common.by import By

from browser_test import AGENT, SOURCE_DIR, STANDIN, WWW, UnixHTTPConnection, new_browser, wait_until

GATEWAY_PREFIX = "/app/quorlan"
DASHBOARD = os.path.join(SOURCE_DIR, "tests", "webui", "dashboard")
CONTROLLER_SECRET = "controller-secret-77"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gateway_server(sock_path):
    """What the fnOS gateway does for an administrator: requests on a
    loopback port go to the daemon's gateway socket with the administrator
    header."""

    class Gateway(http.server.BaseHTTPRequestHandler):
        def relay(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "x-trim-isadmin")}
            headers["X-Trim-Isadmin"] = "true"
            conn = UnixHTTPConnection(sock_path)
            conn.request(self.command, self.path, body=body, headers=headers)
            res = conn.getresponse()
            data = res.read()
            self.send_response(res.status)
            for k, v in res.getheaders():
                if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            conn.close()

        do_GET = do_POST = relay

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Gateway)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class DashRig:
    """The NAS daemon with the test dashboard installed, the stand-in core on
    the controller port of its settings, and the gateway stand-in. close()
    ends every process and removes the directory."""

    def __init__(self):
        self.procs = []
        self.gateway = None
        self.work = tempfile.mkdtemp(prefix="quorlan-dash-")
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        self.api_port, controller_port = free_port(), free_port()
        state, core, ui = (os.path.join(self.work, d) for d in ("state", "core", "ui"))
        os.makedirs(state)
        os.makedirs(core)
        shutil.copytree(DASHBOARD, ui)
        with open(os.path.join(state, "settings.json"), "w") as f:
            json.dump({"api_port": self.api_port, "controller_port": controller_port,
                       "controller_secret": CONTROLLER_SECRET}, f)
        config = os.path.join(core, "config.yaml")
        with open(config, "w") as f:
            f.write("external-controller: 127.0.0.1:%d\nsecret: %s\n" % (controller_port, CONTROLLER_SECRET))
        self.core_port = controller_port
        env = dict(os.environ, MIHOMO_STANDIN_QUIET="1", MIHOMO_STANDIN_NO_TUN="1", MIHOMO_STANDIN_STREAM_MS="200")
        self.procs.append(subprocess.Popen([STANDIN, "-d", core, "-f", config], env=env))
        self.sock = os.path.join(self.work, "gw.sock")
        self.log = os.path.join(self.work, "agent.log")
        env = dict(os.environ, QUORLAN_PLATFORM="fnos", QUORLAN_DESIRED=os.path.join(self.work, "desired"))
        with open(self.log, "w") as log:
            self.procs.append(subprocess.Popen(
                [AGENT, "run", "-dir", state, "-mihomo", os.path.join(self.work, "no-core"), "-ui", ui, "-www", WWW,
                 "-sock", self.sock, "-gw-prefix", GATEWAY_PREFIX], env=env, stdout=log, stderr=subprocess.STDOUT))
        wait_until(lambda: os.path.exists(self.sock), 30, "the gateway socket")
        wait_until(lambda: socket.create_connection(("127.0.0.1", self.api_port), 1).close() is None, 30,
                   "the LAN port")
        wait_until(lambda: socket.create_connection(("127.0.0.1", controller_port), 1).close() is None, 30,
                   "the stand-in core")
        self.gateway = gateway_server(self.sock)
        self.url = "http://127.0.0.1:%d%s/" % (self.gateway.server_address[1], GATEWAY_PREFIX)

    def core_requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.core_port, timeout=10)
        conn.request("GET", "/standin/requests", headers={"Authorization": "Bearer " + CONTROLLER_SECRET})
        data = json.loads(conn.getresponse().read())
        conn.close()
        return data

    def close(self):
        if self.gateway:
            self.gateway.shutdown()
            self.gateway.server_close()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


class Dashboard(unittest.TestCase):
    def setUp(self):
        self.rig = DashRig()
        self.addCleanup(self.rig.close)
        self.browser = new_browser()
        self.addCleanup(self.browser.quit)

    def wait(self, cond, what, seconds=30):
        try:
            wait_until(cond, seconds, what)
        except AssertionError:
            with open(self.rig.log) as f:
                raise AssertionError("%s did not come; agent log:\n%s" % (what, f.read()[-3000:])) from None

    def text(self, css):
        found = self.browser.find_elements(By.CSS_SELECTOR, css)
        return found[0].text if found else ""

    def test_link_opens_the_dashboard_whose_stream_reaches_the_core_with_its_own_secret(self):
        self.browser.get(self.rig.url)
        link = '#nav a[data-view="dashboard"]'
        self.wait(lambda: self.browser.find_element(By.CSS_SELECTOR, link).is_displayed(), "the dashboard tab")
        self.browser.find_element(By.CSS_SELECTOR, link).click()
        self.wait(lambda: self.browser.find_element(By.CSS_SELECTOR, "#dash-open").is_displayed(), "the view")
        page = self.browser.current_window_handle
        self.browser.find_element(By.CSS_SELECTOR, "#dash-open").click()
        self.wait(lambda: len(self.browser.window_handles) == 2, "the dashboard window")
        self.browser.switch_to.window([h for h in self.browser.window_handles if h != page][0])
        self.wait(lambda: "/ui/" in self.browser.current_url, "the dashboard address")
        opened = urllib.parse.urlsplit(self.browser.current_url)
        self.assertEqual(opened.port, self.rig.api_port)
        token = urllib.parse.parse_qs(opened.query)["secret"][0]
        self.assertRegex(token, r"^[0-9a-f]{32}$")

        self.wait(lambda: self.text("#configs").startswith("200 "), "the configuration through the relay")
        self.wait(lambda: self.text("#state") == "open", "the WebSocket")
        self.wait(lambda: self.text("#traffic").startswith("3 "), "three traffic messages")
        self.assertIn('"up":1200', self.text("#traffic"))

        seen = [r for r in self.rig.core_requests() if r["path"] in ("/configs", "/traffic")]
        self.assertEqual(sorted(r["path"] for r in seen), ["/configs", "/traffic"])
        for r in seen:
            self.assertEqual(r["authorization"], "Bearer " + CONTROLLER_SECRET)
            self.assertEqual(r["query"], "")
        self.assertNotIn(token, json.dumps(self.rig.core_requests()), "the dashboard token never reaches the core")
        self.assertEqual([r["upgrade"] for r in seen if r["path"] == "/traffic"], ["websocket"])

        # A rotated token shuts the old dashboard link out.
        self.browser.switch_to.window(page)
        self.browser.find_element(By.CSS_SELECTOR, "#dash-rotate").click()
        self.wait(lambda: len(self.browser.window_handles) == 3, "the second dashboard window")
        conn = http.client.HTTPConnection("127.0.0.1", self.rig.api_port, timeout=10)
        conn.request("GET", "/configs?token=" + token)
        self.assertEqual(conn.getresponse().status, 401)
        conn.close()


if __name__ == "__main__":
    unittest.main()
