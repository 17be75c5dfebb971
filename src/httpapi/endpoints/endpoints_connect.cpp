// Connection, reload, firewall, proxy mode, settings and the TUN trial.
#include <charconv>

#include "httpapi/endpoints/endpoints.h"
#include "logx/log.h"
#include "store/settings.h"

namespace quorlan::httpapi {

using namespace std::chrono_literals;

namespace {

// The settings as a caller may see them: a web UI caller gets no secret.
Json settingsFor(const Request& req, const store::Settings& s) {
  Json out = store::SettingsToJson(s);
  // A web UI caller still sees the controller_secret key, with an empty value, while
  // proxy_password is removed from its reply altogether. Every other caller gets the full JSON.
  if (req.markers.webUI) {
    out["controller_secret"] = "";
    out.erase("proxy_password");
  }
  return out;
}

// Job results are visible to every authorized caller: no secret in them.
Json settingsForJob(const store::Settings& s) {
  Json out = store::SettingsToJson(s);
  // The password is blanked only when the key exists, so a settings JSON without it gains no
  // proxy_password key.
  out["controller_secret"] = "";
  if (out.contains("proxy_password")) out["proxy_password"] = "";
  return out;
}

// Why a reconnect is asked for: `{"reason":"network"}` from the router's
// hotplug hook; no reason (or no body) from a user.
Result<manager::RestartReason> reconnectReason(const Request& req) {
  auto body = readJSON(req);
  // When the body does not decode, an empty or whitespace-only body (for example "  \n") still
  // counts as a user request. A body that is too large, or any other text that fails to decode
  // (for example "{"), is an error.
  if (!body) {
    if (Is(body.error(), kBodyTooLarge) || req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
      return Fail(body.error());
    }
    return manager::RestartReason::Request;
  }
  std::string reason;
  if (auto read = JsonFields(*body).Get("reason", reason).Done(); !read) return Fail(read.error());
  // An empty reason, like an empty body, is a plain user request.
  if (reason.empty()) return manager::RestartReason::Request;
  if (reason == "network") return manager::RestartReason::NetworkChange;
  return Fail(R"(reason: only "network" is known)");
}

}  // namespace

// Only the Server edition ever gets a nonzero trial. One leading sign is removed, and what remains
// must be 1 to 11 digits, which always parses into a long long. Positive values are clamped to
// 30..600 seconds: "5" and "+5" give 30s, "120" gives 120s, "900" gives 600s. "0", "-7", "--5" and
// an empty query all give zero.
Clock::duration tunTrial(const Request& req, platform::Edition edition) {
  if (edition != platform::Edition::Server) return Clock::duration::zero();
  // A whole decimal number with an optional sign; anything else, even a
  // number followed by more ("5+", "1-2"), is no trial.
  const std::string query = req.Query("tun_trial");
  std::string_view text = query;
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() || text.size() > 11 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Clock::duration::zero();
  }
  long long seconds = 0;
  std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (negative || seconds <= 0) return Clock::duration::zero();
  return std::chrono::seconds(std::clamp<long long>(seconds, 30, 600));
}

// Routes are bound in order. The first Bind failure is returned at once, and the routes after it
// stay unbound.
Result<void> registerConnectEndpoints(Server& srv, manager::Manager& m) {
  const platform::Edition edition = srv.edition();
  std::vector<std::pair<const char*, Handler>> routes = {
      {"/api/connect",
       [&srv, &m, edition](Request& req, Response& res) {
         // With wait, the trial comes from the tun_trial query and ConnectTrialGen runs even when
         // that trial is zero. The reply is the status, not the trial generation.
         if (wantWait(req)) {
           auto trial = tunTrial(req, edition);
           auto gen = Server::runWait(req, 0s, [&](const ContextPtr&) -> Result<Json> {
             auto g = m.ConnectTrialGen(trial);
             if (!g) return Fail(g.error());
             return Json();
           });
           if (!gen) return writeJSON(res, 500, errObj(gen.error()));
           return writeJSON(res, 200, srv.statusResp(req));
         }
         // Without wait, the Server edition uses a fixed 90s trial and ignores tun_trial. Other
         // editions do a plain Connect inside the 120s job.
         const auto trial = edition == platform::Edition::Server ? Clock::duration(90s) : Clock::duration::zero();
         Server::replyJob(res, "connect", srv.startJob("connect", 120s, [&m, trial](const ContextPtr&) -> Result<Json> {
           if (trial == Clock::duration::zero()) {
             if (auto connected = m.Connect(); !connected) return Fail(connected.error());
             return Json();
           }
           auto gen = m.ConnectTrialGen(trial);
           if (!gen) return Fail(gen.error());
           // A nonzero generation is returned as tun_trial_gen, which the caller sends back to
           // /api/tun/confirm. A zero generation yields an empty result.
           return *gen != 0 ? Json{{"tun_trial_gen", *gen}} : Json();
         }));
       }},
      {"/api/disconnect",
       [&srv, &m](Request& req, Response& res) {
         // Disconnect runs synchronously and always answers 200 with the status.
         m.Disconnect();
         writeJSON(res, 200, srv.statusResp(req));
       }},
      {"/api/reconnect",
       [&srv, &m](Request& req, Response& res) {
         auto why = reconnectReason(req);
         // An unknown reason or an undecodable body is refused with 400 before any reconnect
         // happens.
         if (!why) return writeJSON(res, 400, errObj(why.error()));
         m.Reconnect(*why);
         writeJSON(res, 200, srv.statusResp(req));
       }},
      {"/api/reload",
       [&srv, &m](Request& req, Response& res) {
         // The same work serves both the job path and the wait path.
         JobWork work = [&m](const ContextPtr&) -> Result<Json> {
           if (auto reloaded = m.ReloadConfig(); !reloaded) return Fail(reloaded.error());
           return Json();
         };
         if (!wantWait(req)) return Server::replyJob(res, "reload", srv.startJob("reload", 120s, work));
         if (auto done = Server::runWait(req, 0s, work); !done) return writeJSON(res, 500, errObj(done.error()));
         writeJSON(res, 200, srv.statusResp(req));
       }},
      {"/api/firewall",
       [&m](Request&, Response& res) {
         if (auto ensured = m.EnsureFirewall(); !ensured) return writeJSON(res, 500, errObj(ensured.error()));
         writeJSON(res, 200, Json{{"ok", true}});
       }},
      {"/api/mode",
       [&m](Request& req, Response& res) {
         auto body = readJSON(req);
         std::string mode;
         // Decode errors are swallowed here, so a bad body, a non-object body and a missing mode
         // all end in the same "missing mode" reply.
         if (body && body->is_object()) (void)JsonFields(*body).Get("mode", mode).Done();
         if (mode.empty()) return writeJSON(res, 400, errObj("missing mode"));
         if (auto set = m.SetProxyMode(Context::WithTimeout(req.ctx, 10s), mode); !set) {
           return writeJSON(res, 400, errObj(set.error()));
         }
         // The reply is the fresh status under its own 8s budget, separate from the 10s given to
         // the mode change.
         writeJSON(res, 200, manager::ToJson(m.Status(Context::WithTimeout(req.ctx, 8s))));
       }},
      {"/api/tun/confirm",
       [&m](Request& req, Response& res) {
         uint64_t gen = 0;
         // A missing or undecodable gen stays 0, and ConfirmTUNTrialGen is called with it anyway.
         // The reply is always 200, carrying whether a trial is still pending.
         if (auto body = readJSON(req); body && body->is_object()) (void)JsonFields(*body).Get("gen", gen).Done();
         bool pending = m.ConfirmTUNTrialGen(gen);
         writeJSON(res, 200, Json{{"ok", true}, {"pending", pending}});
       }},
      {"/api/settings",
       [&srv, &m, edition](Request& req, Response& res) {
         // Every method other than GET is treated as a save.
         if (req.method == "GET") return writeJSON(res, 200, settingsFor(req, m.snapSettings()));
         auto body = readJSON(req);
         if (!body) return writeJSON(res, 400, errObj(body.error()));
         // The posted settings start from ZeroSettings, so only the keys present in the body carry
         // values.
         store::Settings posted = store::ZeroSettings();
         bool clearPassword = false;
         if (auto applied = store::ApplySettingsJson(*body, posted); !applied) {
           return writeJSON(res, 400, errObj(applied.error()));
         }
         if (auto flag = JsonFields(*body).Get("clear_proxy_password", clearPassword).Done(); !flag) {
           return writeJSON(res, 400, errObj(flag.error()));
         }
         manager::Manager::SettingsMerge merge;
         Clock::duration trial = tunTrial(req, edition);
         // For web UI callers, the trial is forced to zero. The merge keeps the current HostTUN
         // and TUNExclude and also keeps the stored password when an empty one is posted. Example:
         // proxy_password "" with clear_proxy_password false keeps the old password, while the
         // same post with the flag true clears it.
         if (req.markers.webUI) {
           trial = Clock::duration::zero();
           merge = [clearPassword](store::Settings& p, const store::Settings& current) {
             p.HostTUN = current.HostTUN;
             p.TUNExclude = current.TUNExclude;
             if (p.ProxyPassword.empty() && !clearPassword) p.ProxyPassword = current.ProxyPassword;
           };
         }
         // The lambda captures posted, merge and trial by value, so the job can run after this
         // handler has returned.
         auto save = [&m, trial, merge, posted]() { return m.updateSettings(trial, merge, posted); };
         if (wantWait(req)) {
           auto saved = Server::runWait(req, 0s, [&](const ContextPtr&) -> Result<Json> {
             if (auto r = save(); !r) return Fail(r.error());
             return Json();
           });
           if (!saved) return writeJSON(res, 500, errObj(saved.error()));
           return writeJSON(res, 200, settingsFor(req, m.snapSettings()));
         }
         Server::replyJob(res, "settings_save", srv.startJob("settings_save", 120s, [&m, save](const ContextPtr&) -> Result<Json> {
           if (auto r = save(); !r) return Fail(r.error());
           // The job result is redacted for every caller, unlike the wait reply, which is redacted
           // only for web UI callers.
           return settingsForJob(m.snapSettings());
         }));
       }},
  };
  for (auto& [path, handler] : routes) {
    if (auto bound = srv.Bind(path, std::move(handler)); !bound) return bound;
  }
  return {};
}

}  // namespace quorlan::httpapi
