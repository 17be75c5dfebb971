// The dashboard's archive and its installation into the dashboard directory.
// Downloading the archive is not wired yet: without an archive the
// dashboard counts as not installed.

#include <sys/stat.h>

#include "manager/manager.h"

namespace quorlan::manager {

namespace {

bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool Manager::DashboardInstalled() const {
  return !UIDir().empty() && isFile(UIDir() + "/index.html");
}

Result<void> Manager::EnsureDashboardExtracted() {
  if (UIDir().empty()) return Fail("no dashboard directory configured");
  if (isFile(UIDir() + "/index.html")) return {};
  return Fail("dashboard archive not downloaded yet");
}

Result<void> Manager::InstallDashboard(const ContextPtr&) {
  if (UIDir().empty()) return Fail("no dashboard directory configured");
  return Fail("dashboard archive not downloaded yet");
}

}  // namespace quorlan::manager
