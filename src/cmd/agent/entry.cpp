/*
 * Chooses the edition the process runs as and dispatches its command line. Main first infers the
 * edition from the executable's own path, which may set QUORLAN_PLATFORM and QUORLAN_DIR in the
 * environment. The server edition is handed to its own entry point. Otherwise the first argument
 * selects version printing, the router daemon, the self-test or an API command, and any other word
 * prints the usage with status 2.
 */
#include "cmd/agent/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/platform.h"

namespace quorlan::agent {

namespace {

// An exported but empty variable counts as unset and is overwritten, just as a missing one is.
void setIfUnset(const char* name, const char* value) {
  if (platform::Env(name).empty()) ::setenv(name, value, 1);
}

struct UsageEntry {
  const char* command;
  const char* description;
};

constexpr UsageEntry kRouterCommands[] = {
    {"run", "Run the control daemon (procd service)"},
    {"login -email .. -password ..", "Log in (then run 'connect' to start the proxy)"},
    {"update", "Refresh subscription"},
    {"connect|disconnect", "Start / stop the proxy"},
    {"reconnect [-network]", "Restart the core (-network: the hotplug hook, after a network change)"},
    {"reload", "Rebuild the config from the stored plan + settings, restart the core"},
    {"firewall", "Restore firewall rules after fw3/fw4 reload"},
    {"status", "Show status"},
    {"selftest -email .. -password ..", "Dev: login + generate config, no core"},
    {"version", "Print version"},
};

}  // namespace

void AdoptEdition(std::string_view exePath) {
  if (exePath.empty()) return;
  // The fnOS rule runs first, and once it sets QUORLAN_PLATFORM the empty check of the /opt rule
  // fails, so at most one edition is adopted.
  if (platform::Env("QUORLAN_PLATFORM").empty() && exePath.find("/@appcenter/quorlan/") != std::string_view::npos) {
    ::setenv("QUORLAN_PLATFORM", "fnos", 1);
    setIfUnset("QUORLAN_DIR", "/var/apps/quorlan/var/state");
  }
  if (platform::Env("QUORLAN_PLATFORM").empty() && exePath.starts_with("/opt/quorlan/")) {
    ::setenv("QUORLAN_PLATFORM", "server", 1);
    setIfUnset("QUORLAN_DIR", "/var/lib/quorlan");
  }
}

std::string ExecutablePath() {
  char buf[4096];
  // readlink writes no terminator, so the string is built from the returned length rather than
  // read as a C string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string InstallDir() {
  std::string exe = ExecutablePath();
  size_t slash = exe.find_last_of('/');
  if (exe.empty() || slash == std::string::npos) return "/opt/quorlan";
  // /quorlan-agent gives slash 0 and yields "/", while /opt/quorlan/bin/agent yields
  // /opt/quorlan/bin.
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string RouterUsage() {
  std::string text = "quorlan-agent <command>\n\nCommands:\n";
  // Each command is left-aligned in 34 columns so that the descriptions start in one column.
  for (const auto& entry : kRouterCommands) text += fmt::format("  {:<34}{}\n", entry.command, entry.description);
  return text;
}

int Main(const std::vector<std::string>& args) {
  AdoptEdition(ExecutablePath());
  if (platform::Server()) return ServerMain(args);

  auto usage = [] {
    std::string text = RouterUsage();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  };
  if (args.empty()) return usage();
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "-v" || command == "--version" || command == "version") {
    std::printf("%s\n", platform::kVersion);
    return 0;
  }
  if (command == "run") return RouterDaemon(rest);
  if (command == "selftest") return SelfTest(rest);
  // RouterCommand returns -1 for a word outside its table, so only a negative status falls through
  // to the usage.
  if (int status = RouterCommand(command, rest); status >= 0) return status;
  return usage();
}

}  // namespace quorlan::agent
