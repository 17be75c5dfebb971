// The updates view: installed and released versions of the agent, the core
// and the router package, and the update with its progress. The server
// edition never updates itself online: it shows the command to run instead.
"use strict";

const UpdateView = {
  busy: false,

  section() { return $("view-updates"); },

  // The section's fixed structure, built once.
  build() {
    const sec = this.section();
    if (sec.firstChild) return;
    const card = document.createElement("article");
    card.className = "card";
    const head = document.createElement("h2");
    head.dataset.i18n = "upd.title";
    const table = document.createElement("table");
    table.id = "upd-table";
    table.className = "upd-table";
    const actions = document.createElement("div");
    actions.className = "row";
    const check = document.createElement("button");
    check.id = "upd-check";
    check.type = "button";
    check.dataset.i18n = "upd.check";
    const apply = document.createElement("button");
    apply.id = "upd-apply";
    apply.type = "button";
    apply.className = "primary";
    apply.hidden = true;
    apply.dataset.i18n = "upd.apply";
    actions.append(check, apply);
    const hint = document.createElement("p");
    hint.id = "upd-hint";
    hint.className = "muted";
    hint.hidden = true;
    const msg = document.createElement("p");
    msg.id = "upd-msg";
    msg.className = "msg";
    msg.setAttribute("role", "status");
    card.append(head, table, actions, hint, msg);
    sec.append(card);
    I18n.apply(sec);
    check.addEventListener("click", () => this.load());
    apply.addEventListener("click", () => this.apply());
  },

  // The server edition installs nothing from here (`available` stays
  // false for its core): whatever the release holds newer is fetched by the
  // command line.
  stateTag(info, server) {
    if (server && (info.newer || info.available)) return tag(t("upd.run_upgrade"), "on");
    return info.available ? tag(t("upd.available"), "on") : tag(t("upd.current"), "");
  },

  row(label, info, server) {
    const tr = document.createElement("tr");
    const cells = [t(label), info.current || "—", info.latest || "—"];
    for (const text of cells) {
      const td = document.createElement("td");
      td.textContent = text;
      tr.append(td);
    }
    const state = document.createElement("td");
    state.append(this.stateTag(info, server));
    tr.append(state);
    return tr;
  },

  render(report) {
    const table = $("upd-table");
    table.replaceChildren();
    const head = document.createElement("tr");
    for (const key of ["upd.part", "upd.installed", "upd.latest", "upd.state"]) {
      const th = document.createElement("th");
      th.textContent = t(key);
      head.append(th);
    }
    const server = state.status && state.status.platform === "server";
    table.append(head, this.row("upd.agent", report.agent, server), this.row("upd.core", report.core, server));
    if (report.package && report.package.latest) table.append(this.row("upd.package", report.package, server));
    const any = report.agent.available || report.core.available || (report.package && report.package.available);
    $("upd-apply").hidden = server || !any;
    $("upd-hint").hidden = !server;
    if (server) $("upd-hint").textContent = t("upd.server_hint");
  },

  async load() {
    this.build();
    if (this.busy) return;
    const msg = $("upd-msg");
    setMsg(msg, t("upd.checking"), true);
    try {
      this.render(await Api.get("api/update/check"));
      setMsg(msg, "");
    } catch (err) {
      setMsg(msg, err.message);
    }
  },

  async apply() {
    if (this.busy) return;
    this.busy = true;
    const button = $("upd-apply");
    const msg = $("upd-msg");
    button.disabled = true;
    try {
      const result = await Api.runJob("api/update/apply", {}, "update_apply",
        (s) => setMsg(msg, t("upd.applying", { s }), true));
      setMsg(msg, result && result.restarting ? t("upd.restarting") : t("upd.done"), true);
    } catch (err) {
      setMsg(msg, t("upd.failed", { e: err.message }));
    } finally {
      this.busy = false;
      button.disabled = false;
    }
  },
};

// The nav entry is the view's to show.
(() => {
  const link = document.querySelector('#nav a[data-view="updates"]');
  if (link) link.hidden = false;
})();
