"""The updates view in headless Chromium: a server daemon whose release base
is a loopback release storage (Python's http.server over TLS in this
namespace, with a manifest signed by a throw-away release key) shows the
installed and released versions and, being the server edition, the command
to run instead of an update button."""

import functools
import http.server
import json
import os
import ssl
import subprocess
import tempfile
import shutil
import threading

from browser_test import AGENT, STANDIN, WWW, PageTest, wait_until

AGENT_LATEST = "9.9.9"
CORE_LATEST = "v1.99.0"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class ReleaseStorage:
    """A directory served over HTTPS on loopback under /openwrt/latest, its
    manifest signed as the release storage signs it (openssl dgst)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quorlan-release-")
        keys = os.path.join(self.dir, "keys")
        os.makedirs(keys)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                "-keyout", "tls.key", "-out", "tls.pem", cwd=keys)
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "release.key", cwd=keys)
        openssl("ec", "-in", "release.key", "-pubout", "-out", "release.pem", cwd=keys)
        self.ca_file = os.path.join(keys, "tls.pem")
        self.release_key = os.path.join(keys, "release.pem")
        latest = os.path.join(self.dir, "www", "openwrt", "latest")
        os.makedirs(latest)
        with open(os.path.join(latest, "version.json"), "w") as f:
            json.dump({"version": AGENT_LATEST, "mihomo_version": CORE_LATEST, "files": {}}, f)
        openssl("dgst", "-sha256", "-sign", os.path.join(keys, "release.key"), "-out", "version.json.sig",
                "version.json", cwd=latest)
        handler = functools.partial(QuietHandler, directory=os.path.join(self.dir, "www"))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(self.ca_file, os.path.join(keys, "tls.key"))
        self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = "https://127.0.0.1:%d/openwrt/latest" % self.server.server_address[1]
        self.latest = latest

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Updates(PageTest):
    def setUp(self):
        super().setUp()
        self.storage = ReleaseStorage()
        self.addCleanup(self.storage.close)
        # The daemon reads its endpoints once: start it again with the
        # release base added.
        rig = self.rig
        rig.daemon.terminate()
        rig.daemon.wait(15)
        path = rig.env["QUORLAN_ENDPOINTS"]
        with open(path) as f:
            endpoints = json.load(f)
        endpoints.update(release_base=self.storage.base, ca_file=self.storage.ca_file,
                         release_key=self.storage.release_key)
        with open(path, "w") as f:
            json.dump(endpoints, f)
        rig.daemon = rig.spawn([AGENT, "run", "-dir", rig.state, "-mihomo", STANDIN, "-www", WWW], env=rig.env)
        wait_until(lambda: rig.api("GET", "/api/webui")[1].get("listening"), 30, "the web UI listener")

    def test_versions_and_the_server_hint_instead_of_an_update_button(self):
        self.signed_in()
        self.go("updates")
        self.wait(lambda: len(self.browser.find_elements("css selector", "#upd-table tr")) == 3,
                  what="the agent and core rows")
        rows = [row.text for row in self.browser.find_elements("css selector", "#upd-table tr")]
        self.assertIn("1.1.49", rows[1])
        self.assertIn(AGENT_LATEST, rows[1])
        self.assertIn("运行 sudo quorlan upgrade", rows[1])
        self.assertIn(CORE_LATEST, rows[2])
        # The server edition never installs its core online, but a newer
        # one is no reason to call the installed one up to date.
        self.assertIn("运行 sudo quorlan upgrade", rows[2])
        self.assertNotIn("已是最新", rows[2])
        self.assertFalse(self.visible("#upd-apply"))
        self.assertIn("sudo quorlan upgrade", self.text("#upd-hint"))

        # The daemon refuses the update itself too, with the same advice and
        # the install command whole.
        reply = self.page_api("POST", "api/update/apply?wait=1", {})
        self.assertFalse(reply["ok"])
        self.assertIn("quorlan upgrade", reply["error"])
        self.assertRegex(reply["error"], r"curl -fsSL --proto =https https://\S+/server/latest/install\.sh \| sudo sh$")

        # A storage that is gone shows the daemon's message.
        os.remove(os.path.join(self.storage.latest, "version.json"))
        self.el("#upd-check").click()
        self.wait(lambda: "version check: http 404" in self.text("#upd-msg"), what="the failed check's message")
        self.assertEqual([e for e in self.browser.get_log("browser")
                          if e["level"] == "SEVERE" and "/api/update/" not in e["message"]
                          and "401" not in e["message"]], [], "no page error besides the refusals asked for")
