// The diagnostics view: the exit-IP check, the diagnostic report grouped
// into cards, and the report as plain text for a support request.
"use strict";

// The report's keys by group; texts are shown as they come, flags as
// yes/no, listings as code blocks.
const DIAG_GROUPS = [
  ["agent", ["time", "agent_version", "pkg_version", "arch", "platform", "model", "firmware", "email", "profile"]],
  ["core", ["connected", "core_running", "core_version", "core_error", "has_subscription", "mode", "proxy_mode",
    "port_only", "tun_present", "active_nodes"]],
  // The daemon leaves out what its edition does not have (no firewall on
  // the server): a group with nothing present shows no card.
  ["firewall", ["fw_backend", "fw_error", "fw_forward_packets", "fw_dns_packets", "fw_mark_packets",
    "fw_steered_packets", "fw_before_flow_offload", "wan_guard", "wan_scope",
    "gw_lan_dev", "gw_lan_ip", "gw_ip_forward", "gw_forward_policy", "gw_applied", "gw_error", "gw_docker",
    "gw_dns_owned"]],
  ["dns", ["dns_resolved", "dns_hijacked", "core_dns_ok", "core_dns_error"]],
  ["network", ["probe_204_ok", "probe_204_error", "wan_ipv4_ok", "wan_ipv4_error", "wan_ipv6_ok", "wan_ipv6_error",
    "exit_ip", "exit_country", "exit_error"]],
  ["routes", ["default_route", "ip_rules", "tun_routes", "mangle_rules", "vendor_tables"]],
];

// Flags whose "no" is a fault worth colouring.
const DIAG_GOOD_WHEN_TRUE = new Set(["core_running", "core_dns_ok", "probe_204_ok", "wan_ipv4_ok", "wan_ipv6_ok"]);
const DIAG_LISTINGS = new Set(["active_nodes", "default_route", "ip_rules", "tun_routes", "mangle_rules",
  "vendor_tables"]);

function diagProfileText(p) {
  if (!p || typeof p !== "object") return "";
  const parts = [`${p.name} (${p.kind}, ${p.id})`];
  if (p.size) parts.push(fmtBytes(p.size));
  if (p.updated_at) parts.push(fmtDate(p.updated_at));
  return parts.join(" · ");
}

// The capture mode in words; a mode without a label is shown as it comes.
function diagModeText(mode) {
  const key = `diag.mode.${mode}`;
  const text = t(key);
  return text === key ? String(mode) : text;
}

function diagValue(key, value) {
  if (key === "profile") return document.createTextNode(diagProfileText(value));
  if (key === "mode") return document.createTextNode(diagModeText(value));
  if (typeof value === "boolean") {
    const cls = DIAG_GOOD_WHEN_TRUE.has(key) ? (value ? "good" : "fail") : "none";
    return tag(value ? t("diag.yes") : t("diag.no"), cls);
  }
  if (DIAG_LISTINGS.has(key)) {
    const pre = document.createElement("pre");
    pre.className = "code";
    pre.textContent = String(value);
    return pre;
  }
  return document.createTextNode(String(value));
}

const DiagViews = {
  report(d) {
    const box = $("diag-report");
    box.replaceChildren();
    if (!d) return;
    for (const [group, keys] of DIAG_GROUPS) {
      const present = keys.filter((k) => d[k] !== undefined && d[k] !== null && d[k] !== "");
      if (!present.length) continue;
      const card = document.createElement("article");
      card.className = "card";
      card.dataset.group = group;
      const h = document.createElement("h2");
      h.textContent = t(`diag.g.${group}`);
      const dl = document.createElement("dl");
      dl.className = "kv";
      for (const key of present) {
        const dt = document.createElement("dt");
        dt.textContent = t(`diag.k.${key}`);
        dt.title = key;
        const dd = document.createElement("dd");
        dd.dataset.key = key;
        dd.append(diagValue(key, d[key]));
        dl.append(dt, dd);
      }
      card.append(h, dl);
      box.append(card);
    }
  },

  // The report for support staff: the raw keys, one per line, grouped;
  // listings indented below their key.
  text(d) {
    const lines = [];
    const seen = new Set();
    const put = (key) => {
      seen.add(key);
      const v = d[key];
      if (v === undefined || v === null || v === "") return;
      if (key === "profile") lines.push(`${key}: ${JSON.stringify(v)}`);
      else if (DIAG_LISTINGS.has(key)) lines.push(`${key}:`, ...String(v).split("\n").map((l) => `  ${l}`));
      else lines.push(`${key}: ${v}`);
    };
    for (const [group, keys] of DIAG_GROUPS) {
      const head = lines.length;
      lines.push(`[${group}]`);
      keys.forEach(put);
      if (lines.length === head + 1) lines.pop();  // nothing of this group
      else lines.push("");
    }
    const rest = Object.keys(d).filter((k) => !seen.has(k));
    if (rest.length) {
      lines.push("[other]");
      rest.forEach(put);
    }
    return lines.join("\n").trim() + "\n";
  },

  ipEntry(e) {
    if (!e || !e.ip) return `${t("diag.ip_failed")}${e && e.error ? `：${e.error}` : ""}`;
    return [e.ip, e.location, e.source ? `(${e.source})` : ""].filter(Boolean).join(" ");
  },

  ipcheck(r) {
    $("ipcheck-result").hidden = !r;
    if (!r) return;
    $("ipcheck-china").textContent = this.ipEntry(r.china);
    $("ipcheck-world").textContent = this.ipEntry(r.world);
  },
};

// ---- actions

const Diag = {
  report: null,
  ipResult: null,

  show() {
    DiagViews.report(this.report);
    DiagViews.ipcheck(this.ipResult);
  },

  async run() {
    const button = $("btn-diag-run");
    const msg = $("diag-msg");
    button.disabled = true;
    setMsg(msg, "");
    $("diag-text").hidden = true;
    $("diag-job").hidden = false;
    const name = t("job.diagnose");
    try {
      this.report = await Api.runJob("api/diagnose", {}, "diagnose",
        (s) => { $("diag-job-text").textContent = t("job.running", { name, s }); });
      $("btn-diag-copy").hidden = false;
      DiagViews.report(this.report);
    } catch (err) {
      setMsg(msg, t("job.failed", { name, e: err.message }));
    } finally {
      $("diag-job").hidden = true;
      button.disabled = false;
    }
  },

  // The clipboard API needs a secure page; on plain HTTP on the LAN the
  // text is selected in a box and copied the old way, or by hand.
  async copy() {
    if (!this.report) return;
    const text = DiagViews.text(this.report);
    const box = $("diag-text");
    box.value = text;
    const msg = $("diag-msg");
    try {
      if (!navigator.clipboard || !window.isSecureContext) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
      box.hidden = true;
      setMsg(msg, t("diag.copied"), true);
    } catch {
      box.hidden = false;
      box.focus();
      box.select();
      let copied = false;
      try { copied = document.execCommand("copy"); } catch { copied = false; }
      setMsg(msg, copied ? t("diag.copied") : t("diag.copy_by_hand"), copied);
    }
  },

  async ipcheck() {
    const button = $("btn-ipcheck");
    const msg = $("ipcheck-msg");
    button.disabled = true;
    setMsg(msg, "");
    $("ipcheck-job").hidden = false;
    try {
      this.ipResult = await Api.runJob("api/ipcheck", {}, "ipcheck", () => {});
      DiagViews.ipcheck(this.ipResult);
    } catch (err) {
      setMsg(msg, t("job.failed", { name: t("job.ipcheck"), e: err.message }));
    } finally {
      $("ipcheck-job").hidden = true;
      button.disabled = false;
    }
  },

  wire() {
    $("btn-diag-run").addEventListener("click", () => this.run());
    $("btn-diag-copy").addEventListener("click", () => this.copy());
    $("btn-ipcheck").addEventListener("click", () => this.ipcheck());
  },
};
