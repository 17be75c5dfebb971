// A small stand-in for the core's dashboard: it reads the controller's
// address and secret from its own address, as dashboards do, asks for the
// configuration with the secret in the Authorization header and opens the
// traffic stream as a WebSocket with the secret in the token parameter
// (browsers cannot set headers on a WebSocket).
"use strict";

const params = new URLSearchParams(location.search);
const base = `${location.protocol}//${params.get("hostname")}:${params.get("port")}`;
const secret = params.get("secret") || "";
const say = (id, text) => { document.getElementById(id).textContent = text; };

fetch(`${base}/configs`, { headers: { Authorization: `Bearer ${secret}` } })
  .then((res) => res.text().then((body) => say("configs", `${res.status} ${body}`)))
  .catch((err) => say("configs", `failed: ${err}`));

const ws = new WebSocket(`${base.replace(/^http/, "ws")}/traffic?token=${encodeURIComponent(secret)}`);
let messages = 0;
ws.onopen = () => say("state", "open");
ws.onmessage = (ev) => {
  messages += 1;
  say("traffic", `${messages} ${ev.data}`);
};
ws.onclose = (ev) => say("state", `closed ${ev.code}`);
