"""The web pages in real headless Chromium against a real server daemon.

Each case starts from a fresh daemon (stand-in core, loopback fake of the
account panel) whose web UI listens on a LAN address of this network
namespace; run-browser-test puts the whole run in private mount, network and
PID namespaces. What the page shows is checked against what the daemon
reports on its control socket and what it writes to disk.

    run-browser-test [CASE]     (CASE: a test method name, default all)
"""

import contextlib
import glob
import html.parser
import http.client
import json
import os
import re
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

AGENT = os.environ["QUORLAN_AGENT"]
STANDIN = os.environ["QUORLAN_STANDIN"]
FAKE_PANEL = os.environ["QUORLAN_FAKE_PANEL"]
SOURCE_DIR = os.environ["QUORLAN_SOURCE_DIR"]
ARTIFACTS = os.path.join(os.environ["QUORLAN_BUILD_DIR"], "artifacts", "webui")
WWW = os.path.join(SOURCE_DIR, "www")

LAN_IP = "192.168.77.1"
WEB_PORT = 19092
URL = "http://%s:%d/" % (LAN_IP, WEB_PORT)
WEB_PASSWORD = "lan-password-1"
EMAIL = "demo@example.com"
ACCOUNT_PASSWORD = "demo-password"

# Four nodes whose stand-in delay tests answer 80, 350 and 900 ms and fail.
PLAN = """proxies:
  - {name: node-a, type: ss, server: 192.0.2.10, port: 8388, cipher: aes-128-gcm, password: pw, standin-delay: 80}
  - {name: node-b, type: ss, server: 192.0.2.11, port: 8388, cipher: aes-128-gcm, password: pw, standin-delay: 350}
  - {name: node-c, type: ss, server: 192.0.2.12, port: 8388, cipher: aes-128-gcm, password: pw, standin-delay: 900}
  - {name: node-d, type: ss, server: 192.0.2.13, port: 8388, cipher: aes-128-gcm, password: pw, standin-delay: -1}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, node-b, node-c, node-d]}
rules:
  - MATCH,Proxy
"""


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=60)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(self.path)


def http_call(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"X-Quorlan-UI": "1", "Content-Type": "application/json", **(headers or {})})
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply.status, json.loads(data) if data.startswith(b"{") else data


class Rig:
    """A server daemon with its web UI on LAN_IP:WEB_PORT, the fake panel and
    the stand-in core. close() ends every process it started and removes
    its directory."""

    def __init__(self, service_login=True, endpoints=None):
        self.procs = []
        self.work = tempfile.mkdtemp(prefix="quorlan-webui-")
        self.extra_endpoints = endpoints or {}
        try:
            self._start(service_login)
        except BaseException:
            self.close()
            raise

    def _start(self, service_login):
        run(["ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"])
        run(["ip", "link", "set", "lan1", "up"])
        run(["ip", "link", "set", "lan0", "up"])
        run(["ip", "addr", "add", LAN_IP + "/24", "dev", "lan0"])
        self.state = os.path.join(self.work, "state")
        self.sock = os.path.join(self.work, "quorlan.sock")
        plan = os.path.join(self.work, "plan.yaml")
        with open(plan, "w") as f:
            f.write(PLAN)
        panel = self.spawn([FAKE_PANEL, "--email", EMAIL, "--password", ACCOUNT_PASSWORD, "--plan", plan],
                           stdout=subprocess.PIPE, text=True)
        base = panel.stdout.readline().strip().removeprefix("base=")
        endpoints = os.path.join(self.work, "endpoints.json")
        with open(endpoints, "w") as f:
            # No release storage unless a case brings one: downloads fail at once.
            json.dump({"api_bases": [base], "subscribe_bases": [base],
                       "release_base": "https://127.0.0.1:9/openwrt/latest", **self.extra_endpoints}, f)
        self.log = os.path.join(self.work, "agent.log")
        self.env = dict(os.environ, QUORLAN_PLATFORM="server", QUORLAN_SOCK=self.sock, QUORLAN_LANG="en",
                        QUORLAN_ENDPOINTS=endpoints, QUORLAN_LOGFILE=self.log, QUORLAN_LOG_STDERR="0")
        self.daemon = self.spawn([AGENT, "run", "-dir", self.state, "-mihomo", STANDIN, "-www", WWW], env=self.env)
        wait_until(lambda: os.path.exists(self.sock), 30, "the daemon's control socket")
        self.cli("set", "webui-password", WEB_PASSWORD)
        self.cli("set", "webui-port", str(WEB_PORT))
        self.cli("set", "webui", "on")
        wait_until(lambda: self.api("GET", "/api/webui")[1].get("listening"), 30, "the web UI listener")
        if service_login:
            self.cli("login", "-email", EMAIL, "--password-stdin", stdin=ACCOUNT_PASSWORD + "\n")

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def cli(self, *args, stdin=None):
        r = subprocess.run([AGENT, *args], env=self.env, input=stdin, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("quorlan %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r.stdout

    def api(self, method, path, body=None):
        """The API through the control socket, as the command line sees it."""
        return http_call(UnixHTTPConnection(self.sock), method, path, body)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        subprocess.run(["ip", "link", "del", "lan0"], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)


def run(argv):
    subprocess.run(argv, check=True, capture_output=True, timeout=30)


def wait_until(cond, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with contextlib.suppress(OSError, ConnectionError, http.client.HTTPException):
            if cond():
                return
        time.sleep(0.1)
    raise AssertionError("%s did not come within %d s" % (what, seconds))


def new_browser(width=1280, height=800):
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--window-size=%d,%d" % (width, height)):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # Debian's chromedriver from the search path: nothing is downloaded.
    service = Service(executable_path=shutil.which("chromedriver"))
    return webdriver.Chrome(service=service, options=opts)


def core_pid(state_dir):
    """The pid of the stand-in core running on this state directory's
    configuration, or None."""
    config = os.path.join(state_dir, "run", "config.yaml")
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError), open("/proc/%s/cmdline" % entry, "rb") as f:
                if config.encode() in f.read():
                    return int(entry)
    return None


class PageTest(unittest.TestCase):
    service_login = True

    def endpoints(self):
        """Keys a section's cases add to the daemon's endpoints file."""
        return {}

    def setUp(self):
        self.rig = Rig(service_login=self.service_login, endpoints=self.endpoints())
        self.addCleanup(self.rig.close)
        self.browser = new_browser()
        self.addCleanup(self.browser.quit)

    # ---- helpers

    def wait(self, cond, seconds=30, what="the page"):
        try:
            # A view redrawn between finding an element and reading it: ask again.
            return WebDriverWait(self.browser, seconds, poll_frequency=0.05,
                                 ignored_exceptions=[StaleElementReferenceException]).until(lambda d: cond())
        except Exception as exc:
            raise AssertionError("waiting for %s: %s\nagent log:\n%s" % (what, exc, self.agent_log())) from None

    def agent_log(self):
        with contextlib.suppress(OSError), open(self.rig.log) as f:
            return "".join(f.readlines()[-30:])
        return ""

    def el(self, css):
        return self.browser.find_element(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.el(css).text

    def visible(self, css):
        found = self.browser.find_elements(By.CSS_SELECTOR, css)
        return bool(found) and found[0].is_displayed()

    def open(self):
        self.browser.get(URL)
        self.wait(lambda: self.visible("#signin") or self.visible("#app"), what="the first view")

    def sign_in(self, password=WEB_PASSWORD):
        if not self.visible("#signin"):
            self.open()
        self.wait(lambda: self.visible("#signin"), what="the sign-in form")
        box = self.el("#signin-password")
        box.clear()
        box.send_keys(password)
        self.wait(lambda: self.el("#signin-submit").is_enabled(), what="the sign-in button")
        self.el("#signin-submit").click()

    def signed_in(self):
        self.sign_in()
        self.wait(lambda: self.visible("#view-status") and self.text("#st-version"), what="the status view")

    def go(self, view):
        self.el('#nav a[data-view="%s"]' % view).click()
        self.wait(lambda: self.visible("#view-" + view), what="the %s view" % view)

    def page_api(self, method, path, body=None):
        """An API call made by the page itself, with its own credentials."""
        return self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            Api.call(arguments[0], arguments[1], arguments[2] === null ? undefined : arguments[2])
              .then((d) => done({ok: true, data: d}), (e) => done({ok: false, status: e.status, error: e.message}));
        """, method, path, body)

    def network(self):
        """(url, status or failure text) of every request since the last call."""
        out = []
        for entry in self.browser.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            if msg["method"] == "Network.responseReceived":
                out.append((msg["params"]["response"]["url"], msg["params"]["response"]["status"]))
            elif msg["method"] == "Network.loadingFailed":
                out.append((msg["params"].get("requestId"), msg["params"].get("errorText")))
        return out

    def connected_by_cli(self):
        self.rig.cli("connect")
        wait_until(lambda: self.rig.api("GET", "/api/status")[1].get("core_running"), 30, "the core")


class SignIn(PageTest):
    def test_wrong_password_shows_the_message_then_the_lockout(self):
        self.open()
        self.assertTrue(self.visible("#signin"), "a browser without a session sees the sign-in form")
        for attempt in range(1, 5):
            self.sign_in("not-the-password")
            self.wait(lambda: self.text("#signin-msg") == "网页密码错误", what="wrong password message %d" % attempt)
            self.browser.execute_script("document.getElementById('signin-msg').textContent = ''")
        self.sign_in("not-the-password")
        self.wait(lambda: self.text("#signin-msg") == "密码错误次数过多，请 30 秒后再试", what="the lockout message")
        self.assertFalse(self.el("#signin-submit").is_enabled(), "the button waits out the lockout")
        self.assertFalse(self.visible("#app"))

    def test_correct_password_lands_on_status_with_the_key_kept_out_of_cookies_and_url(self):
        self.signed_in()
        self.wait(lambda: self.text("#st-email") == EMAIL, what="the account line")
        self.assertEqual(self.text("#conn-pill"), "未连接")
        self.assertEqual(self.el('#nav a[aria-current="page"]').get_attribute("data-view"), "status")
        key = self.browser.execute_script("return sessionStorage.getItem('quorlan.webkey')")
        self.assertRegex(key, r"^[0-9a-f]{48}$")
        self.assertEqual(self.browser.execute_script("return document.cookie"), "", "the session cookie is HttpOnly")
        cookies = self.browser.get_cookies()
        self.assertEqual([(c["name"], c["path"], c["httpOnly"], c["sameSite"]) for c in cookies],
                         [("ql_webui", "/", True, "Strict")])
        self.assertNotIn(key, cookies[0]["value"])
        self.assertNotIn(key, self.browser.current_url)
        urls = [u for u, _ in self.network()]
        self.assertTrue(urls)
        self.assertFalse([u for u in urls if key in str(u)], "the key never travels in a URL")
        self.assertFalse(self.visible("#signin"))

        # Screenshots of the status view, both languages, desktop and phone.
        os.makedirs(ARTIFACTS, exist_ok=True)
        for lang in ("zh", "en"):
            if lang == "en":
                self.el("#lang-switch").click()
                self.wait(lambda: self.text('#nav a[data-view="status"]') == "Status", what="English texts")
            for width, height in ((1280, 800), (390, 844)):
                self.browser.set_window_size(width, height)
                inner = self.browser.execute_script("return [innerWidth, innerHeight]")
                # The window's frame takes part of the size: make the page itself that size.
                self.browser.set_window_size(2 * width - inner[0], 2 * height - inner[1])
                time.sleep(0.2)
                overflow = self.browser.execute_script(
                    "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
                self.assertLessEqual(overflow, 0, "no sideways scrolling at %d px" % width)
                self.browser.save_screenshot(os.path.join(ARTIFACTS, "status-%s-%dx%d.png" % (lang, width, height)))
        # Dark when the system is dark.
        light = self.browser.execute_script("return getComputedStyle(document.body).backgroundColor")
        self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                     {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        dark = self.browser.execute_script("return getComputedStyle(document.body).backgroundColor")
        self.assertNotEqual(light, dark)
        self.browser.save_screenshot(os.path.join(ARTIFACTS, "status-en-390x844-dark.png"))
        self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        # The language choice and the sign-in outlive a reload.
        self.browser.refresh()
        self.wait(lambda: self.visible("#view-status") and self.text('#nav a[data-view="status"]') == "Status",
                  what="the English status view after a reload")


class Connection(PageTest):
    def test_connect_with_progress_then_reconnect_and_disconnect(self):
        self.signed_in()
        self.wait(lambda: self.el("#btn-connect").is_enabled(), what="the connect button")
        self.el("#btn-connect").click()
        self.wait(lambda: self.visible("#job-box") and "连接" in self.text("#job-text"), what="the job's progress")
        self.assertEqual(self.text("#conn-pill"), "连接中…")
        self.wait(lambda: self.text("#conn-pill") == "已连接", 60, what="connected")
        self.assertFalse(self.visible("#job-box"))
        self.assertEqual(self.text("#conn-msg"), "")
        status = self.rig.api("GET", "/api/status")[1]
        self.assertTrue(status["connected"] and status["core_running"], status)
        self.assertTrue(status["jobs"]["connect"]["done"])
        self.assertFalse(self.el("#btn-connect").is_enabled())
        self.assertTrue(self.el("#btn-disconnect").is_enabled())

        pid = lambda: self.rig.api("GET", "/api/status")[1].get("core_version") and core_pid(self.rig.state)
        before = pid()
        self.el("#btn-reconnect").click()
        self.wait(lambda: self.text("#conn-pill") == "已连接" and pid() not in (None, before), 60,
                  what="a new core after reconnecting")
        self.el("#btn-disconnect").click()
        self.wait(lambda: self.text("#conn-pill") == "未连接", 60, what="disconnected")
        self.assertFalse(self.rig.api("GET", "/api/status")[1]["connected"])
        self.assertTrue(self.el("#btn-connect").is_enabled())

    def test_mode_switch_to_global_reaches_the_status(self):
        self.connected_by_cli()
        self.signed_in()
        self.el('#mode-switch button[data-mode="global"]').click()
        self.wait(lambda: self.el('#mode-switch button[data-mode="global"]').get_attribute("aria-pressed") == "true",
                  what="the global mode marked")
        self.assertEqual(self.rig.api("GET", "/api/status")[1]["proxy_mode"], "global")
        self.assertEqual(self.el('#mode-switch button[data-mode="rule"]').get_attribute("aria-pressed"), "false")


class Nodes(PageTest):
    def test_node_switch_is_reflected_by_the_node_list(self):
        self.connected_by_cli()
        self.signed_in()
        self.go("nodes")
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#node-list button[data-node="node-b"]'),
                  what="the group's members")
        self.assertEqual(self.el("#group-select").get_attribute("value"), "Proxy")
        self.el('#node-list button[data-node="node-b"]').click()
        self.wait(lambda: self.el('#node-list button[data-node="node-b"]').get_attribute("aria-pressed") == "true",
                  what="node-b marked selected")
        self.assertEqual(self.rig.api("GET", "/api/nodes")[1]["Proxy"]["now"], "node-b")
        self.assertEqual(self.el('#node-list button[data-node="node-a"]').get_attribute("aria-pressed"), "false")

    def test_delay_test_shows_colour_coded_figures(self):
        self.connected_by_cli()
        self.signed_in()
        self.go("nodes")
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#node-list button"), what="the members")
        self.el("#btn-delay").click()
        want = {"node-a": ("80 ms", "good"), "node-b": ("350 ms", "fair"), "node-c": ("900 ms", "slow"),
                "node-d": ("超时", "fail")}

        def shown():  # read in one step: the list is redrawn as figures arrive
            return {name: tuple(v) for name, v in self.browser.execute_script("""
                const got = {};
                for (const b of document.querySelectorAll("#node-list button")) {
                  const d = b.querySelector(".delay");
                  got[b.dataset.node] = [d.textContent, d.classList[d.classList.length - 1]];
                }
                return got;""").items()}

        self.wait(lambda: shown() == want, what="the delay figures")
        colours = {cls: self.browser.execute_script(
            "return getComputedStyle(document.querySelector('#node-list .delay.%s')).color" % cls)
            for cls in ("good", "fair", "slow")}
        self.assertEqual(len(set(colours.values())), 3, colours)


class Settings(PageTest):
    def test_proxy_port_change_reaches_the_core_configuration(self):
        self.signed_in()
        self.go("settings")
        port = self.el("#s-mixed_port")
        self.wait(lambda: port.get_attribute("value") == "7890", what="the settings form")
        self.assertEqual(self.el("#s-proxy_password").get_attribute("value"), "")
        port.clear()
        port.send_keys("7899")
        self.el("#settings-save").click()
        self.wait(lambda: self.text("#settings-msg") == "已保存", 60, what="the saved message")
        with open(os.path.join(self.rig.state, "run", "config.yaml")) as f:
            self.assertRegex(f.read(), r"(?m)^mixed-port: 7899$")
        self.assertEqual(self.rig.api("GET", "/api/settings")[1]["mixed_port"], 7899)
        self.assertEqual(port.get_attribute("value"), "7899")

        # A carrier line, then automatic again; the other fields keep what
        # is stored.
        for line, stored in (("telecom", "telecom"), ("auto", "")):
            self.browser.execute_script("document.getElementById('s-line').value = arguments[0]", line)
            self.browser.execute_script("document.getElementById('settings-msg').textContent = ''")
            self.el("#settings-save").click()
            self.wait(lambda: self.text("#settings-msg") == "已保存", 60, what="the saved line %s" % line)
            saved = self.rig.api("GET", "/api/settings")[1]
            self.assertEqual((saved.get("line", ""), saved["mixed_port"]), (stored, 7899))


class Account(PageTest):
    service_login = False

    def test_service_sign_in_refresh_and_sign_out_from_the_page(self):
        self.signed_in()
        self.go("account")
        self.wait(lambda: self.visible("#acct-login"), what="the account form")
        self.el("#acct-email").send_keys(EMAIL)
        self.el("#acct-password").send_keys(ACCOUNT_PASSWORD)
        self.el('#acct-login button[type="submit"]').click()
        self.wait(lambda: self.text("#acct-state") == "已登录：" + EMAIL, 60, what="the signed-in account")
        self.assertTrue(self.visible("#acct-actions"))
        status = self.rig.api("GET", "/api/status")[1]
        self.assertTrue(status["logged_in"] and status["has_subscription"], status)

        # Refresh the plan, then sign out of the service (after a question).
        self.el("#btn-refresh").click()
        self.wait(lambda: self.text("#acct-msg") == "更新订阅：完成", 60, what="the refreshed plan")
        self.assertTrue(self.rig.api("GET", "/api/status")[1]["jobs"]["refresh"]["done"])
        self.el("#btn-logout").click()
        alert = self.browser.switch_to.alert
        self.assertEqual(alert.text, "退出服务账户并断开连接？")
        alert.accept()
        self.wait(lambda: self.visible("#acct-login") and self.text("#acct-msg") == "已退出账户", what="signed out")
        self.assertFalse(self.rig.api("GET", "/api/status")[1]["logged_in"])


class SignOut(PageTest):
    def test_sign_out_returns_to_sign_in_and_the_old_cookie_is_refused(self):
        self.signed_in()
        key = self.browser.execute_script("return sessionStorage.getItem('quorlan.webkey')")
        cookie = "ql_webui=" + self.browser.get_cookie("ql_webui")["value"]
        lan = lambda: http.client.HTTPConnection(LAN_IP, WEB_PORT, timeout=10)
        headers = {"Cookie": cookie, "X-Quorlan-Web-Key": key}
        self.assertEqual(http_call(lan(), "GET", "/api/status", headers=headers)[0], 200)
        self.el("#web-signout").click()
        self.wait(lambda: self.visible("#signin") and not self.visible("#app"), what="the sign-in form")
        self.assertIsNone(self.browser.execute_script("return sessionStorage.getItem('quorlan.webkey')"))
        self.assertEqual(http_call(lan(), "GET", "/api/status", headers=headers),
                         (401, {"error": "webui_login_required"}))
        self.browser.refresh()
        self.wait(lambda: self.visible("#signin"), what="the sign-in form after a reload")


class ColdLoad(PageTest):
    def test_cold_load_has_no_failed_request_and_no_console_error(self):
        # Before signing in the only refusal is the status call's 401 that
        # brings up the sign-in form.
        self.open()
        failed = [(u, s) for u, s in self.network() if not (isinstance(s, int) and s < 400)]
        self.assertEqual(failed, [(URL + "api/status", 401)])
        errors = [e["message"] for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("api/status - Failed to load resource: the server responded with a status of 401", errors[0])

        # Signed in, a load from scratch fetches every file and answers
        # every call.
        self.signed_in()
        self.browser.get_log("browser")
        self.network()
        self.browser.execute_script("location.reload()")
        self.wait(lambda: self.visible("#view-status") and self.text("#st-version"), what="the reloaded status")
        time.sleep(0.5)
        seen = self.network()
        self.assertEqual([(u, s) for u, s in seen if not (isinstance(s, int) and s < 400)], [])
        fetched = {u.removeprefix(URL) for u, _ in seen}
        for name in ("", "app.css", "i18n.js", "api.js", "views.js", "app.js", "favicon.svg", "api/status"):
            self.assertIn(name, fetched)
        self.assertEqual([e for e in self.browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")], [])

        size = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "www-size"), WWW],
                              capture_output=True, text=True)
        print(size.stdout, end="", file=sys.stderr)
        self.assertEqual(size.returncode, 0, size.stdout + size.stderr)


# A link profile of three nodes, served with usage figures in the header.
LINK_PROFILE = """proxies:
  - {name: link-a, type: ss, server: 198.51.100.20, port: 8388, cipher: aes-128-gcm, password: pa}
  - {name: link-b, type: ss, server: 198.51.100.21, port: 8388, cipher: aes-128-gcm, password: pb}
  - {name: link-c, type: ss, server: 198.51.100.22, port: 8388, cipher: aes-128-gcm, password: pc}
proxy-groups:
  - {name: PROXY, type: select, proxies: [link-a, link-b, link-c]}
rules:
  - MATCH,PROXY
"""
GIB = 1 << 30
USERINFO = "upload=%d; download=%d; total=%d; expire=4102444800" % (GIB, 2 * GIB, 10 * GIB)

# Python's http.server for the profile links, adding the usage header to
# the .yaml files; prints its port once it listens.
PROFILE_SERVER = """
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        if self.path.endswith(".yaml"):
            self.send_header("Subscription-Userinfo", %r)
        super().end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
""" % USERINFO


def upload_profile(nodes):
    """A profile of that many nodes in one group."""
    names = ["up-%04d" % i for i in range(nodes)]
    lines = ["proxies:"]
    lines += ["  - {name: %s, type: ss, server: 198.51.100.%d, port: %d, cipher: aes-128-gcm, password: secret-%s}"
              % (n, i % 250 + 1, 10000 + i, n) for i, n in enumerate(names)]
    lines += ["proxy-groups:", "  - {name: PROXY, type: select, proxies: [%s]}" % ", ".join(names),
              "rules:", "  - MATCH,PROXY", ""]
    return "\n".join(lines)


class Profiles(PageTest):
    def setUp(self):
        super().setUp()
        self.links = os.path.join(self.rig.work, "links")
        os.makedirs(self.links)
        with open(os.path.join(self.links, "small.yaml"), "w") as f:
            f.write(LINK_PROFILE)
        with open(os.path.join(self.links, "page.yaml"), "w") as f:
            f.write("<!DOCTYPE HTML>\n<html><head><title>Sign in</title></head><body>Please sign in</body></html>\n")
        server = self.rig.spawn(["/usr/bin/python3", "-c", PROFILE_SERVER, self.links],
                                stdout=subprocess.PIPE, text=True)
        self.link_base = "http://127.0.0.1:%s/" % server.stdout.readline().strip()

    # ---- helpers

    def profiles(self):
        return self.rig.api("GET", "/api/profiles")[1]

    def row(self, profile_id):
        return '#prof-list li[data-id="%s"]' % profile_id

    def row_ids(self):
        return [li.get_attribute("data-id") for li in self.browser.find_elements(By.CSS_SELECTOR, "#prof-list li")]

    def open_profiles(self):
        self.signed_in()
        self.go("profiles")
        self.wait(lambda: self.row_ids()[:1] == ["quorlan"], what="the profile list")

    def msg(self):
        return self.text("#prof-msg")

    def clear_msg(self):
        self.browser.execute_script("document.getElementById('prof-msg').textContent = ''")

    def add_by_link(self, path, name=""):
        self.clear_msg()
        for css, value in (("#pa-url", self.link_base + path), ("#pa-name", name)):
            self.el(css).clear()
            self.el(css).send_keys(value)
        self.el("#pa-submit").click()
        self.wait(lambda: self.msg(), 90, what="the outcome of adding %s" % path)
        return self.msg()

    def added_by_api(self, path, name):
        code, reply = self.rig.api("POST", "/api/profiles/add?wait=1", {"url": self.link_base + path, "name": name})
        self.assertEqual(code, 200, reply)
        return reply["id"]

    def press(self, profile_id, action):
        self.el(self.row(profile_id) + ' button[data-action="%s"]' % action).click()

    def screenshots(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        for width, height in ((1280, 800), (390, 844)):
            self.browser.set_window_size(width, height)
            inner = self.browser.execute_script("return [innerWidth, innerHeight]")
            self.browser.set_window_size(2 * width - inner[0], 2 * height - inner[1])
            self.browser.execute_script("window.scrollTo(0, 0)")
            time.sleep(0.2)
            overflow = self.browser.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            self.assertLessEqual(overflow, 0, "no sideways scrolling at %d px" % width)
            self.browser.save_screenshot(os.path.join(ARTIFACTS, "%s-%dx%d.png" % (name, width, height)))

    # ---- cases

    def test_add_by_link_then_activate_reaches_the_status_and_the_core(self):
        self.connected_by_cli()
        self.open_profiles()
        builtin = self.row("quorlan")
        self.assertIn("使用中", self.text(builtin + " .prof-head"))
        self.assertIn("不可修改", self.text(builtin + " .prof-head"))
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, builtin + ' button[data-action="delete"]'), [],
                         "the built-in plan cannot be deleted")

        self.assertEqual(self.add_by_link("small.yaml", "Link profile"), "添加配置：完成")
        listed = self.profiles()
        added = listed["profiles"][1]
        self.assertEqual((added["name"], added["kind"], listed["active"]), ("Link profile", "url", "quorlan"))
        self.wait(lambda: self.row_ids() == ["quorlan", added["id"]], what="the new row")
        row = self.row(added["id"])
        facts = self.text(row + " .muted")
        self.assertIn("已用 3.0 GB / 10.0 GB", facts, "usage figures from the link's header")
        self.assertIn("到期：", facts)
        self.assertIn("更新于 ", facts)
        self.assertIn("订阅链接", self.text(row + " .prof-head"))
        self.assertNotIn("使用中", self.text(row + " .prof-head"))
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, row + " .last-error"), [])

        # Activate it: the job's progress, then the status and the core's
        # configuration carry the profile.
        self.clear_msg()
        self.press(added["id"], "activate")
        self.wait(lambda: self.visible("#prof-job"), what="the switch job's progress")
        self.wait(lambda: self.msg() == "切换配置：完成", 120, what="the finished switch")
        status = self.rig.api("GET", "/api/status")[1]
        self.assertEqual((status["profile"]["id"], status["profile"]["name"]), (added["id"], "Link profile"))
        self.assertEqual(self.profiles()["active"], added["id"])
        with open(os.path.join(self.rig.state, "run", "config.yaml")) as f:
            config = f.read()
        for node in ("link-a", "link-b", "link-c"):
            self.assertIn(node, config)
        self.assertNotIn("node-a", config, "the service plan's nodes are gone")
        self.wait(lambda: "使用中" in self.text(row + " .prof-head") and "使用中" not in self.text(builtin + " .prof-head"),
                  what="the active mark moved")
        self.assertFalse(self.el(row + ' button[data-action="delete"]').is_enabled(), "the active one cannot be deleted")
        self.assertFalse(self.visible("#prof-job"))

        self.screenshots("profile-list-zh")
        self.el("#lang-switch").click()
        self.wait(lambda: self.text(builtin + " .tag.kind") == "built-in", what="English texts")
        self.screenshots("profile-list-en")
        self.assertEqual([e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"
                          and "api/status" not in e["message"]], [])

    def test_upload_in_chunks_with_progress_then_rename(self):
        path = os.path.join(self.rig.work, "big.yaml")
        content = upload_profile(3000)
        with open(path, "w") as f:
            f.write(content)
        chunks = -(-len(content) // 131072)
        self.assertGreaterEqual(chunks, 3)
        self.open_profiles()
        # Every text the progress line shows, however fast it changes.
        self.browser.execute_script("""
            window.progressSeen = [];
            new MutationObserver((records) => {
              for (const r of records) for (const n of r.addedNodes) progressSeen.push(n.textContent);
            })
              .observe(document.getElementById('pu-text'), {childList: true, characterData: true, subtree: true});
        """)
        self.network()
        self.el("#pu-file").send_keys(path)
        self.el("#pu-submit").click()
        self.wait(lambda: self.msg(), 120, what="the finished import")
        self.assertEqual(self.msg(), "导入配置：完成")
        seen = self.browser.execute_script("return progressSeen")
        sending = [s for s in seen if s.startswith("正在上传")]
        self.assertEqual(len(sending), chunks + 1, seen)
        self.assertTrue(sending[0].endswith("（0%）") and sending[-1].endswith("（100%）"), sending)
        self.assertEqual(seen[-1], "正在导入…")
        posted = [u for u, st in self.network() if isinstance(u, str) and u.endswith("api/profiles/upload/chunk")]
        self.assertEqual(len(posted), chunks)
        self.assertFalse(self.visible("#pu-progress"), "the progress goes once the profile is in")

        listed = self.profiles()
        uploaded = listed["profiles"][1]
        self.assertEqual((uploaded["name"], uploaded["kind"], uploaded["size"]), ("本地配置", "file", len(content)))
        self.assertEqual(listed["active"], "quorlan")
        row = self.row(uploaded["id"])
        self.wait(lambda: self.row_ids() == ["quorlan", uploaded["id"]], what="the uploaded profile's row")
        self.assertIn("本地文件", self.text(row + " .prof-head"))
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, row + ' button[data-action="update"]'), [],
                         "a file profile has nothing to update from")

        # Rename: the edit form has no link fields for a file profile.
        self.press(uploaded["id"], "edit")
        self.wait(lambda: self.visible("#prof-edit"), what="the edit form")
        self.assertFalse(self.visible("#pe-url"))
        self.assertEqual(self.el("#pe-name").get_attribute("value"), "本地配置")
        self.el("#pe-name").clear()
        self.el("#pe-name").send_keys("Quorlan")
        self.el('#prof-edit button[type="submit"]').click()
        self.wait(lambda: self.text("#pe-msg") == "「Quorlan」是内置配置的名称，请换一个", what="the refused name")
        self.el("#pe-name").clear()
        self.el("#pe-name").send_keys("Big upload")
        self.el('#prof-edit button[type="submit"]').click()
        self.wait(lambda: not self.visible("#prof-edit") and self.msg() == "已保存", what="the saved name")
        self.assertEqual(self.profiles()["profiles"][1]["name"], "Big upload")
        self.wait(lambda: self.text(row + " .name") == "Big upload", what="the renamed row")

    def test_delete_an_inactive_profile_after_confirming(self):
        kept = self.added_by_api("small.yaml", "Kept")
        gone = self.added_by_api("small.yaml", "To delete")
        self.rig.api("POST", "/api/profiles/activate?wait=1", {"id": kept})
        content = os.path.join(self.rig.state, "profiles", gone + ".enc")
        self.assertTrue(os.path.exists(content))
        self.open_profiles()
        self.wait(lambda: self.row_ids() == ["quorlan", kept, gone], what="both rows")
        self.assertFalse(self.el(self.row(kept) + ' button[data-action="delete"]').is_enabled())

        # Declined: nothing happens.
        self.press(gone, "delete")
        alert = self.browser.switch_to.alert
        self.assertEqual(alert.text, "删除配置「To delete」？此操作不能撤销。")
        alert.dismiss()
        time.sleep(0.5)
        self.assertEqual([p["id"] for p in self.profiles()["profiles"]], ["quorlan", kept, gone])

        self.press(gone, "delete")
        self.browser.switch_to.alert.accept()
        self.wait(lambda: self.msg() == "已删除「To delete」", what="the deleted message")
        self.wait(lambda: self.row_ids() == ["quorlan", kept], what="the row gone")
        self.assertEqual([p["id"] for p in self.profiles()["profiles"]], ["quorlan", kept])
        self.assertFalse(os.path.exists(content))

    def test_api_messages_for_a_web_page_link_and_a_failed_update(self):
        self.open_profiles()
        # A link answering a web page: the daemon's message, nothing added.
        shown = self.add_by_link("page.yaml")
        job = self.rig.api("GET", "/api/status")[1]["jobs"]["profile_add"]
        self.assertIn("返回的是网页而不是配置（链接错误、已失效或需要登录）", job["error"])
        self.assertEqual(shown, "添加配置失败：" + job["error"])
        self.assertEqual(self.row_ids(), ["quorlan"])
        self.assertEqual(len(self.profiles()["profiles"]), 1)
        # A link the checks refuse before any download; the form keeps it.
        self.el("#pa-url").clear()
        self.el("#pa-url").send_keys("ftp://127.0.0.1/x.yaml")
        self.clear_msg()
        self.el("#pa-submit").click()
        self.wait(lambda: self.msg(), 30, what="the refused link")
        self.assertEqual(self.msg(), "添加配置失败：订阅链接无效：只支持 http/https 链接")
        self.assertEqual(self.el("#pa-url").get_attribute("value"), "ftp://127.0.0.1/x.yaml")
        self.assertEqual(self.add_by_link("small.yaml"), "添加配置：完成")

        # A failing update keeps the old content and shows the last error.
        added = self.profiles()["profiles"][1]["id"]
        os.remove(os.path.join(self.links, "small.yaml"))
        self.clear_msg()
        self.press(added, "update")
        self.wait(lambda: self.msg().startswith("更新配置失败："), 90, what="the failed update")
        record = self.profiles()["profiles"][1]
        self.assertTrue(record["last_error"] and record["has_content"], record)
        self.assertIn(record["last_error"], self.msg())
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, self.row(added) + " .last-error"),
                  what="the last error in the row")
        self.assertEqual(self.text(self.row(added) + " .last-error"), "上次更新失败：" + record["last_error"])


class Tour(PageTest):
    def test_every_view_renders_without_errors_at_both_widths(self):
        self.connected_by_cli()
        self.signed_in()
        self.browser.get_log("browser")  # the 401 that brought up the sign-in form
        os.makedirs(ARTIFACTS, exist_ok=True)
        for width, height in ((1280, 800), (390, 844)):
            self.browser.set_window_size(width, height)
            inner = self.browser.execute_script("return [innerWidth, innerHeight]")
            self.browser.set_window_size(2 * width - inner[0], 2 * height - inner[1])
            for view, ready in (("nodes", "#node-list button"), ("profiles", "#prof-list li"), ("settings", "#s-mixed_port"),
                                ("account", "#acct-actions button"), ("logs", "#log-lines"),
                                ("overrides", "#ov-lines span"), ("custom", "#cu-rules-items li")):
                self.go(view)
                self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, ready), what="the %s view" % view)
                if view == "logs":
                    self.wait(lambda: "webui: signed in" in self.text("#log-lines"), what="the agent's log lines")
                    self.el("#log-filter").send_keys("signed in")
                    self.wait(lambda: all("signed in" in line for line in self.text("#log-lines").splitlines()),
                              what="the filtered lines")
                time.sleep(0.2)
                overflow = self.browser.execute_script(
                    "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
                self.assertLessEqual(overflow, 0, "no sideways scrolling in %s at %d px" % (view, width))
                self.browser.save_screenshot(os.path.join(ARTIFACTS, "%s-zh-%dx%d.png" % (view, width, height)))
                if view == "logs":
                    self.el("#log-filter").clear()
        self.assertEqual([e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"], [])


class UnixForward(socketserver.ThreadingTCPServer):
    """A loopback TCP port relayed to a Unix socket, as `ssh -L` relays a
    browser's port to the control socket."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, path):
        class Relay(socketserver.BaseRequestHandler):
            def handle(self):
                with socket.socket(socket.AF_UNIX) as upstream:
                    upstream.connect(path)
                    def pump(src, dst):
                        with contextlib.suppress(OSError):
                            while data := src.recv(65536):
                                dst.sendall(data)
                        with contextlib.suppress(OSError):
                            dst.shutdown(socket.SHUT_WR)
                    back = threading.Thread(target=pump, args=(upstream, self.request))
                    back.start()
                    pump(self.request, upstream)
                    back.join()
        super().__init__(("127.0.0.1", 0), Relay)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()


class SSHTunnel(PageTest):
    def test_control_socket_pages_need_no_web_password(self):
        forward = UnixForward(self.rig.sock)
        self.addCleanup(forward.server_close)
        self.addCleanup(forward.shutdown)
        url = "http://127.0.0.1:%d/" % forward.port
        self.browser.get(url)
        self.wait(lambda: self.visible("#view-status") and self.text("#st-email") == EMAIL, what="the status view")
        self.assertFalse(self.visible("#signin"))
        self.assertFalse(self.visible("#web-signout"), "no web sign-out without a web session")
        self.assertIsNone(self.browser.execute_script("return sessionStorage.getItem('quorlan.webkey')"))
        self.el('#mode-switch button[data-mode="direct"]').click()
        self.wait(lambda: self.rig.api("GET", "/api/status")[1]["proxy_mode"] == "direct", what="direct mode")
        self.assertEqual([(u, st) for u, st in self.network() if not (isinstance(st, int) and st < 400)], [])
        self.assertEqual([e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"], [])


class InlineScript(html.parser.HTMLParser):
    """Collects what a strict content security policy would refuse."""

    def __init__(self):
        super().__init__()
        self.found = []
        self.in_script = False

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name.startswith("on"):
                self.found.append("%s %s=" % (tag, name))
            if name in ("href", "src", "action") and (value or "").strip().lower().startswith("javascript:"):
                self.found.append("%s %s=javascript:" % (tag, name))
            if name == "style":
                self.found.append("%s style=" % tag)
            if name in ("href", "src") and value and (value.startswith("/") or "://" in value):
                self.found.append("%s %s=%s (not relative)" % (tag, name, value))
        if tag == "script":
            self.in_script = True
            if "src" not in dict(attrs):
                self.found.append("script without src")

    def handle_endtag(self, tag):
        if tag == "script":
            self.in_script = False

    def handle_data(self, data):
        if self.in_script and data.strip():
            self.found.append("inline script text")


class ServedPage(unittest.TestCase):
    """The HTML as the daemon serves it on the web port, with its headers."""

    def test_served_html_has_no_inline_script_and_the_gate_headers(self):
        rig = Rig(service_login=False)
        self.addCleanup(rig.close)
        conn = http.client.HTTPConnection(LAN_IP, WEB_PORT, timeout=10)
        conn.request("GET", "/")
        reply = conn.getresponse()
        page = reply.read().decode()
        conn.close()
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.getheader("Content-Security-Policy"), "frame-ancestors 'none'")
        self.assertEqual(reply.getheader("X-Frame-Options"), "DENY")
        self.assertEqual(reply.getheader("Cache-Control"), "no-store")
        checker = InlineScript()
        checker.feed(page)
        self.assertEqual(checker.found, [])
        # Every script the page names is a file of its own; every script of
        # the pages (also the sections loaded when first opened) passes the
        # checks below.
        named = re.findall(r'<script src="([^"/]+\.js)" defer></script>', page)
        self.assertEqual(len(re.findall(r"<script ", page)), len(named))
        self.assertLessEqual({"app.js", "views.js", "api.js", "i18n.js"}, set(named))
        scripts = sorted(os.path.basename(p) for p in glob.glob(os.path.join(WWW, "*.js")))
        self.assertLessEqual(set(named), set(scripts))
        for name in scripts:
            with open(os.path.join(WWW, name)) as f:
                source = f.read()
            # No markup built from text, no code from text, no absolute or
            # outside address (the proxy lines shown to the user name loopback).
            for pattern in (r"innerHTML|outerHTML|insertAdjacentHTML", r"\beval\(|new Function|document\.write",
                            r"fetch\(\s*[\"'`]/", r"https?://(?!\$\{cred\}127\.0\.0\.1)"):
                found = re.search(pattern, source)
                self.assertIsNone(found, "%s: %s" % (name, found and found.group(0)))


def gather_sections():
    """Test cases of a page section may live in a browser_<section>_test.py
    beside this file (importing PageTest and the helpers from here); their
    classes join this module's, so CTest names every case Class.test_name."""
    import glob
    import importlib
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    sys.modules.setdefault("browser_test", sys.modules["__main__"])
    for path in sorted(glob.glob(os.path.join(here, "browser_*_test.py"))):
        section = importlib.import_module(os.path.basename(path)[:-3])
        for name, value in vars(section).items():
            if isinstance(value, type) and issubclass(value, unittest.TestCase) and name not in globals():
                globals()[name] = value


if __name__ == "__main__":
    gather_sections()
    if os.geteuid() != 0:
        print("browser tests need root for private namespaces", file=sys.stderr)
        sys.exit(77)
    argv = [sys.argv[0], "-v"] + [a for a in sys.argv[1:] if a]
    unittest.main(argv=argv)
