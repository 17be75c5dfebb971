// Sign-in, sign-out, subscription refresh and config reload.
#include <cstdio>

#include "base/text.h"
#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/term_input.h"
#include "cmd/agent/server/texts.h"

namespace quorlan::agent::server {

namespace {

// Filled by parseLoginFlags. An empty string means "not given", and srvLogin then falls back to
// the positional email, stdin or a prompt.
struct LoginFlags {
  std::string email;
  std::string password;
  bool passwordStdin = false;
};

// -email E, -password P (one or two dashes, or name=value) and
// --password-stdin, before or after the first other word, which stands for
// the email when -email is absent; "--" ends the options.
Result<LoginFlags> parseLoginFlags(const Words& args) {
  LoginFlags f;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // These words are positional: any word not starting with a dash, a lone "-", and every word
    // after "--".
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    // One or two leading dashes give the same name, so "-email" and "--email" are the same flag.
    std::string name = word.substr(word[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // The name=value form: "--email=a@b" gives name "email" and value "a@b". An empty value after
    // "=" is kept as empty.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "password-stdin") {
      if (value && *value != "true" && *value != "1" && *value != "false" && *value != "0") {
        return Fail("invalid boolean value \"{}\" for -{}", *value, name);
      }
      // A bare flag means true. Only "false" or "0" turn it off.
      f.passwordStdin = !value || *value == "true" || *value == "1";
      continue;
    }
    if (name != "email" && name != "password") return Fail("flag provided but not defined: {}", word);
    if (!value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -{}", name);
      // The next word is taken as the value even when it starts with a dash.
      value = args[++i];
    }
    (name == "email" ? f.email : f.password) = *value;
  }
  // An explicit -email wins. Otherwise only the first positional word is used, and any later ones
  // are ignored.
  if (f.email.empty() && !positional.empty()) f.email = positional.front();
  return f;
}

void printPlanLine(const Json& status) {
  auto it = status.find("sub_info");
  if (it == status.end()) return;
  // Prints nothing when the status has no `sub_info` or planLine returns an empty line.
  if (std::string plan = planLine(subInfoFrom(*it), std::time(nullptr)); !plan.empty()) printOut("  " + plan + "\n");
}

}  // namespace

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, so text printed here appears before any prompt that is written to stderr
  // afterwards.
  std::fflush(stdout);
}

void printProgress(const std::string& line) {
  std::string text = line + "\n";
  // Progress goes to stderr, which keeps stdout limited to results.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void printJson(const Json& doc) { printOut(JsonText(doc, {.escapeHTML = false}) + "\n"); }

Result<void> srvLogin(APIClient& api, const Words& args) {
  auto flags = parseLoginFlags(args);
  if (!flags) return Fail(Error(trf(kFlagError, flags.error().what(), tr(kLoginUsage))));
  LoginFlags f = std::move(*flags);
  if (f.email.empty()) {
    // Without a terminal, a missing email is an error rather than a blocking read.
    if (!interactive()) return Fail(Error(tr(kPassEmail)));
    std::fputs(tr(kEmailPrompt), stderr);
    std::fflush(stderr);
    auto line = readLine();
    if (line) f.email = std::string(TrimSpace(*line));
  }
  if (f.password.empty()) {
    // With --password-stdin, the first line of stdin is the password, used untrimmed, unlike the
    // email.
    if (f.passwordStdin) {
      auto line = readLine();
      if (line) f.password = *line;
    } else if (!interactive()) {
      return Fail(Error(tr(kPassPassword)));
    } else {
      auto line = readHidden(tr(kPasswordPrompt));
      if (line) f.password = *line;
    }
  }
  // Also catches reads that failed or returned empty text above.
  if (f.email.empty() || f.password.empty()) return Fail(Error(tr(kEmailPasswordRequired)));

  printProgress(tr(kSigningIn));
  // The reply is a status record. Its `email`, `sub_info` and `connected` fields drive the lines
  // printed below.
  auto status = api.Call("POST", "/api/login?wait=1", Json{{"email", f.email}, {"password", f.password}});
  if (!status) return Fail(status.error());
  printOut(trf(kSignedInAs, printable(jsonStr(*status, "email"))));
  printPlanLine(*status);
  // The hint to run `connect` appears only when the status does not report a connection.
  if (!jsonBool(*status, "connected")) printOut(std::string(tr(kNextConnect)) + "\n");
  return {};
}

Result<void> srvLogout(APIClient& api, const Words&) {
  if (auto out = api.Call("POST", "/api/logout", Json::object()); !out) return Fail(out.error());
  printOut(std::string(tr(kSignedOut)) + "\n");
  return {};
}

Result<void> srvUpdate(APIClient& api, const Words&) {
  printProgress(tr(kUpdating));
  // Like login, the reply is a status record, and the plan line is printed from it.
  auto status = api.Call("POST", "/api/update?wait=1", Json::object());
  if (!status) return Fail(status.error());
  printOut(std::string(tr(kUpdated)) + "\n");
  printPlanLine(*status);
  return {};
}

Result<void> srvReload(APIClient& api, const Words&) {
  printProgress(tr(kReloading));
  if (auto out = api.Call("POST", "/api/reload?wait=1", Json::object()); !out) return Fail(out.error());
  printOut(std::string(tr(kReloaded)) + "\n");
  return {};
}

}  // namespace quorlan::agent::server
