// Rendering of the API's records into the page; no calls from here.
"use strict";

const $ = (id) => document.getElementById(id);
const t = (key, args) => I18n.t(key, args);

function fmtBytes(n) {
  if (!(n > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB", "PB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return `${n >= 100 || i === 0 ? Math.round(n) : n.toFixed(1)} ${units[i]}`;
}

function fmtDate(unix) {
  return new Date(unix * 1000).toLocaleString(I18n.lang === "en" ? "en-GB" : "zh-CN",
    { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

// Delay figures: green up to 200 ms, amber up to 500 ms, red above; 0 is a
// failed test.
function delayView(ms) {
  if (ms === undefined || ms === null) return { cls: "none", text: "—" };
  if (!(ms > 0)) return { cls: "fail", text: t("nodes.timeout") };
  return { cls: ms <= 200 ? "good" : ms <= 500 ? "fair" : "slow", text: `${ms} ms` };
}

function setMsg(el, text, ok = false) {
  el.textContent = text || "";
  el.classList.toggle("ok", ok);
}

const Views = {
  // The connection pill in the header, from the status and a running connect.
  pill(st, busy) {
    const pill = $("conn-pill");
    let state = "off";
    if (busy) state = "busy";
    else if (st.connected) state = st.core_running ? "on" : "busy";
    pill.dataset.state = state;
    const key = busy ? "state.busy" : st.connected ? (st.core_running ? "state.on" : "state.down") : "state.off";
    pill.dataset.i18n = key;
    pill.textContent = t(key);
  },

  status(st, busy) {
    this.pill(st, busy);
    $("web-signout").hidden = !st.webui_session;
    $("st-conn").textContent = $("conn-pill").textContent;
    $("st-core").textContent = !st.has_subscription ? t("conn.nosub")
      : st.core_version ? t("conn.core", { v: st.core_version }) : st.core_error || "";
    $("btn-connect").disabled = busy || st.connected || !st.has_subscription;
    $("btn-disconnect").disabled = busy || !st.connected;
    $("btn-reconnect").disabled = busy || !st.connected;
    this.account(st);
    for (const b of $("mode-switch").querySelectorAll("button")) {
      b.setAttribute("aria-pressed", String(b.dataset.mode === st.proxy_mode));
    }
    $("mode-desc").textContent = st.proxy_mode ? t(`mode.desc.${st.proxy_mode}`) : "";
    this.server(st.server);
    $("st-version").textContent = st.version || "—";
  },

  account(st) {
    const who = st.logged_in ? st.email
      : st.session_expired ? t("acct.expired", { email: st.last_email || "" }) : t("acct.none");
    $("st-email").textContent = who;
    const sub = st.sub_info;
    const meter = $("st-traffic");
    const lines = [];
    if (sub && sub.total > 0) {
      const used = (sub.upload || 0) + (sub.download || 0);
      const share = Math.min(1, used / sub.total);
      meter.hidden = false;
      meter.firstElementChild.style.width = `${(share * 100).toFixed(1)}%`;
      meter.classList.toggle("high", share >= 0.8 && share < 1);
      meter.classList.toggle("full", share >= 1);
      lines.push(t("acct.used", { used: fmtBytes(used), total: fmtBytes(sub.total) }));
    } else {
      meter.hidden = true;
    }
    if (sub) lines.push(sub.expire > 0 ? t("acct.expire", { date: fmtDate(sub.expire) }) : t("acct.noexpire"));
    if (st.server && st.server.sub_updated_at) lines.push(t("acct.updated", { date: fmtDate(st.server.sub_updated_at) }));
    $("st-plan").textContent = lines.join(" · ");

    $("acct-state").textContent = st.logged_in ? t("acct.signed", { email: st.email }) : who;
    $("acct-plan").textContent = lines.join(" · ");
    $("acct-login").hidden = !!st.logged_in;
    $("acct-actions").hidden = !st.logged_in;
  },

  server(srv) {
    if (!srv) {
      for (const id of ["st-port", "st-tun", "st-webui"]) $(id).textContent = "—";
      return;
    }
    const port = srv.mixed_port || 7890;
    $("st-port").textContent = `127.0.0.1:${port}`;
    const lan = [srv.allow_lan ? t("port.lan_on") : t("port.lan_off")];
    if (srv.proxy_auth) lan.push(t("port.auth"));
    $("st-lan").textContent = lan.join(" · ");
    const cred = srv.proxy_auth ? "quorlan:<password>@" : "";
    $("st-env").textContent =
      `export http_proxy=http://${cred}127.0.0.1:${port}\n` +
      `export https_proxy=http://${cred}127.0.0.1:${port}\n` +
      `export all_proxy=socks5://${cred}127.0.0.1:${port}`;
    $("st-tun").textContent = (srv.tun ? t("on") : t("off")) + (srv.tun_trial ? t("sys.trial") : "");
    const web = srv.webui || {};
    const webText = !web.enabled ? t("off")
      : web.listening ? t("sys.listening", { port: web.port }) : `${t("sys.notlistening")}${web.error ? `: ${web.error}` : ""}`;
    $("st-webui").textContent = web.listening && web.urls && web.urls.length
      ? `${webText} · ${t("sys.open_at", { urls: web.urls.join(" ") })}` : webText;
    $("s-tun-info").textContent = t("set.tun_state", { on: srv.tun ? t("on") : t("off"), ex: "—" });
  },

  // Node groups are the core's proxies that list members.
  groups(nodes) {
    const list = Object.values(nodes || {}).filter((p) => Array.isArray(p.all) && p.all.length > 0);
    return list.sort((a, b) => (a.name === "GLOBAL") - (b.name === "GLOBAL"));
  },

  nodes(nodes, groupName, delays, onPick) {
    const groups = this.groups(nodes);
    const select = $("group-select");
    const names = groups.map((g) => g.name);
    if ([...select.options].map((o) => o.value).join("\n") !== names.join("\n")) {
      select.replaceChildren(...names.map((n) => new Option(n, n)));
    }
    const group = groups.find((g) => g.name === groupName) || groups[0];
    const list = $("node-list");
    if (!group) {
      list.replaceChildren();
      $("group-now").textContent = "";
      return null;
    }
    select.value = group.name;
    const selectable = group.type === "Selector";
    $("group-now").textContent = t("nodes.now", { name: group.now || "—" }) + (selectable ? "" : ` · ${t("nodes.fixed")}`);
    const items = group.all.map((member) => {
      const history = nodes[member] && nodes[member].history;
      const last = history && history.length ? history[history.length - 1].delay : undefined;
      // A delay test leaves out the members that failed it.
      const d = delayView(delays ? (delays[member] ?? 0) : last);
      const li = document.createElement("li");
      const b = document.createElement("button");
      b.type = "button";
      b.dataset.node = member;
      b.setAttribute("aria-pressed", String(member === group.now));
      b.disabled = !selectable;
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = member;
      const delay = document.createElement("span");
      delay.className = `delay ${d.cls}`;
      delay.textContent = d.text;
      b.append(name, delay);
      b.addEventListener("click", () => onPick(group.name, member));
      li.append(b);
      return li;
    });
    list.replaceChildren(...items);
    return group.name;
  },

  settings(s) {
    const form = $("settings-form");
    for (const el of form.elements) {
      if (!el.name || !(el.name in s)) continue;
      if (el.type === "checkbox") el.checked = !!s[el.name];
      else el.value = s[el.name] ?? "";
    }
    if (!s.mixed_port) $("s-mixed_port").value = 7890;
    if (!s.line) $("s-line").value = "auto";  // an empty line would keep the stored one
    if (!s.allow_lan) $("s-allow_lan").checked = false;
    $("s-proxy_password").value = "";
    $("s-clear_proxy_password").checked = false;
    $("s-tun-info").textContent = t("set.tun_state", { on: s.host_tun ? t("on") : t("off"), ex: s.tun_exclude || "—" });
  },

  logs(lines, filter) {
    const needle = filter.trim().toLowerCase();
    const shown = needle ? lines.filter((l) => l.toLowerCase().includes(needle)) : lines;
    const pre = $("log-lines");
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 8;
    pre.textContent = shown.length ? shown.join("\n") : t("logs.empty");
    if (atEnd) pre.scrollTop = pre.scrollHeight;
  },
};
