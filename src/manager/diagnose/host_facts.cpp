// Files and command outputs the report quotes.
#include "manager/diagnose/host_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "manager/diagnose/diagnose.h"

namespace quorlan::manager::diag {

using namespace std::chrono_literals;

namespace {

// Each quoted command is limited to 4 s and 256 KiB of output.
constexpr auto kCommandLimit = 4s;
constexpr size_t kCommandOutput = 256 * 1024;

}  // namespace

// Prints a header line before each table, so an empty table is still visible; errors from ip are
// discarded.
const char* const kVendorTablesScript =
    "for t in 16800 9910; do echo \"table $t:\"; ip route show table $t 2>/dev/null; done";
const char* const kTunRoutesScript = "ip route show table all | grep utun";

std::string mangleScript(bool nft) {
  if (nft) {
    return "nft list chain inet fw4 mangle_prerouting 2>/dev/null; echo; "
           "nft list chain inet fw4 mangle_output 2>/dev/null; echo; "
           "nft list chain inet fw4 quorlan_mark 2>/dev/null";
  }
  // The echo lines separate the sections; head -4 keeps only the first four lines of each vendor
  // chain.
  return "iptables -t mangle -S PREROUTING 2>/dev/null; echo; iptables -t mangle -S OUTPUT 2>/dev/null; echo; "
         "iptables -t mangle -L QUORLAN_MARK -vnx 2>/dev/null; echo; "
         "for c in ROUTE_POLICY vpn_in_new_mark wan_in_new_mark; do iptables -w -t mangle -S $c 2>/dev/null | head -4; done";
}

std::string readSmallFile(const std::string& path, size_t limit) {
  // O_NOFOLLOW refuses a symlink as the last path part, and O_NONBLOCK keeps open from blocking on
  // a FIFO; only regular files are then read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(limit);
    size_t got = 0;
    // Stops at limit bytes, end of file or a read error, and keeps whatever was read up to that
    // point.
    while (got < limit) {
      const ssize_t n = ::read(fd, out.data() + got, limit - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return std::string(TrimSpace(out));
}

bool pathExists(const std::string& path) {
  struct stat st{};
  // Uses lstat, so a dangling symlink still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string firmwareText(const std::string& openwrtRelease, const std::string& osRelease, bool osReleaseFallback) {
  // The OpenWrt description is preferred; the os-release name is used only when that is empty and
  // the fallback is allowed.
  std::string text = releaseValue(readSmallFile(openwrtRelease, 16384), "DISTRIB_DESCRIPTION");
  if (text.empty() && osReleaseFallback) text = releaseValue(readSmallFile(osRelease, 16384), "PRETTY_NAME");
  return text;
}

std::string commandExcerpt(Runner& runner, const ContextPtr& ctx, std::vector<std::string> argv, size_t maxLines) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = kCommandLimit;
  cmd.outputLimit = kCommandOutput;
  auto ran = runner.Run(ctx, cmd);
  // A failed run gives the same empty text as a run with no output.
  if (!ran) return {};
  return cutLines(ran->out, maxLines);
}

std::string shellExcerpt(Runner& runner, const ContextPtr& ctx, const std::string& script, size_t maxLines) {
  // Runs through sh -c, so pipes, loops and redirections in the script work.
  return commandExcerpt(runner, ctx, {"sh", "-c", script}, maxLines);
}

}  // namespace quorlan::manager::diag
