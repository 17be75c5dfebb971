/*
 * Holds one CachedFile per state file the status shows, each reloading through the store only when
 * its stamps change. Read takes the directory stamp and the wall clock once, under a mutex, and
 * hands both to every file. The lambdas capture the store by reference, so it must outlive this
 * object.
 */
#include "manager/status/status_files.h"

namespace quorlan::manager {

StatusFiles::StatusFiles(const store::Store& st)
    : dir_(st.Dir()),
      email_(st.Path("creds.enc"),
             [&st]() -> std::optional<std::string> {
               auto creds = st.LoadCreds();
               if (!creds) return std::nullopt;
               return creds->email;
             }),
      sessionExpired_(st.Path("session_expired.enc"), [&st] { return st.LoadSessionExpired(); }),
      subInfo_(st.Path("subinfo.json"), [&st] { return st.LoadSubInfo(); }),
      subscription_(st.Path("subscription.enc"),
                    [&st] { return st.HasSubscription() ? std::optional<bool>(true) : std::nullopt; }) {}

StatusFiles::Seen StatusFiles::Read() {
  std::lock_guard lock(mu_);
  const timespec now = store::WallNow();
  const auto dir = store::StatStamp(dir_);
  Seen seen;
  seen.email = email_.Get(dir, now);
  // The expiry note is not even checked while someone is signed in.
  if (!seen.email) seen.sessionExpired = sessionExpired_.Get(dir, now);
  seen.subInfo = subInfo_.Get(dir, now);
  // An absent subscription loads as nullopt, so has_value() alone tells presence.
  seen.hasSubscription = subscription_.Get(dir, now).has_value();
  return seen;
}

}  // namespace quorlan::manager
