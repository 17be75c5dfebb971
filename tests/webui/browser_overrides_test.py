"""The override editor and the custom-list forms in the page, against the
real daemon and the stand-in core: what the page shows is checked against
the daemon's own report and the core's configuration file. Run through
browser_test.py (gather_sections)."""

import base64
import os
import re
import unittest

from selenium.webdriver.common.by import By

from browser_test import ARTIFACTS, WWW, PageTest

# Line 4 names a member the plan does not have; line 7 has a rule type the
# core does not know.
BROKEN = """proxy-groups:
  - name: OV-GROUP
    type: select
    proxies: [node-a, no-such-node]
rules:
  - DOMAIN-SUFFIX,example.org,OV-GROUP
  - NOT-A-RULE,example.net,OV-GROUP
  - MATCH,OV-GROUP
"""

GOOD = """proxy-groups:
  - name: OV-GROUP
    type: select
    proxies: [node-a, node-b, DIRECT]
rules:
  - DOMAIN-SUFFIX,example.org,OV-GROUP
  - MATCH,OV-GROUP
"""


class SectionPage(PageTest):
    def core_config(self):
        with open(os.path.join(self.rig.state, "run", "config.yaml")) as f:
            return f.read()

    def put_text(self, css, text):
        """Sets a text field's value as typing would, with its input event."""
        self.browser.execute_script("""
            const el = document.querySelector(arguments[0]);
            el.value = arguments[1];
            el.dispatchEvent(new Event("input"));""", css, text)

    def click(self, css):
        """Clicks an element brought to the middle of the window, clear of
        the sticky header."""
        found = self.el(css)
        self.browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", found)
        found.click()

    def shot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.browser.save_screenshot(os.path.join(ARTIFACTS, name))

    def open_overrides(self):
        self.signed_in()
        self.go("overrides")
        # The saved text (the starter text while none is saved) is in the editor.
        self.wait(lambda: self.el("#ov-text").get_attribute("value").startswith("# 配置覆写"),
                  what="the override text")
        self.wait(lambda: self.text("#ov-state"), what="the override's state")

    def report(self):
        return self.rig.api("POST", "/api/override/report", {"id": "quorlan"})[1]

    def info(self):
        return self.rig.api("POST", "/api/override/info", {"id": "quorlan"})[1]


class Overrides(SectionPage):
    def test_check_lists_the_issues_and_marks_their_lines(self):
        self.open_overrides()
        self.assertEqual(self.el("#ov-profile").get_attribute("value"), "quorlan")
        self.put_text("#ov-text", BROKEN)
        self.wait(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#ov-lines span")) == 9,
                  what="a number for every line")
        self.click("#ov-check")
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#ov-issues li"), 60, what="the issues")

        # The page lists the daemon's kept report, issue by issue.
        report = self.report()
        self.assertFalse(report["ok"], report)
        shown = [(li.get_attribute("data-line"), li.get_attribute("class"), li.find_element(By.CSS_SELECTOR, ".text").text)
                 for li in self.browser.find_elements(By.CSS_SELECTOR, "#ov-issues li")]
        self.assertEqual(shown, [(str(i["line"]) if i.get("line") else None, i["level"], i["msg"])
                                 for i in report["issues"]])
        lines = {i["line"] for i in report["issues"] if i["level"] == "error"}
        self.assertTrue({4, 7} <= lines, report)

        # Those lines, and only lines with issues, are marked in the gutter.
        marked = {int(s.get_attribute("data-line")): s.get_attribute("class")
                  for s in self.browser.find_elements(By.CSS_SELECTOR, "#ov-lines span.mark")}
        self.assertEqual(marked, {line: "mark " + ("error" if any(i["level"] == "error" and i.get("line") == line
                                                                   for i in report["issues"]) else "warning")
                                  for line in {i["line"] for i in report["issues"] if i.get("line")}})
        self.assertIn("检查未通过", self.text("#ov-msg"))
        self.browser.execute_script("document.getElementById('ov-issues').scrollIntoView({block: 'end'})")
        self.shot("overrides-check-zh-1280x800.png")

        # A click on an issue selects its line in the editor.
        self.click('#ov-issues li[data-line="7"]')
        selected = self.browser.execute_script(
            "const a = document.getElementById('ov-text'); return a.value.substring(a.selectionStart, a.selectionEnd)")
        self.assertEqual(selected, "  - NOT-A-RULE,example.net,OV-GROUP")

        # An enabled save of that text is refused and stores nothing.
        self.click("#ov-save-on")
        self.wait(lambda: "覆写未通过检测，未保存" in self.text("#ov-msg"), 60, what="the refused save")
        self.assertFalse(self.info()["saved"])

    def test_save_enabled_reaches_the_core_then_the_fallback_shows_then_delete(self):
        self.connected_by_cli()
        self.open_overrides()
        self.put_text("#ov-text", GOOD)
        self.click("#ov-save-on")
        self.wait(lambda: self.text("#ov-msg") == "已保存并启用", 60, what="the saved message")
        config = self.core_config()
        self.assertIn("OV-GROUP", config)
        self.assertIn("DOMAIN-SUFFIX,example.org,OV-GROUP", config)
        self.assertIn("node-a", config, "the plan's nodes stay")
        self.assertTrue(self.info()["enabled"])
        self.wait(lambda: self.text("#ov-state").startswith("覆写已启用"), what="the enabled state")
        self.wait(lambda: self.text("#ov-render").startswith("上次生成配置：覆写已应用"), what="the applied status")

        # The core now refuses configurations with the override's group:
        # connecting again falls back to the plan and the page says why.
        with open(os.path.join(self.rig.state, "standin.env"), "a") as f:
            f.write("MIHOMO_STANDIN_REJECT_IF=OV-GROUP\n")
        # (Without its installed configuration the connect renders anew.)
        self.rig.cli("disconnect")
        os.remove(os.path.join(self.rig.state, "run", "config.yaml"))
        self.connected_by_cli()
        self.assertNotIn("OV-GROUP", self.core_config())
        status = self.info()["status"]
        self.assertFalse(status["applied"], status)
        self.browser.refresh()
        self.wait(lambda: self.text("#ov-render").startswith("上次生成配置：覆写未生效：内核检测未通过："),
                  what="the not-applied status")
        self.assertIn(status["reason"], self.text("#ov-render"))
        self.assertIn("msg", self.el("#ov-render").get_attribute("class"))
        self.shot("overrides-fallback-zh-1280x800.png")

        # Delete, after a question: the state and the editor go back to none.
        self.click("#ov-delete")
        alert = self.browser.switch_to.alert
        self.assertIn("删除", alert.text)
        alert.accept()
        self.wait(lambda: self.text("#ov-msg") == "覆写已删除", 60, what="the deleted message")
        self.assertFalse(self.info()["saved"])
        self.wait(lambda: self.text("#ov-state").startswith("还没有保存覆写"), what="no override")
        self.assertTrue(self.el("#ov-text").get_attribute("value").startswith("# 配置覆写"))
        self.assertFalse(self.el("#ov-delete").is_enabled())

    def test_save_disabled_keeps_a_draft_and_the_starter_text_loads(self):
        self.open_overrides()
        self.put_text("#ov-text", BROKEN)
        self.click("#ov-save-off")
        self.wait(lambda: self.text("#ov-msg") == "已保存（未启用）", 60, what="the saved draft")
        info = self.info()
        self.assertEqual((info["saved"], info["enabled"]), (True, False))
        self.wait(lambda: self.text("#ov-state").startswith("覆写已保存，未启用"), what="the draft state")

        # A fresh load shows the draft; the starter text replaces it in the
        # editor only.
        self.browser.refresh()
        self.wait(lambda: self.el("#ov-text").get_attribute("value") == BROKEN, what="the saved draft in the editor")
        self.click("#ov-default")
        self.wait(lambda: self.text("#ov-msg").startswith("已载入起步模板"), what="the starter text")
        text = self.el("#ov-text").get_attribute("value")
        self.assertTrue(text.startswith("# 配置覆写：这里的 proxy-groups / rule-providers / rules 会整体替换配置自带的部分。"))
        self.assertIn("name: Proxy", text)
        self.assertIn("MATCH,Proxy", text)
        self.assertNotIn("192.0.2.10", text, "no node's server in the starter text")
        self.assertEqual(self.info()["bytes"], len(BROKEN.encode()))

        # English texts for the view.
        self.click("#lang-switch")
        self.wait(lambda: self.text("#ov-check") == "Check", what="English buttons")
        self.wait(lambda: self.text("#ov-state").startswith("Override saved, not enabled"), what="the English state")
        self.shot("overrides-en-1280x800.png")

    def test_a_text_larger_than_a_request_body_goes_through_the_upload_slot(self):
        self.open_overrides()
        # Past the inline body limit, and past one download chunk (192 KiB).
        padding = "".join("# filler line %05d %s\n" % (i, "x" * 60) for i in range(3000))
        self.put_text("#ov-text", GOOD + padding)
        self.network()
        self.click("#ov-save-off")
        self.wait(lambda: self.text("#ov-msg") == "已保存（未启用）", 60, what="the saved large draft")
        urls = [u for u, _ in self.network()]
        self.assertTrue(any(str(u).endswith("api/profiles/upload/chunk") for u in urls), urls)
        self.assertEqual(self.info()["bytes"], len((GOOD + padding).encode()))
        # Read back in two download chunks.
        self.browser.refresh()
        self.wait(lambda: self.el("#ov-text").get_attribute("value") == GOOD + padding, what="the large text read back")


class CustomLists(SectionPage):
    def open_custom(self):
        self.signed_in()
        self.go("custom")
        self.wait(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, ".cu-card[data-loaded]")) == 4,
                  what="the custom lists")

    def add_rule(self, rule_type, value, target):
        self.browser.execute_script("document.getElementById('cu-rules-type').value = arguments[0]", rule_type)
        for field, text in (("value", value), ("target", target)):
            box = self.el("#cu-rules-" + field)
            box.clear()
            box.send_keys(text)
        self.click("#cu-rules-add")

    def test_a_rule_and_a_fake_ip_entry_saved_from_the_forms_reach_the_core(self):
        self.connected_by_cli()
        self.open_custom()
        self.add_rule("DOMAIN-SUFFIX", "example.net", "Proxy")
        self.wait(lambda: self.text("#cu-rules-state") == "有未保存的修改", what="the unsaved mark")
        self.click("#cu-rules-save")
        self.wait(lambda: self.text("#cu-rules-msg") == "保存规则：完成", 60, what="the saved rules")
        self.assertIn("DOMAIN-SUFFIX,example.net,Proxy", self.core_config())
        self.assertEqual(self.rig.api("GET", "/api/rules")[1]["rules"],
                         [{"type": "DOMAIN-SUFFIX", "value": "example.net", "target": "Proxy"}])

        box = self.el("#cu-domains-domain")
        box.send_keys("+.LAN.example")
        self.click("#cu-domains-add")
        self.click("#cu-domains-save")
        self.wait(lambda: self.text("#cu-domains-msg") == "保存 Fake-IP 过滤：完成", 60, what="the saved filter")
        self.assertIn("+.LAN.example", self.core_config())

        # Edit the rule in place, then remove it: the stored list follows.
        self.click('#cu-rules-items li[data-index="0"] .cu-edit')
        self.wait(lambda: self.el("#cu-rules-value").get_attribute("value") == "example.net", what="the rule in the form")
        box = self.el("#cu-rules-value")
        box.clear()
        box.send_keys("example.com")
        self.click("#cu-rules-add")
        self.click("#cu-rules-save")
        self.wait(lambda: self.text("#cu-rules-msg") == "保存规则：完成" and not self.text("#cu-rules-state"), 60,
                  what="the edited rule saved")
        self.assertIn("DOMAIN-SUFFIX,example.com,Proxy", self.core_config())
        self.click('#cu-rules-items li[data-index="0"] .cu-remove')
        self.click("#cu-rules-save")
        self.wait(lambda: self.text("#cu-rules-msg") == "保存规则：完成" and not self.text("#cu-rules-state"), 60,
                  what="the emptied list saved")
        self.assertEqual(self.rig.api("GET", "/api/rules")[1]["rules"], [])
        self.assertNotIn("example.com,Proxy", self.core_config())
        self.shot("custom-zh-1280x800.png")

    def test_an_invalid_entry_shows_the_daemons_message_at_it(self):
        self.open_custom()
        self.add_rule("DOMAIN", "ok.example", "DIRECT")
        self.add_rule("IP-CIDR", "not-a-cidr", "DIRECT")
        self.click("#cu-rules-save")
        want = 'rule 2: invalid CIDR "not-a-cidr"'
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#cu-rules-items li.invalid'), 60,
                  what="the marked entry")
        marked = self.browser.find_elements(By.CSS_SELECTOR, "#cu-rules-items li.invalid")
        self.assertEqual([li.get_attribute("data-index") for li in marked], ["1"])
        self.assertEqual(marked[0].find_element(By.CSS_SELECTOR, ".cu-error").text, want)
        self.assertEqual(self.text("#cu-rules-msg"), "保存规则失败：" + want)
        self.assertEqual(self.rig.api("GET", "/api/rules")[1]["rules"], [], "nothing stored")

        # A group whose name is a built-in policy: the daemon's Chinese text.
        self.el("#cu-groups-name").send_keys("direct")
        self.el("#cu-groups-proxies").send_keys("node-a")
        self.click("#cu-groups-add")
        self.click("#cu-groups-save")
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#cu-groups-items li.invalid'), 60,
                  what="the marked group")
        self.assertEqual(self.text('#cu-groups-items li.invalid .cu-error'), "策略组 1: 策略组名称与内置策略冲突: direct")
        self.browser.execute_script("window.scrollTo(0, 0)")
        self.shot("custom-invalid-zh-1280x800.png")

    def test_rule_targets_offer_the_plan_groups_while_an_imported_profile_runs(self):
        profile = ("proxies:\n  - {name: own-a, type: ss, server: 198.51.100.30, port: 8388, cipher: aes-128-gcm, "
                   "password: pa}\nproxy-groups:\n  - {name: OWN, type: select, proxies: [own-a]}\nrules:\n"
                   "  - MATCH,OWN\n").encode()
        begun = self.rig.api("POST", "/api/profiles/upload/begin", {"size": len(profile), "encoding": ""})[1]
        self.rig.api("POST", "/api/profiles/upload/chunk",
                     {"upload_id": begun["upload_id"], "offset": 0, "data": base64.b64encode(profile).decode()})
        status, reply = self.rig.api("POST", "/api/profiles/upload/finish?wait=1",
                                     {"upload_id": begun["upload_id"], "name": "own", "id": "", "activate": True})
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.rig.api("GET", "/api/rules")[1].get("plan_groups"), ["Proxy"])
        self.open_custom()
        self.wait(lambda: "Proxy" in [o.get_attribute("value") for o in
                                      self.browser.find_elements(By.CSS_SELECTOR, "#cu-rules-targets option")],
                  what="the plan's group among the targets")


class SectionSources(unittest.TestCase):
    """The section scripts follow the pages' rules: no markup or code built
    from text, relative addresses only."""

    def test_no_markup_from_text_and_no_outside_address(self):
        for name in ("views_overrides.js", "views_custom.js"):
            with open(os.path.join(WWW, name)) as f:
                source = f.read()
            for pattern in (r"innerHTML|outerHTML|insertAdjacentHTML", r"\beval\(|new Function|document\.write",
                            r"fetch\(\s*[\"'`]/", r"https?://"):
                found = re.search(pattern, source)
                self.assertIsNone(found, "%s: %s" % (name, found and found.group(0)))
