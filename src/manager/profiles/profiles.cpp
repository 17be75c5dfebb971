// Imported profiles: the list, adding from a link, importing uploaded
// content, editing and deleting. Writers take opMu_ for the whole change
// after their network work; profMu_ guards only the in-memory index.
#include <unistd.h>

#include <ctime>

#include "base/random.h"
#include "logx/log.h"
#include "manager/constants.h"
#include "manager/manager.h"
#include "mihomo/mihomo.h"

namespace quorlan::manager {

namespace {

// Copies the four usage counters and the expiry from the download's user info and stamps them with
// now; no user info gives no record, so the caller's field stays empty.
std::optional<store::SubInfo> subInfoOf(const std::optional<apiclient::UserInfo>& info, int64_t now) {
  if (!info) return std::nullopt;
  return store::SubInfo{info->Upload, info->Download, info->Total, info->Expire, now};
}

// "MMDD-HHMMSS" in local time.
std::string stampNow() {
  // Month, day and time take 11 characters, so the 16-byte buffer always holds the result and its
  // terminator.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

void Manager::initProfiles(Seams& seams) {
  // An empty fetch seam falls back to the real download client, so only a supplied seam replaces
  // the network.
  fetchProfile_ = seams.fetchProfile ? std::move(seams.fetchProfile) : ProfileFetch(FetchProfile);
  // When set, this value replaces the uci lookup in isMiniInstall.
  miniSeam_ = seams.miniInstall;
}

bool Manager::isMiniInstall() const {
  // The answer is worked out once per Manager and then only read, so the uci command runs at most
  // once.
  std::call_once(miniOnce_, [this] {
    if (miniSeam_) {
      mini_ = *miniSeam_;
      return;
    }
    // Outside OpenWrt, or without uci on the PATH, mini_ is left as it was.
    if (edition_ != platform::Edition::OpenWrt || !fw::LookPath("uci")) return;
    Command cmd;
    cmd.argv = {"uci", "-q", "get", "quorlan.main.mini"};
    cmd.timeout = std::chrono::seconds(5);
    auto out = runner().Run(Context::Background(), cmd);
    // A failed or timed-out command, or any output other than "1" after trimming, counts as a full
    // install.
    mini_ = out && out->Success() && TrimSpace(out->out) == "1";
  });
  return mini_;
}

int Manager::maxProfiles() const {
  // 32 profiles off OpenWrt, 16 on a full OpenWrt install and 4 on a mini one.
  if (edition_ != platform::Edition::OpenWrt) return 32;
  return isMiniInstall() ? 4 : 16;
}

int64_t Manager::maxProfileBytes() const { return isMiniInstall() ? kProfileBytesMini : kProfileBytes; }

void Manager::rememberCoreVersion(const std::string& version) {
  std::lock_guard lock(uaMu_);
  // The first version reported is kept and later reports are ignored.
  if (coreVersion_.empty()) coreVersion_ = version;
}

std::string Manager::defaultProfileUA() const {
  std::lock_guard lock(uaMu_);
  // Until a core version has been remembered, the bare "clash.meta" is used; afterwards the
  // version follows a slash.
  return coreVersion_.empty() ? "clash.meta" : "clash.meta/" + coreVersion_;
}

store::ProfileIndex Manager::profileIndex() const {
  std::lock_guard lock(profMu_);
  // Returns a copy, so callers can walk the index without holding profMu_.
  return prof_;
}

std::optional<store::Profile> Manager::findProfile(const std::string& id) const {
  std::lock_guard lock(profMu_);
  for (const auto& p : prof_.profiles) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::string Manager::activeID() const {
  std::lock_guard lock(profMu_);
  const std::string& active = prof_.active;
  // Falls back to the built-in plan when nothing is active or the active id names no profile in
  // the index.
  if (active.empty() || active == kServicePlan) return std::string(kServicePlan);
  for (const auto& p : prof_.profiles) {
    if (p.id == active) return active;
  }
  return std::string(kServicePlan);
}

bool Manager::ActiveHasSource() const {
  const std::string id = activeID();
  // The built-in plan needs a stored subscription; an imported profile needs its stored content.
  return id == kServicePlan ? st_.HasSubscription() : st_.HasProfileData(id);
}

Result<void> Manager::profileOpAllowed() const {
  // Writers call this once before taking opMu_ and again after, because shutdown or sign-out can
  // happen while they wait.
  if (closing_) return Fail("shutting down");
  if (!st_.HasCreds()) return Fail(kSignInFirst);
  return {};
}

bool Manager::nameTaken(std::string_view name, std::string_view exceptID) const {
  std::lock_guard lock(profMu_);
  for (const auto& p : prof_.profiles) {
    // Comparison ignores letter case; exceptID lets a profile keep its own name while being
    // edited, and "" excludes nothing.
    if (p.id != exceptID && sameProfileName(p.name, name)) return true;
  }
  return false;
}

Result<void> Manager::nameFree(std::string_view name, std::string_view exceptID) const {
  // The message quotes the name exactly as given.
  if (nameTaken(name, exceptID)) return Fail("已有名为「{}」的配置", name);
  return {};
}

// Tries each candidate in order: the plain valid name if free, else the name with " (2)" up to "
// (999)"; invalid candidates are skipped, and a time-stamped name is the last resort.
std::string Manager::uniqueName(const std::vector<std::string>& candidates) const {
  for (const auto& candidate : candidates) {
    auto name = validProfileName(candidate);
    if (!name) continue;
    if (!nameTaken(*name, "")) return *name;
    for (int n = 2; n <= 999; ++n) {
      const std::string suffix = fmt::format(" ({})", n);
      // Cut to leave room for the suffix, counting characters, not bytes.
      std::string base;
      size_t kept = 0;
      // Example: with the 64-character limit and " (2)" taking 4 characters, at most 60 characters
      // of the name are kept; a UTF-8 lead byte decides how many bytes make up one character.
      for (size_t i = 0; i < name->size() && kept < kProfileNameMax - suffix.size();) {
        size_t len = 1;
        const auto b = static_cast<unsigned char>((*name)[i]);
        if (b >= 0xF0) len = 4; else if (b >= 0xE0) len = 3; else if (b >= 0xC0) len = 2;
        base.append(*name, i, len);
        i += len;
        ++kept;
      }
      // Trailing space left by the cut is trimmed so no double space comes before the suffix.
      std::string next = std::string(TrimSpace(base)) + suffix;
      if (!nameTaken(next, "")) return next;
    }
  }
  return "配置 " + stampNow();
}

Result<void> Manager::roomForProfile() const {
  // Read before taking profMu_, so a first uci lookup does not run while the index lock is held.
  const int max = maxProfiles();
  std::lock_guard lock(profMu_);
  if (static_cast<int>(prof_.profiles.size()) >= max) {
    return Fail("导入的配置已达上限（{} 个），请先删除不用的配置", max);
  }
  return {};
}

Result<std::string> Manager::newProfileID() const {
  for (;;) {
    auto hex = RandomHex(4);
    if (!hex) return Fail(hex.error());
    std::string id = "p" + *hex;
    // An id is reused only if no index entry, no stored content and no override file already use
    // it, so leftovers of a deleted profile are never picked up.
    if (findProfile(id) || st_.HasProfileData(id) || ::access(st_.Path("overrides/" + id + ".enc").c_str(), F_OK) == 0) {
      continue;
    }
    return id;
  }
}

Result<ProfileList> Manager::Profiles() const {
  // Unlike the writers, listing only needs credentials and still works while shutting down.
  if (!st_.HasCreds()) return Fail(kSignInFirst);
  ProfileList list;
  list.active = activeID();
  list.max_profiles = maxProfiles();
  list.max_bytes = maxProfileBytes();
  list.default_ua = defaultProfileUA();

  // The built-in plan is always listed first and locked; its interval comes from the settings, and
  // its size and time come from the stored subscription file when one exists.
  ProfileView builtin;
  builtin.profile.id = std::string(kServicePlan);
  builtin.profile.name = "Quorlan";
  builtin.profile.kind = "quorlan";
  builtin.profile.interval_hours = snapSettings().SubUpdateHours;
  if (auto stat = st_.SubscriptionStat()) {
    builtin.profile.size = stat->size;
    builtin.profile.updated_at = stat->modified;
  }
  builtin.profile.sub_info = st_.LoadSubInfo();
  builtin.locked = true;
  builtin.active = list.active == kServicePlan;
  builtin.has_content = st_.HasSubscription();
  builtin.override_state = overrideState(builtin.profile.id);
  list.profiles.push_back(std::move(builtin));

  // Iterates a copy of the index, so moving each profile into its view leaves prof_ untouched.
  for (auto& p : profileIndex().profiles) {
    ProfileView v;
    v.active = p.id == list.active;
    v.has_content = st_.HasProfileData(p.id);
    v.override_state = overrideState(p.id);
    v.profile = std::move(p);
    list.profiles.push_back(std::move(v));
  }
  return list;
}

std::string Manager::overrideState(const std::string& id) const {
  auto meta = readOverrideMeta(id);
  // "" means no override has been saved; otherwise the saved flag gives "on" or "off".
  if (!meta || !meta->saved) return "";
  return meta->enabled ? "on" : "off";
}

Result<store::Profile> Manager::AddURLProfile(const ContextPtr& ctx, bool activate, const std::string& nameIn,
                                              const std::string& urlIn, const std::string& uaIn, int intervalHours) {
  // All input is checked before the download so bad requests fail without network use.
  if (auto allowed = profileOpAllowed(); !allowed) return Fail(allowed.error());
  auto link = validProfileLink(urlIn);
  if (!link) return Fail(link.error());
  auto ua = validProfileUA(uaIn);
  if (!ua) return Fail(ua.error());
  if (auto interval = validProfileInterval(intervalHours); !interval) return Fail(interval.error());
  std::string givenName;
  if (!TrimSpace(nameIn).empty()) {
    auto name = validProfileName(nameIn);
    if (!name) return Fail(name.error());
    if (auto free = nameFree(*name, ""); !free) return Fail(free.error());
    givenName = *name;
  }
  if (auto room = roomForProfile(); !room) return Fail(room.error());

  Result<FetchedProfile> fetched;
  {
    const ContextPtr net = networkPhase(ctx);
    fetched = downloadProfile(net, *link, *ua);
    if (net != ctx) net->Cancel();
  }
  if (!fetched) return Fail(fetched.error());

  // Without the lock (the caller's context ended first), the context's error is returned, or
  // "shutting down" if it has none.
  auto lock = opLockUnlessDone(ctx);
  if (!lock.owns_lock()) return Fail(ctx->Err().value_or(Error("shutting down")));
  // Shutdown, sign-out, another add filling the last slot or the name being taken can all have
  // happened during the download, so each check is repeated under the lock.
  if (auto allowed = profileOpAllowed(); !allowed) return Fail(allowed.error());
  if (auto room = roomForProfile(); !room) return Fail(room.error());
  if (!givenName.empty()) {
    if (auto free = nameFree(givenName, ""); !free) return Fail(free.error());
  }

  auto id = newProfileID();
  if (!id) return Fail(id.error());
  const int64_t now = unixNow();
  store::Profile rec;
  rec.id = *id;
  // Without a given name, tries the file name offered by the server, then the link's host, then a
  // generic name.
  rec.name = !givenName.empty() ? givenName : uniqueName({fetched->filename, linkHost(*link), "订阅配置"});
  rec.kind = "url";
  rec.url = *link;
  rec.ua = *ua;
  rec.interval_hours = intervalHours;
  rec.created_at = rec.updated_at = rec.last_attempt = now;
  rec.size = static_cast<int64_t>(fetched->content.size());
  rec.sha256 = sha256Hex(fetched->content);
  rec.sub_info = subInfoOf(fetched->info, now);
  // isNew tells applyContent to remove the stored content again if the index cannot be written.
  if (auto applied = applyContent(fetched->content, true, activate, rec); !applied) return Fail(applied.error());
  logx::Infof("profile {} added (url, {} bytes, active={})", rec.id, rec.size, activate);
  return rec;
}

Result<store::Profile> Manager::ImportProfileData(const std::string& nameIn, std::string content,
                                                  const std::string& targetID, bool activate) {
  if (auto allowed = profileOpAllowed(); !allowed) return Fail(allowed.error());
  // The built-in plan cannot receive uploaded content.
  if (targetID == kServicePlan) return Fail("Quorlan 配置不可修改");
  // Size and syntax are checked before taking opMu_, so a bad upload never waits for other
  // writers.
  if (static_cast<int64_t>(content.size()) > maxProfileBytes()) return Fail(Error(profileTooBig(maxProfileBytes())));
  if (auto checked = mihomo::CheckProfile(content); !checked) {
    if (Is(checked.error(), mihomo::ErrSubscriptionYAML)) {
      return Fail(Error::WithCause(fmt::format("配置内容格式错误：{}", checked.error()), checked.error()));
    }
    return Fail(checked.error());
  }
  std::string givenName;
  if (!TrimSpace(nameIn).empty()) {
    auto name = validProfileName(nameIn);
    if (!name) return Fail(name.error());
    givenName = *name;
  }

  std::lock_guard lock(opMu_);
  if (auto allowed = profileOpAllowed(); !allowed) return Fail(allowed.error());
  const int64_t now = unixNow();
  const std::string sum = sha256Hex(content);

  // A non-empty targetID replaces the content of an existing "file" profile instead of creating a
  // new one.
  if (!targetID.empty()) {
    auto found = findProfile(targetID);
    if (!found) return Fail("配置不存在");
    if (found->kind != "file") return Fail("只有本地文件类型的配置可以替换内容");
    store::Profile rec = *found;
    if (!givenName.empty()) {
      // The profile's own id is excluded, so re-sending its current name is allowed.
      if (auto free = nameFree(givenName, rec.id); !free) return Fail(free.error());
      rec.name = givenName;
    }
    const bool wasActive = activeID() == rec.id;
    // Identical bytes only count as unchanged when the stored content also still exists.
    const bool same = rec.sha256 == sum && st_.HasProfileData(rec.id);
    rec.updated_at = now;
    rec.size = static_cast<int64_t>(content.size());
    rec.sha256 = sum;
    // Example: the same bytes re-uploaded to an inactive profile with activate set still go
    // through applyContent, since the profile must become active.
    if (same && (wasActive || !activate)) {
      // The same bytes again: only the record's times change.
      if (auto written = mutateIndex([&](store::ProfileIndex& idx) {
            for (auto& p : idx.profiles) {
              if (p.id == rec.id) p = rec;
            }
          });
          !written) {
        return Fail(written.error());
      }
      return rec;
    }
    // A profile that was active stays active even when activate is false.
    const bool becomesActive = activate || wasActive;
    if (auto applied = applyContent(content, false, becomesActive, rec); !applied) return Fail(applied.error());
    logx::Infof("profile {} content replaced ({} bytes, active={})", rec.id, rec.size, becomesActive);
    return rec;
  }

  // The room and name checks for a new profile run under opMu_, so two imports cannot both take
  // the last slot or the same name.
  if (auto room = roomForProfile(); !room) return Fail(room.error());
  if (!givenName.empty()) {
    if (auto free = nameFree(givenName, ""); !free) return Fail(free.error());
  }
  auto id = newProfileID();
  if (!id) return Fail(id.error());
  store::Profile rec;
  rec.id = *id;
  rec.name = !givenName.empty() ? givenName : uniqueName({"本地配置"});
  rec.kind = "file";
  rec.created_at = rec.updated_at = now;
  rec.size = static_cast<int64_t>(content.size());
  rec.sha256 = sum;
  if (auto applied = applyContent(content, true, activate, rec); !applied) return Fail(applied.error());
  logx::Infof("profile {} imported (file, {} bytes, active={})", rec.id, rec.size, activate);
  return rec;
}

Result<void> Manager::EditProfile(const std::string& id, const std::string& nameIn, const std::string& urlIn,
                                  const std::string& uaIn, int intervalHours) {
  if (auto allowed = profileOpAllowed(); !allowed) return allowed;
  std::lock_guard lock(opMu_);
  if (auto allowed = profileOpAllowed(); !allowed) return allowed;
  // The built-in plan has no editable record.
  if (id == kServicePlan) return Fail("Quorlan 配置不可修改");
  auto found = findProfile(id);
  if (!found) return Fail("配置不存在");
  store::Profile rec = *found;
  // The form always sends the name it shows: an empty one is a mistake to
  // point out, not a request to keep the old name.
  auto name = validProfileName(nameIn);
  if (!name) return Fail(name.error());
  // The profile's own id is excluded, so keeping the current name passes.
  if (auto free = nameFree(*name, id); !free) return free;
  rec.name = *name;
  // A "file" profile can only be renamed; link, user agent and interval are ignored for it.
  if (rec.kind == "url") {
    // An empty link keeps the stored one.
    if (!TrimSpace(urlIn).empty()) {
      auto link = validProfileLink(urlIn);
      if (!link) return Fail(link.error());
      if (*link != rec.url) {
        // The next update then counts as a change whatever it brings.
        rec.url = *link;
        rec.sha256.clear();
        rec.last_attempt = 0;
        rec.last_error.clear();
      }
    }
    // The user agent and interval are both validated before either is stored, so a failure leaves
    // the record unchanged.
    auto ua = validProfileUA(uaIn);
    if (!ua) return Fail(ua.error());
    if (auto interval = validProfileInterval(intervalHours); !interval) return interval;
    rec.ua = *ua;
    rec.interval_hours = intervalHours;
  }
  // Nothing is re-rendered here; a new link takes effect with the next update.
  return mutateIndex([&](store::ProfileIndex& idx) {
    for (auto& p : idx.profiles) {
      if (p.id == id) p = rec;
    }
  });
}

Result<void> Manager::DeleteProfile(const std::string& id) {
  if (auto allowed = profileOpAllowed(); !allowed) return allowed;
  std::lock_guard lock(opMu_);
  if (auto allowed = profileOpAllowed(); !allowed) return allowed;
  if (id == kServicePlan) return Fail("Quorlan 配置不可删除");
  if (!findProfile(id)) return Fail("配置不存在");
  // The active profile must be switched away from first, so the running config never points at
  // deleted content.
  if (activeID() == id) return Fail("正在使用的配置不能删除，请先切换到其他配置");
  // The record goes first: a crash in between leaves an orphan file, which
  // the next start collects, never a record without its content.
  if (auto written = mutateIndex([&](store::ProfileIndex& idx) {
        std::erase_if(idx.profiles, [&](const store::Profile& p) { return p.id == id; });
      });
      !written) {
    return written;
  }
  // Failures to remove the files are only logged, because the profile is already gone from the
  // index.
  if (auto removed = st_.DeleteProfileData(id); !removed) logx::Warnf("profile {}: remove content: {}", id, removed.error());
  if (auto removed = st_.DeleteOverride(id); !removed) logx::Warnf("profile {}: remove override: {}", id, removed.error());
  forgetOverride(id);
  logx::Infof("profile {} deleted", id);
  return {};
}

}  // namespace quorlan::manager
