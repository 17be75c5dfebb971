// The daemon's API as the pages use it: relative URLs (the same files are
// served on the LAN port, through an SSH tunnel to the control socket and
// under the NAS gateway's prefix), X-Quorlan-UI on every call, and the web
// sign-in's key token in X-Quorlan-Web-Key only. The key lives in this tab's
// sessionStorage: never in a cookie or the URL.
"use strict";

const KEY_STORE = "quorlan.webkey";

class ApiError extends Error {
  constructor(status, message, data) {
    super(message);
    this.status = status;
    this.data = data || {};
  }
}

const Api = {
  // Called when a call answers 401 webui_login_required.
  onLoginRequired: () => {},

  key() {
    try { return sessionStorage.getItem(KEY_STORE) || ""; } catch { return ""; }
  },
  setKey(key) {
    try {
      if (key) sessionStorage.setItem(KEY_STORE, key);
      else sessionStorage.removeItem(KEY_STORE);
    } catch { /* storage refused: the key is lost with the page */ }
  },

  async call(method, path, body, timeoutMs = 30000) {
    const headers = { "X-Quorlan-UI": "1" };
    const key = this.key();
    if (key) headers["X-Quorlan-Web-Key"] = key;
    const init = { method, headers, credentials: "same-origin", cache: "no-store" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    init.signal = abort.signal;
    let res;
    try {
      res = await fetch(path, init);
    } catch {
      throw new ApiError(0, I18n.t("err.network"));
    } finally {
      clearTimeout(timer);
    }
    let data = null;
    try { data = await res.json(); } catch { data = null; }
    if (res.ok && !(data && data.error)) return data || {};
    const text = data && data.error ? data.error : I18n.t("err.http", { code: res.status });
    if (res.status === 401 && text === "webui_login_required") {
      this.setKey("");
      this.onLoginRequired();
    }
    throw new ApiError(res.status, text, data);
  },

  get(path) { return this.call("GET", path); },
  post(path, body = {}) { return this.call("POST", path, body); },

  async signIn(password) {
    const reply = await this.call("POST", "api/webui/login", { password });
    this.setKey(reply.key || "");
    return reply;
  },
  async signOut() {
    try { await this.call("POST", "api/webui/logout", {}); } finally { this.setKey(""); }
  },

  // Starts a job endpoint and follows the job through /api/status until it
  // is done. onTick(seconds) is called on every poll; resolves with the
  // job's result, rejects with its error text.
  async runJob(path, body, name, onTick) {
    const started = await this.post(path, body);
    const job = started.job || name;
    const begin = Date.now();
    for (;;) {
      await new Promise((r) => setTimeout(r, 700));
      onTick(Math.round((Date.now() - begin) / 1000), started.already_running);
      let st;
      try {
        st = await this.get("api/status");
      } catch (err) {
        if (err.status === 0) continue;  // a moment without the daemon: keep polling
        throw err;
      }
      const state = st.jobs && st.jobs[job];
      if (state && state.done) {
        if (state.error) throw new ApiError(200, state.error, state);
        return state.result;
      }
    }
  },
};
