// The core's dashboard: asks the daemon for the dashboard token and opens
// the dashboard on the router's or NAS's LAN port, which relays its calls to
// the core. The token travels in the address the dashboard reads at start
// (hostname, port, secret); the LAN port takes it from the query as well.
"use strict";

const DashView = {
  // The view exists on the router and the NAS; the server has no dashboard.
  status(st) {
    const link = document.querySelector('#nav a[data-view="dashboard"]');
    if (link) link.hidden = !st || st.platform === "server";
  },

  // The dashboard is served on this host's LAN API port, which speaks plain
  // HTTP: the page's own address with that scheme, port and path.
  url(info) {
    const host = location.hostname;
    const url = new URL(info.path, location.href);
    url.protocol = "http:";
    url.port = String(info.port);
    url.search = new URLSearchParams({ hostname: host, port: String(info.port), secret: info.token }).toString();
    url.hash = "";
    return url.toString();
  },

  async open(rotate) {
    const msg = $("dash-msg");
    const button = $("dash-open");
    setMsg(msg, t("dash.busy"));
    button.disabled = true;
    // Opened at once, inside the click, so that no pop-up blocker holds it.
    const win = window.open("", "_blank");
    try {
      const info = await Api.post("api/dash/token", rotate ? { rotate: true } : {});
      if (!info.installed) {
        if (win) win.close();
        setMsg(msg, t("dash.missing"));
        return;
      }
      const url = DashView.url(info);
      $("dash-link").href = url;
      $("dash-link").hidden = false;
      if (win) {
        win.opener = null;
        win.location.href = url;
      }
      setMsg(msg, t(rotate ? "dash.rotated" : "dash.opened"), true);
    } catch (err) {
      if (win) win.close();
      setMsg(msg, err.message);
    } finally {
      button.disabled = false;
    }
  },

  wire() {
    $("dash-open").addEventListener("click", () => DashView.open(false));
    $("dash-rotate").addEventListener("click", () => DashView.open(true));
  },
};

document.addEventListener("DOMContentLoaded", () => DashView.wire());
