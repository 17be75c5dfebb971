"""Browser cases of the diagnostics view: the report grouped and copied as
text, and the exit-IP check. The address-echo services, the connectivity
check and the TCP probe target are loopback servers of the test's own
network namespace, named in the daemon's endpoints file."""

import http.server
import socket
import threading

from selenium.webdriver.common.by import By

from browser_test import PageTest


class EchoHandler(http.server.BaseHTTPRequestHandler):
    """Answers as the address-echo services do; `world_private` makes the
    world services answer a private address."""

    def do_GET(self):
        path = self.path
        server = self.server
        if path == "/generate_204":
            return self.answer(204, b"", "text/plain")
        if path == "/geoip":
            return self.answer(200, b'{"ip":"203.0.113.4","country_code":"HK"}', "application/json")
        if path == "/china":
            return self.answer(200, b"203.0.113.10\n", "text/plain")
        if path == "/world":
            ip = "10.0.0.5" if server.world_private else "198.51.100.20"
            return self.answer(200, ('{"ip":"%s","country":"SG"}' % ip).encode(), "application/json")
        return self.answer(404, b"{}", "application/json")

    def answer(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DiagPageTest(PageTest):
    def endpoints(self):
        self.echo = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
        self.echo.world_private = False
        threading.Thread(target=self.echo.serve_forever, daemon=True).start()
        self.addCleanup(self.echo.server_close)
        self.addCleanup(self.echo.shutdown)
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(8)
        self.addCleanup(self.tcp.close)
        base = "http://127.0.0.1:%d" % self.echo.server_address[1]
        return {
            "exit_ip_services": [{"label": "exit-a", "url": base + "/geoip"},
                                 {"label": "exit-b", "url": base + "/json/?fields=query,countryCode"}],
            "ipcheck_china": [{"label": "c1", "url": base + "/c1"}, {"label": "c2", "url": base + "/china"},
                              {"label": "c3", "url": base + "/c3"}],
            "ipcheck_world": [{"label": "w1", "url": base + "/w1"}, {"label": "w2", "url": base + "/w2"},
                              {"label": "w3", "url": base + "/world"}],
            "diag_check_url": base + "/generate_204",
            "wan_ipv4_targets": ["127.0.0.1:%d" % self.tcp.getsockname()[1]],
            "wan_ipv6_targets": ["[::1]:9"],
        }

    def value(self, key):
        return self.text('#diag-report dd[data-key="%s"]' % key)


class Diagnostics(DiagPageTest):
    def test_report_is_grouped_and_copied_as_text(self):
        self.connected_by_cli()
        self.signed_in()
        self.go("diagnostics")
        self.assertFalse(self.visible("#btn-diag-copy"), "nothing to copy before a report")
        self.el("#btn-diag-run").click()
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#diag-report article"), 60, "the report")
        groups = [a.get_attribute("data-group") for a in self.browser.find_elements(By.CSS_SELECTOR, "#diag-report article")]
        # The server edition runs no firewall: no card for one; the capture
        # mode is the one in force (TUN is off), not the router's setting.
        self.assertEqual(groups, ["agent", "core", "dns", "network", "routes"])
        report = self.rig.api("POST", "/api/diagnose?wait=1")[1]
        self.assertEqual(self.value("platform"), "server")
        self.assertEqual(report["mode"], "port")
        self.assertEqual(self.value("mode"), "仅代理端口（未开 TUN）")
        self.assertEqual(self.value("core_running"), "是")
        self.assertEqual(self.value("exit_ip"), "203.0.113.4")
        self.assertEqual(self.value("exit_country"), "HK")
        self.assertEqual(self.value("wan_ipv4_ok"), "是")
        self.assertEqual(self.value("wan_ipv6_error"), report["wan_ipv6_error"])
        self.assertEqual(self.value("core_version"), report["core_version"])
        self.assertIn("fail", self.el('#diag-report dd[data-key="wan_ipv6_ok"] .tag').get_attribute("class"))

        self.el("#btn-diag-copy").click()
        # A plain-HTTP page has no clipboard API: the text is offered in a box.
        self.wait(lambda: self.visible("#diag-text"), what="the report as text")
        text = self.el("#diag-text").get_attribute("value")
        self.assertTrue(text.startswith("[agent]\ntime: "), text[:40])
        for line in ("platform: server", "core_running: true", "exit_ip: 203.0.113.4", "[routes]", "mode: port",
                     "wan_ipv6_error: " + report["wan_ipv6_error"]):
            self.assertIn(line, text)
        self.assertNotIn("[firewall]", text)
        self.assertTrue(self.text("#diag-msg"))

        # The report follows the language; the copied keys stay as they are.
        self.assertEqual(self.text('#diag-report article[data-group="core"] h2'), "内核")
        self.el("#lang-switch").click()
        self.wait(lambda: self.text('#diag-report article[data-group="core"] h2') == "Core", what="English labels")
        self.assertEqual(self.value("core_running"), "yes")


class ExitIP(DiagPageTest):
    def test_direct_and_proxied_exit_and_a_failed_side(self):
        self.connected_by_cli()
        self.signed_in()
        self.go("diagnostics")
        self.el("#btn-ipcheck").click()
        self.wait(lambda: self.visible("#ipcheck-result") and self.text("#ipcheck-world") != "—", 60, "the check")
        self.assertEqual(self.text("#ipcheck-china"), "203.0.113.10 (c2)")
        self.assertEqual(self.text("#ipcheck-world"), "198.51.100.20 SG (w3)")

        self.echo.world_private = True
        self.rig.cli("disconnect")  # no warm-up retries: the world side fails at once
        self.el("#btn-ipcheck").click()
        self.wait(lambda: "10.0.0.5" in self.text("#ipcheck-world"), 60, "the failed side")
        self.assertIn('w3: non-public answer "10.0.0.5"', self.text("#ipcheck-world"))
        self.assertEqual(self.text("#ipcheck-china"), "203.0.113.10 (c2)")
