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

function tag(text, cls) {
  const el = document.createElement("span");
  el.className = `tag ${cls}`;
  el.textContent = text;
  return el;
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

  // The profile list: the built-in plan first, then the imported ones in
  // the index's order. act(action, profile) runs a button's action.
  profiles(list, busy, act) {
    const items = (list.profiles || []).map((p) => {
      const li = document.createElement("li");
      li.dataset.id = p.id;
      li.classList.toggle("active", !!p.active);
      const head = document.createElement("div");
      head.className = "prof-head";
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = p.name;
      head.append(name, tag(t(`prof.kind.${p.kind}`), "kind"));
      if (p.active) head.append(tag(t("prof.active"), "on"));
      if (p.locked) head.append(tag(t("prof.locked"), "lock"));
      li.append(head);

      const facts = [];
      const sub = p.sub_info;
      if (sub && sub.total > 0) {
        facts.push(t("acct.used", { used: fmtBytes((sub.upload || 0) + (sub.download || 0)), total: fmtBytes(sub.total) }));
      }
      if (sub) facts.push(sub.expire > 0 ? t("acct.expire", { date: fmtDate(sub.expire) }) : t("acct.noexpire"));
      if (p.has_content) {
        if (p.updated_at) facts.push(t("prof.updated", { date: fmtDate(p.updated_at) }));
        if (p.size) facts.push(t("prof.size", { size: fmtBytes(p.size) }));
      } else {
        facts.push(t("prof.nocontent"));
      }
      if (p.kind === "url" && p.interval_hours > 0) facts.push(t("prof.every", { h: p.interval_hours }));
      const meta = document.createElement("p");
      meta.className = "muted";
      meta.textContent = facts.join(" · ");
      li.append(meta);
      if (p.kind === "url" && p.url) {
        const link = document.createElement("p");
        link.className = "muted link";
        link.textContent = p.url;
        li.append(link);
      }
      if (p.last_error) {
        const err = document.createElement("p");
        err.className = "msg last-error";
        err.textContent = t("prof.last_error", { e: p.last_error });
        li.append(err);
      }

      const row = document.createElement("div");
      row.className = "row";
      const button = (action, key, cls, enabled) => {
        const b = document.createElement("button");
        b.type = "button";
        b.dataset.action = action;
        b.textContent = t(key);
        if (cls) b.className = cls;
        b.disabled = busy || !enabled;
        b.addEventListener("click", () => act(action, p));
        row.append(b);
      };
      if (!p.active) button("activate", "prof.use", "primary", p.has_content);
      if (p.kind === "url") button("update", "prof.update", "", true);
      if (!p.locked) {
        button("edit", "prof.rename", "", true);
        button("delete", "prof.delete", "danger", !p.active);
      }
      li.append(row);
      return li;
    });
    $("prof-list").replaceChildren(...items);
    $("prof-limits").textContent = list.max_profiles
      ? t("prof.limits", { n: list.max_profiles, size: fmtBytes(list.max_bytes) }) : "";
    for (const id of ["pa-ua", "pe-ua"]) $(id).placeholder = list.default_ua ? t("prof.ua_default", { ua: list.default_ua }) : "";
  },

  // The edit form for one imported profile; link fields for link profiles only.
  profileEdit(p) {
    $("prof-edit").hidden = !p;
    if (!p) return;
    $("prof-edit").dataset.id = p.id;
    $("pe-name").value = p.name;
    $("pe-link").hidden = p.kind !== "url";
    $("pe-url").value = p.url || "";
    $("pe-ua").value = p.ua || "";
    $("pe-interval").value = p.interval_hours || 0;
    setMsg($("pe-msg"), "");
  },

  upload(done, total) {
    const pct = total > 0 ? Math.floor((done * 100) / total) : 0;
    $("pu-progress").hidden = false;
    $("pu-bar").value = pct;
    $("pu-text").textContent = t("prof.sending", { done: fmtBytes(done), total: fmtBytes(total), pct });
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
