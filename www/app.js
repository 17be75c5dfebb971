// The page's controller: sign-in, views by the URL's fragment, the status
// poll, and the actions of each view.
"use strict";

const state = {
  status: null,
  view: "status",
  busy: false,          // a connect, reconnect or disconnect is under way
  group: "",
  delays: {},           // group name -> {member: ms} from the last delay test
  settings: null,
  profiles: null,       // the last /api/profiles reply
  profBusy: false,      // a profile operation is under way
  logSource: "agent",
  logs: { agent: [], core: [] },
  pollTimer: 0,
};

const VIEWS = ["status", "nodes", "settings", "account", "logs",
  "profiles", "overrides", "custom", "updates", "dashboard", "diagnostics"];

function showSignIn() {
  $("app").hidden = true;
  $("signin").hidden = false;
  $("web-signout").hidden = true;
  setMsg($("load-msg"), "");
  $("signin-password").focus();
}

function showApp() {
  $("signin").hidden = true;
  $("app").hidden = false;
  setMsg($("load-msg"), "");
}

async function refreshStatus() {
  try {
    const st = await Api.get("api/status");
    state.status = st;
    showApp();
    Views.status(st, state.busy);
    DashView.status(st);
    return st;
  } catch (err) {
    if (err.status !== 401) setMsg($("load-msg"), err.message);
    return null;
  }
}

function schedulePoll() {
  clearTimeout(state.pollTimer);
  const period = state.view === "logs" ? 2000 : 4000;
  state.pollTimer = setTimeout(async () => {
    if (!document.hidden && !$("app").hidden) {
      if (state.view === "logs" && $("log-follow").checked) await loadLogs();
      else if (state.view === "status" || state.view === "account") await refreshStatus();
    }
    schedulePoll();
  }, period);
}

function route() {
  const wanted = location.hash.replace(/^#/, "");
  const link = document.querySelector(`#nav a[data-view="${VIEWS.includes(wanted) ? wanted : "status"}"]`);
  state.view = link && !link.hidden ? link.dataset.view : "status";
  for (const a of document.querySelectorAll("#nav a")) {
    if (a.dataset.view === state.view) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  for (const sec of document.querySelectorAll("section.view[data-view]")) sec.hidden = sec.dataset.view !== state.view;
  if (state.view === "nodes") loadNodes();
  if (state.view === "settings") loadSettings();
  if (state.view === "profiles") loadProfiles();
  if (state.view === "logs") loadLogs();
  if (state.view === "diagnostics") Diag.show();
  if (state.view === "updates") UpdateView.load();
  if (state.view === "status" || state.view === "account") refreshStatus();
  if (SECTION_FILES[state.view]) openSection(state.view);
  schedulePoll();
}

// ---- sections whose code loads the first time they are opened

// A section's script registers {open(), relabel()} here when it runs.
const Sections = {};
const SECTION_FILES = { overrides: "views_overrides.js", custom: "views_custom.js" };

function openSection(view) {
  if (Sections[view]) {
    Sections[view].open();
    return;
  }
  if (document.querySelector(`script[data-section="${view}"]`)) return;  // still loading
  const script = document.createElement("script");
  script.src = SECTION_FILES[view];
  script.dataset.section = view;
  script.addEventListener("load", () => {
    if (Sections[view] && state.view === view) Sections[view].open();
  });
  script.addEventListener("error", () => {
    script.remove();
    setMsg($("load-msg"), t("err.network"));
  });
  document.head.append(script);
}

// ---- sign-in with the web password

let retryTimer = 0;

async function signIn(ev) {
  ev.preventDefault();
  const button = $("signin-submit");
  const msg = $("signin-msg");
  button.disabled = true;
  setMsg(msg, t("signin.busy"), true);
  try {
    await Api.signIn($("signin-password").value);
    $("signin-password").value = "";
    setMsg(msg, "");
    button.disabled = false;
    await refreshStatus();
    route();
  } catch (err) {
    setMsg(msg, err.message);
    const wait = err.status === 429 ? Number(err.data.retry_after) || 0 : 0;
    clearTimeout(retryTimer);
    if (wait > 0) retryTimer = setTimeout(() => { button.disabled = false; }, wait * 1000);
    else button.disabled = false;
  }
}

async function signOutWeb() {
  await Api.signOut().catch(() => {});
  state.status = null;
  showSignIn();
}

// ---- connection

function jobBox(box, text) {
  $(box).hidden = false;
  if (text !== undefined) $("job-text").textContent = text;
}

async function connect() {
  const msg = $("conn-msg");
  setMsg(msg, "");
  state.busy = true;
  if (state.status) Views.status(state.status, true);
  const name = t("job.connect");
  jobBox("job-box", t("job.running", { name, s: 0 }));
  try {
    const result = await Api.runJob("api/connect", {}, "connect",
      (s, already) => jobBox("job-box", (already ? `${t("job.busy")} ` : "") + t("job.running", { name, s })));
    // With host TUN on the daemon arms a trial that lapses unless the
    // client that connected confirms it still reaches the host.
    if (result && result.tun_trial_gen) await Api.post("api/tun/confirm", { gen: result.tun_trial_gen });
    jobBox("job-box", t("job.done", { name }));
  } catch (err) {
    setMsg(msg, t("job.failed", { name, e: err.message }));
  } finally {
    state.busy = false;
    $("job-box").hidden = true;
    await refreshStatus();
  }
}

async function simpleAction(path) {
  const msg = $("conn-msg");
  setMsg(msg, "");
  state.busy = true;
  if (state.status) Views.status(state.status, true);
  try {
    const st = await Api.post(path, {});
    if (st && "connected" in st) state.status = { ...state.status, ...st };
  } catch (err) {
    setMsg(msg, err.message);
  } finally {
    state.busy = false;
    await refreshStatus();
  }
}

async function setMode(mode) {
  const msg = $("mode-msg");
  setMsg(msg, "");
  try {
    await Api.post("api/mode", { mode });
  } catch (err) {
    setMsg(msg, err.message);
  }
  await refreshStatus();
}

// ---- nodes

async function loadNodes() {
  const msg = $("nodes-msg");
  try {
    const nodes = await Api.get("api/nodes");
    state.nodes = nodes;
    setMsg(msg, "");
    state.group = Views.nodes(nodes, state.group, state.delays[state.group], pickNode) || "";
  } catch (err) {
    state.nodes = null;
    Views.nodes({}, "", null, pickNode);
    setMsg(msg, err.message === "not connected" ? t("nodes.none") : err.message);
  }
}

async function pickNode(group, name) {
  const msg = $("nodes-msg");
  try {
    await Api.post("api/nodes/select", { group, name });
    setMsg(msg, t("nodes.switched", { name }), true);
  } catch (err) {
    setMsg(msg, err.message);
  }
  await loadNodes();
}

async function testDelay() {
  const group = state.group;
  if (!group) return;
  const button = $("btn-delay");
  const msg = $("nodes-msg");
  button.disabled = true;
  setMsg(msg, t("nodes.testing"), true);
  try {
    const reply = await Api.post("api/nodes/delay_all", { group });
    state.delays[group] = reply.delays || {};
    setMsg(msg, "");
  } catch (err) {
    setMsg(msg, err.message);
  } finally {
    button.disabled = false;
  }
  if (state.nodes) Views.nodes(state.nodes, group, state.delays[group], pickNode);
}

// ---- settings

async function loadSettings() {
  try {
    state.settings = await Api.get("api/settings");
    Views.settings(state.settings);
    setMsg($("settings-msg"), "");
  } catch (err) {
    setMsg($("settings-msg"), err.message);
  }
}

function postedSettings() {
  const posted = { ...state.settings };
  for (const el of $("settings-form").elements) {
    if (!el.name) continue;
    if (el.type === "checkbox") posted[el.name] = el.checked;
    else if (el.type === "number" || el.name === "sub_update_hours") posted[el.name] = Number(el.value) || 0;
    else posted[el.name] = el.value;
  }
  // An unset port stays unset while the field shows its default.
  if (!state.settings.mixed_port && posted.mixed_port === 7890) posted.mixed_port = 0;
  return posted;
}

async function saveSettings(ev) {
  ev.preventDefault();
  if (!state.settings) return;
  const msg = $("settings-msg");
  const button = $("settings-save");
  button.disabled = true;
  $("settings-job").hidden = false;
  setMsg(msg, "");
  try {
    await Api.runJob("api/settings", postedSettings(), "settings_save", () => {});
    setMsg(msg, t("set.saved"), true);
    await loadSettings();
    setMsg(msg, t("set.saved"), true);
  } catch (err) {
    setMsg(msg, err.message);
  } finally {
    button.disabled = false;
    $("settings-job").hidden = true;
    refreshStatus();
  }
}

// ---- service account

async function accountJob(path, body, name) {
  const msg = $("acct-msg");
  $("acct-job").hidden = false;
  setMsg(msg, "");
  try {
    await Api.runJob(path, body, name, () => {});
    setMsg(msg, t("job.done", { name: t(`job.${name}`) }), true);
    return true;
  } catch (err) {
    setMsg(msg, t("job.failed", { name: t(`job.${name}`), e: err.message }));
    return false;
  } finally {
    $("acct-job").hidden = true;
    await refreshStatus();
  }
}

async function accountLogin(ev) {
  ev.preventDefault();
  const ok = await accountJob("api/login", { email: $("acct-email").value, password: $("acct-password").value }, "login");
  if (ok) $("acct-password").value = "";
}

async function accountLogout() {
  if (!confirm(t("acct.logout_confirm"))) return;
  try {
    await Api.post("api/logout", {});
    setMsg($("acct-msg"), t("acct.logged_out"), true);
  } catch (err) {
    setMsg($("acct-msg"), err.message);
  }
  await refreshStatus();
}

// ---- profiles

async function loadProfiles() {
  try {
    state.profiles = await Api.get("api/profiles");
    showProfiles();
  } catch (err) {
    setMsg($("prof-msg"), err.message);
  }
}

function showProfiles() {
  if (state.profiles) Views.profiles(state.profiles, state.profBusy, profileAction);
}

// Runs one profile operation with the list's buttons held and its outcome
// (or the daemon's message) under the list.
async function profileOp(work) {
  const msg = $("prof-msg");
  setMsg(msg, "");
  state.profBusy = true;
  showProfiles();
  try {
    const text = await work();
    if (text) setMsg(msg, text, true);
    return true;
  } catch (err) {
    setMsg(msg, err.message);
    return false;
  } finally {
    state.profBusy = false;
    $("prof-job").hidden = true;
    await loadProfiles();
  }
}

// Follows a profile job with its name and running seconds in the job box.
async function profileJob(path, body, job, label) {
  const name = t(`job.${label}`);
  const box = $("prof-job");
  const show = (s, already) => {
    box.hidden = false;
    $("prof-job-text").textContent = (already ? `${t("job.busy")} ` : "") + t("job.running", { name, s });
  };
  show(0);
  try {
    return await Api.runJob(path, body, job, show);
  } catch (err) {
    throw new Error(t("job.failed", { name, e: err.message }));
  }
}

function profileAction(action, p) {
  if (action === "activate") {
    profileOp(async () => {
      await profileJob("api/profiles/activate", { id: p.id }, "profile_switch", "profile_switch");
      refreshStatus();
      return t("job.done", { name: t("job.profile_switch") });
    });
  } else if (action === "update") {
    profileOp(async () => {
      const r = await profileJob("api/profiles/update", { id: p.id }, `profile_update_${p.id}`, "profile_update");
      return t(r && r.changed ? "prof.changed" : "prof.unchanged", { name: p.name });
    });
  } else if (action === "edit") {
    Views.profileEdit(p);
    $("pe-name").focus();
  } else if (action === "delete") {
    if (!confirm(t("prof.delete_confirm", { name: p.name }))) return;
    profileOp(async () => {
      await Api.post("api/profiles/delete", { id: p.id });
      if ($("prof-edit").dataset.id === p.id) Views.profileEdit(null);
      return t("prof.deleted", { name: p.name });
    });
  }
}

async function saveProfileEdit(ev) {
  ev.preventDefault();
  const form = $("prof-edit");
  try {
    await Api.post("api/profiles/edit", {
      id: form.dataset.id, name: $("pe-name").value, url: $("pe-url").value,
      ua: $("pe-ua").value, interval_hours: Number($("pe-interval").value) || 0,
    });
  } catch (err) {
    setMsg($("pe-msg"), err.message);
    return;
  }
  Views.profileEdit(null);
  setMsg($("prof-msg"), t("prof.saved"), true);
  await loadProfiles();
}

async function addProfile(ev) {
  ev.preventDefault();
  const button = $("pa-submit");
  button.disabled = true;
  const ok = await profileOp(async () => {
    const r = await profileJob("api/profiles/add", {
      name: $("pa-name").value, url: $("pa-url").value.trim(), ua: $("pa-ua").value,
      interval_hours: Number($("pa-interval").value) || 0, activate: $("pa-activate").checked,
    }, "profile_add", "profile_add");
    if (r && r.activated) refreshStatus();
    return t("job.done", { name: t("job.profile_add") });
  });
  button.disabled = false;
  if (ok) $("prof-add").reset();
}

// Base64 of a chunk's bytes, built in slices to keep the argument lists short.
function base64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// Sends the chosen file into the daemon's upload slot chunk by chunk, each
// read from the File with slice() so the whole file is never in memory,
// then turns it into a profile with the import job.
async function uploadProfile(ev) {
  ev.preventDefault();
  const file = $("pu-file").files[0];
  if (!file) return;
  const button = $("pu-submit");
  button.disabled = true;
  Views.upload(0, file.size);
  const ok = await profileOp(async () => {
    const begun = await Api.post("api/profiles/upload/begin", { size: file.size, encoding: "" });
    const step = begun.chunk_max;
    let offset = 0;
    while (offset < file.size) {
      const bytes = new Uint8Array(await file.slice(offset, offset + step).arrayBuffer());
      const r = await Api.post("api/profiles/upload/chunk", { upload_id: begun.upload_id, offset, data: base64(bytes) });
      if (!(r.received > offset)) throw new Error(t("err.http", { code: 400 }));
      offset = r.received;
      Views.upload(offset, file.size);
    }
    $("pu-text").textContent = t("prof.importing");
    const r = await profileJob("api/profiles/upload/finish", {
      upload_id: begun.upload_id, name: $("pu-name").value, id: "", activate: $("pu-activate").checked,
    }, "profile_import", "profile_import");
    if (r && r.activated) refreshStatus();
    return t("job.done", { name: t("job.profile_import") });
  });
  button.disabled = false;
  if (ok) {
    $("prof-upload").reset();
    $("pu-progress").hidden = true;
  }
}

// ---- logs

async function loadLogs() {
  try {
    state.logs = await Api.get("api/logs?n=500");
    setMsg($("logs-msg"), "");
  } catch (err) {
    setMsg($("logs-msg"), err.message);
  }
  showLogs();
}

function showLogs() {
  for (const b of $("log-source").querySelectorAll("button")) {
    b.setAttribute("aria-pressed", String(b.dataset.source === state.logSource));
  }
  Views.logs(state.logs[state.logSource] || [], $("log-filter").value);
}

// ---- wiring

function wire() {
  Api.onLoginRequired = showSignIn;
  $("signin-form").addEventListener("submit", signIn);
  $("web-signout").addEventListener("click", signOutWeb);
  $("lang-switch").addEventListener("click", () => {
    I18n.toggle();
    if (state.status) Views.status(state.status, state.busy);
    if (state.view === "nodes" && state.nodes) Views.nodes(state.nodes, state.group, state.delays[state.group], pickNode);
    if (state.view === "logs") showLogs();
    if (state.view === "profiles") showProfiles();
    for (const section of Object.values(Sections)) section.relabel();
    if (state.view === "diagnostics") Diag.show();
  });
  $("btn-connect").addEventListener("click", connect);
  $("btn-disconnect").addEventListener("click", () => simpleAction("api/disconnect"));
  $("btn-reconnect").addEventListener("click", () => simpleAction("api/reconnect"));
  for (const b of $("mode-switch").querySelectorAll("button")) b.addEventListener("click", () => setMode(b.dataset.mode));
  $("group-select").addEventListener("change", (ev) => {
    state.group = ev.target.value;
    Views.nodes(state.nodes, state.group, state.delays[state.group], pickNode);
  });
  $("btn-delay").addEventListener("click", testDelay);
  $("settings-form").addEventListener("submit", saveSettings);
  $("acct-login").addEventListener("submit", accountLogin);
  $("btn-refresh").addEventListener("click", () => accountJob("api/update", {}, "refresh"));
  $("btn-logout").addEventListener("click", accountLogout);
  for (const b of $("log-source").querySelectorAll("button")) {
    b.addEventListener("click", () => { state.logSource = b.dataset.source; showLogs(); });
  }
  $("log-filter").addEventListener("input", showLogs);
  $("prof-add").addEventListener("submit", addProfile);
  $("prof-upload").addEventListener("submit", uploadProfile);
  $("prof-edit").addEventListener("submit", saveProfileEdit);
  $("pe-cancel").addEventListener("click", () => Views.profileEdit(null));
  Diag.wire();
  window.addEventListener("hashchange", route);
}

async function start() {
  I18n.apply();
  wire();
  const st = await refreshStatus();
  if (st) route();
}

start();
