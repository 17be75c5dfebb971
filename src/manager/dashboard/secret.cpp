// The dashboard's access secret: 16 random bytes as 32 lowercase hex
// characters in <state>/dash.secret (0600), cached once read or made.

#include <openssl/crypto.h>

#include "base/random.h"
#include "manager/manager.h"

namespace quorlan::manager {

namespace {

// A new secret saved before it is returned; the cache changes only on success.
Result<std::string> newDashSecret(const store::Store& st) {
  auto secret = RandomHex(16);
  if (!secret) return Fail(secret.error());
  if (auto saved = st.SaveDashSecret(*secret); !saved) return Fail("保存面板密钥失败: {}", saved.error().what());
  return *secret;
}

}  // namespace

Result<std::string> Manager::DashSecret() {
  std::lock_guard lock(dashSecMu_);
  if (!dashSecret_.empty()) return dashSecret_;
  if (auto stored = st_.LoadDashSecret()) return dashSecret_ = *stored;
  auto made = newDashSecret(st_);
  if (made) dashSecret_ = *made;
  return made;
}

Result<std::string> Manager::RotateDashSecret() {
  std::lock_guard lock(dashSecMu_);
  auto made = newDashSecret(st_);
  if (made) dashSecret_ = *made;
  return made;
}

bool Manager::CheckDashSecret(const std::string& candidate) const {
  if (candidate.empty()) return false;
  std::string secret;
  {
    std::lock_guard lock(dashSecMu_);
    if (dashSecret_.empty()) {
      if (auto stored = st_.LoadDashSecret()) dashSecret_ = *stored;
    }
    secret = dashSecret_;
  }
  if (secret.empty() || candidate.size() != secret.size()) return false;
  return CRYPTO_memcmp(candidate.data(), secret.data(), secret.size()) == 0;
}

}  // namespace quorlan::manager
