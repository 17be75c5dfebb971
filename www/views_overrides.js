// The override editor: one profile's override text with line numbers, the
// daemon's check with its issues listed and marked on their lines, saving
// enabled or disabled, deleting, the starter text, and the state of the
// last rendering. Texts travel through the override download (chunked
// reads) and, when too large for an inline body, the upload slot.
"use strict";

(() => {
  // An inline text must leave room in the 64 KiB body for the JSON around it.
  const INLINE_MAX = 60 * 1024;

  const ov = {
    id: "",          // the profile whose override is shown
    profiles: [],
    report: null,    // the last kept report shown
    issues: [],      // its issues
    busy: false,
  };

  // ---- the editor: line numbers and marks

  function lineCount(text) {
    let n = 1;
    for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) n++;
    return n;
  }

  // Redraws the gutter: one number a line, marked with the worst issue of
  // that line and its messages as the title.
  function drawLines() {
    const n = lineCount($("ov-text").value);
    const byLine = new Map();
    for (const i of ov.issues) {
      if (!(i.line > 0) || i.line > n) continue;
      const at = byLine.get(i.line) || { level: "warning", msgs: [] };
      if (i.level === "error") at.level = "error";
      at.msgs.push(i.msg);
      byLine.set(i.line, at);
    }
    const rows = [];
    for (let line = 1; line <= n; line++) {
      const span = document.createElement("span");
      span.textContent = String(line);
      span.dataset.line = String(line);
      const mark = byLine.get(line);
      if (mark) {
        span.className = `mark ${mark.level}`;
        span.title = mark.msgs.join("\n");
      }
      rows.push(span, "\n");
    }
    $("ov-lines").replaceChildren(...rows);
    $("ov-lines").scrollTop = $("ov-text").scrollTop;
  }

  // Puts the caret at the start of a line and scrolls it into view.
  function goToLine(line) {
    const area = $("ov-text");
    const lines = area.value.split("\n");
    let at = 0;
    for (let i = 0; i < line - 1 && i < lines.length; i++) at += lines[i].length + 1;
    area.focus();
    area.setSelectionRange(at, at + (lines[line - 1] || "").length);
    const height = area.scrollHeight / Math.max(1, lines.length);
    area.scrollTop = Math.max(0, (line - 3) * height);
  }

  function showIssues(report) {
    ov.report = report;
    ov.issues = (report && report.issues) || [];
    const items = ov.issues.map((i) => {
      const li = document.createElement("li");
      li.className = i.level === "error" ? "error" : "warning";
      if (i.line > 0) li.dataset.line = String(i.line);
      const where = document.createElement("span");
      where.className = "where";
      where.textContent = i.line > 0 ? t("ov.line", { n: i.line }) : t("ov.noline");
      li.append(where, tag(t(i.level === "error" ? "ov.error" : "ov.warning"), i.level === "error" ? "bad" : "warn"));
      const msg = document.createElement("span");
      msg.className = "text";
      msg.textContent = i.msg;
      li.append(msg);
      if (i.line > 0) li.addEventListener("click", () => goToLine(i.line));
      return li;
    });
    $("ov-issues").replaceChildren(...items);
    let summary = "";
    if (report && report.issues) {
      const errors = ov.issues.filter((i) => i.level === "error").length;
      summary = t("ov.summary", { e: errors, w: ov.issues.length - errors });
      if (report.stats) summary += " · " + t("ov.stats", report.stats);
      if (report.core_msg) summary += " · " + t("ov.core_msg", { m: report.core_msg });
      else if (report.core_ok && !report.core_skipped) summary += " · " + t("ov.core_ok");
    }
    $("ov-summary").textContent = summary;
    drawLines();
  }

  // ---- the state lines from /api/override/info

  function showInfo(info) {
    const facts = [];
    if (!info.saved) facts.push(t("ov.none"));
    else if (info.unreadable) facts.push(t("ov.unreadable"));
    else facts.push(t(info.enabled ? "ov.enabled" : "ov.disabled"));
    if (info.saved && info.updated_at) facts.push(t("prof.updated", { date: fmtDate(info.updated_at) }));
    if (info.saved && info.bytes) facts.push(fmtBytes(info.bytes));
    if (info.active) facts.push(t("prof.active"));
    $("ov-state").textContent = facts.join(" · ");
    const st = info.status;
    let render = "";
    if (st) {
      render = st.applied ? t("ov.applied", { w: st.warnings || 0 }) : t("ov.not_applied", { r: st.reason || "" });
      if (st.at) render += ` (${fmtDate(st.at)})`;
    }
    const line = $("ov-render");
    line.textContent = render;
    line.classList.toggle("msg", !!st && !st.applied);
    $("ov-delete").disabled = ov.busy || !info.saved;
  }

  // ---- texts in and out

  function base64Bytes(text) {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  // Opens a text ("saved" or "default") and reads it chunk by chunk.
  async function readText(id, source) {
    const opened = await Api.post("api/override/open", { id, source, gzip: false });
    const parts = [];
    let offset = 0;
    for (;;) {
      const chunk = await Api.post("api/override/read", { token: opened.token, offset });
      const bytes = base64Bytes(chunk.data || "");
      parts.push(bytes);
      offset = chunk.offset + bytes.length;
      if (chunk.done) break;
    }
    const all = new Uint8Array(offset);
    let at = 0;
    for (const p of parts) { all.set(p, at); at += p.length; }
    return { text: new TextDecoder().decode(all), opened };
  }

  // The request body of check and save: the text inline when it fits the
  // body limit, else sent through the upload slot first.
  async function textBody(id, text) {
    const bytes = new TextEncoder().encode(text);
    if (JSON.stringify({ id, text, enabled: true }).length + bytes.length - text.length <= INLINE_MAX) {
      return { id, text };
    }
    const begun = await Api.post("api/profiles/upload/begin", { size: bytes.length, encoding: "" });
    let offset = 0;
    while (offset < bytes.length) {
      const r = await Api.post("api/profiles/upload/chunk", {
        upload_id: begun.upload_id, offset, data: base64(bytes.subarray(offset, offset + begun.chunk_max)),
      });
      if (!(r.received > offset)) throw new Error(t("err.http", { code: 400 }));
      offset = r.received;
      jobText(t("prof.sending", { done: fmtBytes(offset), total: fmtBytes(bytes.length), pct: Math.floor((offset * 100) / bytes.length) }));
    }
    return { id, upload_id: begun.upload_id };
  }

  // ---- loading

  async function loadProfiles() {
    const list = await Api.get("api/profiles");
    ov.profiles = list.profiles || [];
    const select = $("ov-profile");
    if (!ov.profiles.some((p) => p.id === ov.id)) {
      const active = ov.profiles.find((p) => p.active);
      ov.id = active ? active.id : "quorlan";
    }
    select.replaceChildren(...ov.profiles.map((p) => {
      const o = document.createElement("option");
      o.value = p.id;
      o.textContent = p.kind === "quorlan" ? `${p.name} (${t("prof.kind.quorlan")})` : p.name;
      return o;
    }));
    select.value = ov.id;
  }

  async function loadInfo() {
    showInfo(await Api.post("api/override/info", { id: ov.id }));
  }

  async function loadText(source) {
    const { text, opened } = await readText(ov.id, source);
    $("ov-text").value = text;
    if (opened.unreadable) setMsg($("ov-msg"), t("ov.unreadable"));
    else if (source === "default") setMsg($("ov-msg"), t("ov.default_loaded", { n: opened.hidden || 0 }), true);
    return opened;
  }

  async function loadReport() {
    const report = await Api.post("api/override/report", { id: ov.id });
    showIssues(report && report.issues ? report : null);
  }

  async function loadAll() {
    setMsg($("ov-msg"), "");
    try {
      await loadProfiles();
      await loadInfo();
      await loadText("saved");
      await loadReport();
    } catch (err) {
      setMsg($("ov-msg"), err.message);
      drawLines();
    }
  }

  // ---- actions

  function jobText(text) {
    $("ov-job").hidden = false;
    $("ov-job-text").textContent = text;
  }

  function setBusy(busy) {
    ov.busy = busy;
    for (const id of ["ov-check", "ov-save-on", "ov-save-off", "ov-default", "ov-delete", "ov-profile"]) $(id).disabled = busy;
  }

  // Runs one action with the buttons held, its job followed in the job box,
  // and its outcome (or the daemon's message) under the editor.
  async function action(label, work) {
    if (ov.busy) return;
    setBusy(true);
    setMsg($("ov-msg"), "");
    const name = t(label);
    jobText(t("job.running", { name, s: 0 }));
    const tick = (s, already) => jobText((already ? `${t("job.busy")} ` : "") + t("job.running", { name, s }));
    try {
      // A string is an outcome; {text, ok: false} one that is not good news.
      const out = await work(tick);
      if (out) setMsg($("ov-msg"), out.text ?? out, out.ok ?? true);
    } catch (err) {
      setMsg($("ov-msg"), t("job.failed", { name, e: err.message }));
    } finally {
      $("ov-job").hidden = true;
      setBusy(false);
      await loadInfo().catch(() => {});
    }
  }

  // Check and save: the verdict comes back as counts; the issues are in the
  // kept report, also when the job failed on them.
  function checkOrSave(enabled) {
    const save = enabled !== undefined;
    action(save ? "ov.job.save" : "ov.job.check", async (tick) => {
      const body = await textBody(ov.id, $("ov-text").value);
      if (save) body.enabled = enabled;
      let result;
      try {
        result = await Api.runJob(save ? "api/override/save" : "api/override/check", body,
          save ? "override_save" : "override_check", tick);
      } finally {
        await loadReport().catch(() => showIssues(null));
      }
      if (save) return t(enabled ? "ov.saved_on" : "ov.saved_off");
      if (result && result.ok) return t("ov.check_ok", { w: result.warnings || 0 });
      return { text: t("ov.check_bad", { e: result ? result.errors : 0 }), ok: false };
    });
  }

  function remove() {
    const p = ov.profiles.find((x) => x.id === ov.id);
    if (!confirm(t("ov.delete_confirm", { name: p ? p.name : ov.id }))) return;
    action("ov.job.delete", async (tick) => {
      await Api.runJob("api/override/delete", { id: ov.id }, "override_delete", tick);
      await loadText("saved");
      showIssues(null);
      return t("ov.deleted");
    });
  }

  function loadDefault() {
    action("ov.job.default", async () => {
      await loadText("default");
      showIssues(null);
      return $("ov-msg").textContent;
    });
  }

  // ---- wiring

  const area = $("ov-text");
  area.addEventListener("input", drawLines);
  area.addEventListener("scroll", () => { $("ov-lines").scrollTop = area.scrollTop; });
  $("ov-check").addEventListener("click", () => checkOrSave());
  $("ov-save-on").addEventListener("click", () => checkOrSave(true));
  $("ov-save-off").addEventListener("click", () => checkOrSave(false));
  $("ov-delete").addEventListener("click", remove);
  $("ov-default").addEventListener("click", loadDefault);
  $("ov-profile").addEventListener("change", (ev) => {
    ov.id = ev.target.value;
    showIssues(null);
    loadAll();
  });

  Sections.overrides = {
    open: loadAll,
    relabel() {
      showIssues(ov.report);
      loadInfo().catch(() => {});
    },
  };
})();
