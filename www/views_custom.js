// The service plan's four custom lists as forms: rules, groups, providers
// and the fake-IP filter. Each list is edited as a working copy (add, edit,
// remove) and saved whole through its route's job; the daemon checks it,
// and a message that names an entry's position is shown at that entry.
"use strict";

(() => {
  const RULE_TYPES = ["DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "IP-CIDR", "IP-CIDR6", "IP-ASN",
    "GEOIP", "GEOSITE", "PROCESS-NAME", "PROCESS-PATH", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX", "NETWORK",
    "DST-PORT", "SRC-PORT", "IN-PORT", "SRC-IP-CIDR", "RULE-SET", "MATCH"];

  // One list: its route, the reply's key, the job, the form's fields, how an
  // entry reads in the list, and the prefix of the daemon's messages that
  // name an entry by its position (from 1).
  const LISTS = [
    {
      key: "rules", path: "api/rules", job: "rules_save", at: /^rule (\d+): /,
      fields: [
        { name: "type", kind: "select", options: RULE_TYPES },
        { name: "value" },
        { name: "target", suggest: true },
        { name: "comment" },
      ],
      line: (r) => [r.type, r.value, r.target].filter((x) => x).join(","),
      note: (r) => r.comment || "",
    },
    {
      key: "groups", path: "api/groups", job: "groups_save", at: /^策略组 (\d+): /,
      fields: [
        { name: "name" },
        { name: "type", kind: "select", options: ["select", "url-test", "fallback", "load-balance"] },
        { name: "proxies", kind: "names" },
        { name: "filter" },
        { name: "use", kind: "names" },
        { name: "url" },
        { name: "interval", kind: "number" },
        { name: "tolerance", kind: "number" },
      ],
      line: (g) => `${g.name} (${g.type})`,
      note: (g) => [...(g.proxies || []), ...(g.use || []).map((u) => `use:${u}`), g.filter ? `filter:${g.filter}` : ""]
        .filter((x) => x).join(", "),
    },
    {
      key: "providers", path: "api/providers", job: "providers_save", at: /^provider (\d+): /,
      fields: [
        { name: "kind", kind: "select", options: ["rule", "proxy"] },
        { name: "name" },
        { name: "url" },
        { name: "interval", kind: "number" },
        { name: "behavior", kind: "select", options: ["", "domain", "ipcidr", "classical"] },
        { name: "format", kind: "select", options: ["", "yaml", "text", "mrs"] },
      ],
      line: (p) => `${p.name} (${p.kind})`,
      note: (p) => p.url || "",
    },
    {
      key: "domains", path: "api/fake_ip_filter", job: "fake_ip_filter_save", at: /^entry (\d+)\b/,
      fields: [{ name: "domain" }],
      line: (d) => d,
      note: () => "",
      plain: true,  // entries are strings, not records
    },
  ];

  const cu = {};  // key -> {items, dirty, editing, marks: {index: msg}, busy}
  let planGroups = [];

  function el(name, attrs = {}, ...kids) {
    const e = document.createElement(name);
    for (const [k, v] of Object.entries(attrs)) {
      if (k === "class") e.className = v;
      else if (k === "text") e.textContent = v;
      else e.setAttribute(k, v);
    }
    e.append(...kids);
    return e;
  }

  const fieldID = (list, f) => `cu-${list.key}-${f.name}`;

  // ---- the form of one list

  function buildCard(list) {
    const form = el("form", { class: "form cu-form", novalidate: "", id: `cu-${list.key}-form` });
    for (const f of list.fields) {
      form.append(el("label", { for: fieldID(list, f), "data-i18n": `cu.f.${list.key}.${f.name}` }));
      let input;
      if (f.kind === "select") {
        input = el("select", { id: fieldID(list, f), name: f.name });
        for (const o of f.options) input.append(el("option", { value: o, text: o || "—" }));
      } else {
        input = el("input", { id: fieldID(list, f), name: f.name, autocomplete: "off" });
        if (f.kind === "number") { input.type = "number"; input.min = "0"; input.inputMode = "numeric"; }
        if (f.suggest) input.setAttribute("list", `cu-${list.key}-targets`);
      }
      form.append(input);
    }
    form.append(el("datalist", { id: `cu-${list.key}-targets` }));
    const add = el("button", { type: "submit", class: "cu-add", id: `cu-${list.key}-add` });
    const cancel = el("button", { type: "button", class: "cu-cancel", id: `cu-${list.key}-cancel`, "data-i18n": "cu.cancel", hidden: "" });
    form.append(el("div", { class: "row" }, add, cancel));
    form.addEventListener("submit", (ev) => { ev.preventDefault(); addOrUpdate(list); });
    cancel.addEventListener("click", () => edit(list, -1));

    const save = el("button", { type: "button", class: "primary", id: `cu-${list.key}-save`, "data-i18n": "cu.save" });
    save.addEventListener("click", () => saveList(list));
    const card = el("article", { class: "card cu-card", id: `cu-${list.key}` },
      el("h2", { "data-i18n": `cu.${list.key}` }),
      el("ul", { class: "cu-items", id: `cu-${list.key}-items` }),
      el("p", { class: "muted", id: `cu-${list.key}-state` }),
      form,
      el("div", { class: "row" }, save),
      el("div", { class: "job", id: `cu-${list.key}-job`, hidden: "" },
        el("div", { class: "bar" }, el("span")), el("p", { class: "muted", id: `cu-${list.key}-job-text` })),
      el("p", { class: "msg", role: "alert", id: `cu-${list.key}-msg` }));
    cu[list.key] = { items: [], dirty: false, editing: -1, marks: {}, busy: false };
    return card;
  }

  // The form's values as an entry, in the stored record's shape.
  function entryOf(list) {
    const out = {};
    for (const f of list.fields) {
      const v = $(fieldID(list, f)).value;
      if (f.kind === "number") { if (v.trim() !== "") out[f.name] = Number(v) || 0; }
      else if (f.kind === "names") out[f.name] = v.split(/[,，\n]/).map((x) => x.trim()).filter((x) => x);
      else if (v !== "") out[f.name] = v;
    }
    return list.plain ? (out.domain || "") : out;
  }

  function fillForm(list, entry) {
    for (const f of list.fields) {
      const v = list.plain ? entry : entry && entry[f.name];
      const input = $(fieldID(list, f));
      if (f.kind === "names") input.value = (v || []).join(", ");
      else if (f.kind === "select") input.value = v || f.options[0];
      else input.value = v === undefined || v === null || v === 0 ? "" : String(v);
    }
  }

  // ---- the list

  function draw(list) {
    const c = cu[list.key];
    const items = c.items.map((entry, i) => {
      const li = el("li", { "data-index": String(i) });
      if (i === c.editing) li.classList.add("editing");
      const text = el("div", { class: "cu-text" }, el("span", { class: "cu-line", text: list.line(entry) }));
      const note = list.note(entry);
      if (note) text.append(el("span", { class: "muted cu-note", text: note }));
      if (c.marks[i]) { li.classList.add("invalid"); text.append(el("span", { class: "msg cu-error", text: c.marks[i] })); }
      const edit1 = el("button", { type: "button", class: "cu-edit", text: t("cu.edit") });
      const del = el("button", { type: "button", class: "danger cu-remove", text: t("cu.remove") });
      edit1.disabled = del.disabled = c.busy;
      edit1.addEventListener("click", () => edit(list, i));
      del.addEventListener("click", () => removeEntry(list, i));
      li.append(text, el("div", { class: "row" }, edit1, del));
      return li;
    });
    $(`cu-${list.key}-items`).replaceChildren(...(items.length ? items : [el("li", { class: "muted empty", text: t("cu.empty") })]));
    $(`cu-${list.key}-state`).textContent = c.dirty ? t("cu.unsaved") : "";
    $(`cu-${list.key}-add`).textContent = t(c.editing >= 0 ? "cu.update" : "cu.add");
    $(`cu-${list.key}-cancel`).hidden = c.editing < 0;
    $(`cu-${list.key}-save`).disabled = c.busy;
    if (list.key === "rules") {
      const groups = (cu.groups ? cu.groups.items.map((g) => g.name) : []);
      const targets = [...new Set([...planGroups, ...groups, "DIRECT", "REJECT", "REJECT-DROP"])];
      $("cu-rules-targets").replaceChildren(...targets.map((v) => el("option", { value: v })));
    }
  }

  function edit(list, i) {
    const c = cu[list.key];
    c.editing = i;
    fillForm(list, i >= 0 ? c.items[i] : null);
    draw(list);
    if (i >= 0) $(fieldID(list, list.fields[0])).focus();
  }

  function changed(list) {
    const c = cu[list.key];
    c.dirty = true;
    c.marks = {};
    setMsg($(`cu-${list.key}-msg`), "");
  }

  function addOrUpdate(list) {
    const c = cu[list.key];
    const entry = entryOf(list);
    if (c.editing >= 0) c.items[c.editing] = entry;
    else c.items.push(entry);
    changed(list);
    edit(list, -1);
  }

  function removeEntry(list, i) {
    const c = cu[list.key];
    c.items.splice(i, 1);
    changed(list);
    edit(list, c.editing === i ? -1 : c.editing > i ? c.editing - 1 : c.editing);
  }

  // ---- loading and saving

  async function load(list) {
    try {
      const reply = await Api.get(list.path);
      if (list.key === "rules") planGroups = reply.plan_groups || [];
      cu[list.key] = { items: reply[list.key] || [], dirty: false, editing: -1, marks: {}, busy: false };
      fillForm(list, null);
      draw(list);
      if (list.key === "groups") draw(LISTS[0]);
      setMsg($(`cu-${list.key}-msg`), "");
      $(`cu-${list.key}`).dataset.loaded = "1";
    } catch (err) {
      setMsg($(`cu-${list.key}-msg`), err.message);
    }
  }

  async function saveList(list) {
    const c = cu[list.key];
    if (c.busy) return;
    c.busy = true;
    c.marks = {};
    draw(list);
    const msg = $(`cu-${list.key}-msg`);
    setMsg(msg, "");
    const name = t(`cu.job.${list.key}`);
    const box = $(`cu-${list.key}-job`);
    const tick = (s, already) => {
      box.hidden = false;
      $(`cu-${list.key}-job-text`).textContent = (already ? `${t("job.busy")} ` : "") + t("job.running", { name, s });
    };
    tick(0);
    try {
      const stored = await Api.runJob(list.path, { [list.key]: c.items }, list.job, tick);
      c.items = (stored && stored[list.key]) || [];
      c.dirty = false;
      setMsg(msg, t("job.done", { name }), true);
    } catch (err) {
      // "rule 2: ..." and the like belong to an entry; the rest to the list.
      const at = list.at.exec(err.message);
      const i = at ? Number(at[1]) - 1 : -1;
      if (i >= 0 && i < c.items.length) c.marks[i] = err.message;
      setMsg(msg, t("job.failed", { name, e: err.message }));
    } finally {
      c.busy = false;
      box.hidden = true;
      draw(list);
    }
  }

  function open() {
    // Groups first: the rule form offers their names as targets.
    for (const list of [LISTS[1], LISTS[0], LISTS[2], LISTS[3]]) {
      if (!cu[list.key].dirty) load(list);
    }
  }

  $("cu-lists").replaceChildren(...LISTS.map(buildCard));
  I18n.apply($("cu-lists"));
  for (const list of LISTS) draw(list);

  Sections.custom = {
    open,
    relabel() { for (const list of LISTS) draw(list); },
  };
})();
