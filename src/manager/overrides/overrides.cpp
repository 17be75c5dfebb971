// Override documents on the manager's side: what the editor reads (info,
// text), check, save (disabled or enabled) and delete, and what rendering
// uses (the enabled override, the status of each rendering).
#include <sys/statvfs.h>
#include <sys/stat.h>

#include <algorithm>

#include "logx/log.h"
#include "manager/constants.h"
#include "manager/config_file.h"
#include "manager/manager.h"
#include "manager/overrides/overrides.h"
#include "mihomo/override.h"

namespace quorlan::manager {

// Sentinel matched with Is(); SaveOverride returns it when an enabled text fails local validation,
// fails the strict render, or is rejected by the core test.
const Sentinel ErrOverrideRejected{"覆写未通过检测，未保存"};

namespace {

// Status reason used both when the cached meta marks the stored override corrupt and when a fresh
// load reports ErrOverrideUnreadable.
constexpr const char* kCorruptReason = "已保存的覆写无法读取（可能已损坏）";
// Cap on node names copied into OverrideInfo; nodeCount still carries the full count.
constexpr size_t kMaxInfoNodes = 2000;

// Strict UTF-8 check: rejects stray continuation bytes, truncated sequences, overlong forms,
// surrogates D800-DFFF and code points above 10FFFF; an empty string passes.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte or 0xF8 and above gives 0 and fails. Example: 0xE4 >> 4 is 0xE, so three
    // bytes.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Payload bits of the lead byte; each continuation byte then shifts in six more.
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; k++) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 0x2) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Each length has a smallest code point it may encode; C1 BF decodes to 0x7F, which fits in
    // one byte, so it is refused as overlong.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Free bytes of the file system holding `dir`, when known.
std::optional<uint64_t> freeSpace(const std::string& dir) {
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  // Blocks available to unprivileged users times the fragment size; a statvfs failure gives
  // nullopt and SaveOverride then skips its space check.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// coreSkipped starts true because only local validation has run; CheckOverride and the save paths
// clear it once a render or core test takes place.
OverrideCheck checkOf(const mihomo::OverrideValidation& v) {
  OverrideCheck c;
  c.ok = v.ok();
  c.issues = v.issues;
  c.stats = v.stats;
  c.coreSkipped = true;
  return c;
}

// The core's message of a rejection, without the install step's prefix.
std::string coreMessage(const Error& err) {
  // Prefers the wrapped cause so the install step's prefix is dropped, then cuts the text to 300
  // bytes.
  const Error* cause = err.cause();
  return shortError(cause ? cause->what() : err.what());
}

}  // namespace

std::string shortError(std::string_view text) {
  constexpr size_t kMax = 300;
  if (text.size() <= kMax) return std::string(text);
  size_t cut = kMax - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return std::string(text.substr(0, cut)) + "…";
}

Json ToJson(const OverrideStatus& s) {
  Json j = {{"applied", s.applied}};
  // reason is omitted when empty, as after a successful application.
  if (!s.reason.empty()) j["reason"] = s.reason;
  j["warnings"] = s.warnings;
  j["at"] = s.at;
  return j;
}

Json ToJson(const OverrideInfo& info) {
  Json j = {{"id", info.id},       {"name", info.name},   {"kind", info.kind},   {"active", info.active},
            {"enabled", info.enabled}, {"saved", info.saved}, {"bytes", info.bytes}, {"updated_at", info.updatedAt}};
  // status appears only once a rendering or save recorded one; unreadable and rule_source appear
  // only when set.
  if (info.status) j["status"] = ToJson(*info.status);
  if (info.unreadable) j["unreadable"] = true;
  j["nodes"] = info.nodes;
  j["node_count"] = info.nodeCount;
  j["proxy_providers"] = info.proxyProviders;
  if (info.ruleSource) j["rule_source"] = *info.ruleSource;
  return j;
}

Json ToJson(const mihomo::OverrideIssue& issue) {
  Json j = {{"level", issue.Level}, {"msg", issue.Msg}};
  // line is written only when positive, i.e. when the issue has a known line.
  if (issue.Line > 0) j["line"] = issue.Line;
  return j;
}

Json ToJson(const OverrideCheck& check) {
  Json issues = Json::array();
  for (const auto& i : check.issues) issues.push_back(ToJson(i));
  Json j = {{"ok", check.ok},
            {"issues", std::move(issues)},
            {"stats", {{"groups", check.stats.Groups}, {"providers", check.stats.Providers}, {"rules", check.stats.Rules}}},
            {"core_ok", check.coreOK}};
  // core_msg and core_skipped are omitted when empty or false.
  if (!check.coreMsg.empty()) j["core_msg"] = check.coreMsg;
  if (check.coreSkipped) j["core_skipped"] = true;
  return j;
}

// ---- the profile an override belongs to

Result<void> Manager::overrideGate(const std::string& id) const {
  // Called once before unlocked work and again after taking opMu_, because shutdown, logout or
  // profile removal can happen while validation runs unlocked.
  if (closing_) return Fail("shutting down");
  if (!st_.HasCreds()) return Fail("请先登录 Quorlan 账号");
  // The service plan id passes without a profile lookup.
  if (id != kServicePlan && !findProfile(id)) return Fail("配置不存在");
  return {};
}

Result<std::string> Manager::overridePlan(const std::string& id) {
  // The service plan's content comes from loadPlan, every other id from its imported content.
  if (id == kServicePlan) return loadPlan();
  return loadImportedContent(id);
}

Result<mihomo::OverrideContext> Manager::overrideContext(const std::string& id, const std::string& plan) {
  // The flag is false only for the service plan.
  auto ctx = mihomo::NewOverrideContext(plan, id != kServicePlan);
  // The parse error is kept as the cause so callers can still match it with Is.
  if (!ctx) return Fail(Error::WithCause(fmt::format("配置内容无法解析：{}", ctx.error()), ctx.error()));
  return ctx;
}

// ---- state

Result<OverrideMeta> Manager::readOverrideMeta(const std::string& id) const {
  // An invalid id yields an empty meta (not saved, not enabled) without touching the store or the
  // cache.
  if (!store::ValidOverrideID(id)) return OverrideMeta{};
  {
    std::lock_guard lock(ovMu_);
    // Cached entries are filled below and by saves, and dropped by restoreOverride,
    // DeleteOverride, a stale load in enabledOverride, or an unreadable load in OverrideText.
    if (auto it = ovMeta_.find(id); it != ovMeta_.end()) return it->second;
  }
  // Left default for ErrOverrideNotStored: saved false, and cached so later calls skip the store.
  OverrideMeta meta;
  auto loaded = st_.LoadOverride(id);
  if (loaded) {
    meta = {.saved = true, .enabled = loaded->enabled, .corrupt = false,
            .bytes = static_cast<int64_t>(loaded->yaml.size()), .updatedAt = loaded->updatedAt};
  } else if (Is(loaded.error(), store::ErrOverrideUnreadable)) {
    logx::Warnf("override of {} unreadable: {}", id, loaded.error());
    meta = {.saved = true, .enabled = false, .corrupt = true, .bytes = 0, .updatedAt = 0};
  } else if (!Is(loaded.error(), store::ErrOverrideNotStored)) {
    logx::Warnf("override of {}: read: {}", id, loaded.error());
    return Fail(loaded.error());
  }
  // ovMu_ is not held across LoadOverride; a value cached meanwhile by another thread is
  // overwritten with what this load found.
  std::lock_guard lock(ovMu_);
  ovMeta_[id] = meta;
  return meta;
}

void Manager::cacheOverrideMeta(const std::string& id, const OverrideMeta& meta) {
  std::lock_guard lock(ovMu_);
  ovMeta_[id] = meta;
}

void Manager::dropOverrideMeta(const std::string& id) {
  std::lock_guard lock(ovMu_);
  ovMeta_.erase(id);
}

void Manager::setOverrideStatus(const std::string& id, OverrideStatus status) {
  std::lock_guard lock(ovMu_);
  ovStatus_[id] = std::move(status);
}

std::optional<OverrideStatus> Manager::overrideStatus(const std::string& id) const {
  std::lock_guard lock(ovMu_);
  if (auto it = ovStatus_.find(id); it != ovStatus_.end()) return it->second;
  return std::nullopt;
}

void Manager::forgetOverride(const std::string& id) {
  std::lock_guard lock(ovMu_);
  ovMeta_.erase(id);
  ovStatus_.erase(id);
}

void Manager::overrideNotRead(const std::string& id, const std::string& reason) {
  logx::Warnf("覆写未生效: {}", reason);
  // A failed status with zero warnings and the current time, so the editor can show why the
  // override did not apply.
  setOverrideStatus(id, {.applied = false, .reason = reason, .warnings = 0, .at = unixNow()});
}

// Text to render with, or nullopt to render without. A disabled meta ends here without reading the
// file; an enabled one reloads the full document.
std::optional<std::string> Manager::enabledOverride(const std::string& id) {
  auto meta = readOverrideMeta(id);
  if (!meta) {
    overrideNotRead(id, "读取覆写失败：" + shortError(meta.error().what()));
    return std::nullopt;
  }
  if (meta->corrupt) {
    overrideNotRead(id, kCorruptReason);
    return std::nullopt;
  }
  if (!meta->enabled) return std::nullopt;
  auto loaded = st_.LoadOverride(id);
  if (!loaded) {
    // The meta said enabled but the load failed, so the cached header is stale and is dropped for
    // the next call to reread.
    dropOverrideMeta(id);
    if (Is(loaded.error(), store::ErrOverrideNotStored)) return std::nullopt;
    if (Is(loaded.error(), store::ErrOverrideUnreadable)) {
      overrideNotRead(id, kCorruptReason);
    } else {
      overrideNotRead(id, "读取覆写失败：" + shortError(loaded.error().what()));
    }
    return std::nullopt;
  }
  // An empty stored text renders like no override and records no status.
  if (loaded->yaml.empty()) return std::nullopt;
  return loaded->yaml;
}

void Manager::noteOverrideRender(const std::string& id, const mihomo::OverrideReport& report) {
  if (report.Applied) {
    logx::Infof("覆写已应用（{} 个策略组 / {} 个规则集 / {} 条规则）", report.Stats.Groups, report.Stats.Providers,
                report.Stats.Rules);
    // Logs at most the first five warnings; the status below counts all of them.
    for (size_t i = 0; i < report.Warnings.size() && i < 5; i++) logx::Warnf("覆写: {}", report.Warnings[i].Msg);
  } else {
    logx::Warnf("覆写未生效: {}", report.Reason);
  }
  setOverrideStatus(id, {.applied = report.Applied,
                         .reason = report.Reason,
                         .warnings = static_cast<int>(report.Warnings.size()),
                         .at = unixNow()});
}

// ---- the editor's operations

Result<OverrideInfo> Manager::OverrideInfo(const std::string& id) {
  // The plan must parse even for the info view, since nodes and proxy providers come from the
  // context; a plan that does not parse fails the whole call.
  if (auto gate = overrideGate(id); !gate) return Fail(gate.error());
  auto plan = overridePlan(id);
  if (!plan) return Fail(plan.error());
  auto ctx = overrideContext(id, *plan);
  if (!ctx) return Fail(ctx.error());
  auto meta = readOverrideMeta(id);
  if (!meta) return Fail(meta.error());
  manager::OverrideInfo info;
  info.id = id;
  // Kept unless findProfile returns a profile for this id.
  info.name = "Quorlan";
  info.kind = "quorlan";
  if (auto found = findProfile(id)) {
    info.name = found->name;
    info.kind = found->kind;
  }
  info.active = activeID() == id;
  info.enabled = meta->enabled;
  info.saved = meta->saved;
  info.bytes = meta->bytes;
  info.updatedAt = meta->updatedAt;
  info.status = overrideStatus(id);
  info.unreadable = meta->corrupt;
  info.nodeCount = ctx->Nodes.size();
  // Example: 5,000 nodes give 2,000 names in nodes and 5,000 in nodeCount.
  info.nodes.assign(ctx->Nodes.begin(), ctx->Nodes.begin() + static_cast<long>(std::min(kMaxInfoNodes, ctx->Nodes.size())));
  info.proxyProviders = ctx->ProxyProviders;
  if (id == kServicePlan) info.ruleSource = snapSettings().RuleSource;
  return info;
}

Result<OverrideText> Manager::OverrideText(const std::string& id, const std::string& source) {
  if (auto gate = overrideGate(id); !gate) return Fail(gate.error());
  // "saved" falls back to the default text when nothing is stored or the stored file is
  // unreadable.
  if (source != "saved" && source != "default") return Fail("未知的来源「{}」", source);
  bool unreadable = false;
  if (source == "saved") {
    auto loaded = st_.LoadOverride(id);
    // The stored text is returned as it is, even when empty.
    if (loaded) return manager::OverrideText{.text = loaded->yaml, .isDefault = false, .hidden = 0, .unreadable = false};
    if (Is(loaded.error(), store::ErrOverrideUnreadable)) {
      logx::Warnf("override of {} unreadable, the editor gets the default text: {}", id, loaded.error());
      std::lock_guard lock(ovMu_);
      // Drops the cached meta unless it already marks corruption, so the next readOverrideMeta
      // reloads and caches the corrupt state.
      if (auto it = ovMeta_.find(id); it == ovMeta_.end() || !it->second.corrupt) ovMeta_.erase(id);
      unreadable = true;
    } else if (!Is(loaded.error(), store::ErrOverrideNotStored)) {
      // Other read errors are reported rather than hidden behind the default text.
      return Fail(Error::WithCause(fmt::format("读取已保存的覆写失败：{}", loaded.error()), loaded.error()));
    }
  }
  auto plan = overridePlan(id);
  if (!plan) return Fail(plan.error());
  auto ctx = overrideContext(id, *plan);
  if (!ctx) return Fail(ctx.error());
  auto def = ctx->DefaultText();
  if (!def) return Fail(def.error());
  // unreadable tells the editor that this default replaced a stored text that could not be read.
  return manager::OverrideText{.text = def->text, .isDefault = true, .hidden = def->hidden, .unreadable = unreadable};
}

// Three stages: local validation without a lock, a strict render, then the core test. Rejections
// come back as a check with ok false; errors are returned only for the gate, the plan, the context
// or a core failure that is not a rejection.
Result<OverrideCheck> Manager::CheckOverride(const std::string& id, const std::string& text) {
  if (auto gate = overrideGate(id); !gate) return Fail(gate.error());
  auto plan = overridePlan(id);
  if (!plan) return Fail(plan.error());
  auto ctx = overrideContext(id, *plan);
  if (!ctx) return Fail(ctx.error());
  OverrideCheck check = checkOf(ctx->Validate(text, mihomo::OverrideMode::Check));
  // Local errors end here, leaving coreSkipped true.
  if (!check.ok) return check;

  // opMu_ serialises checks with saves and deletes, so the gate is checked again once it is held.
  std::lock_guard lock(opMu_);
  if (auto gate = overrideGate(id); !gate) return Fail(gate.error());
  // Strict render with the candidate text: failure means the override would not be applied.
  auto rendered = renderProfileMode(id, *plan, {.skip = false, .strict = true, .text = text});
  if (!rendered) {
    check.ok = false;
    check.coreSkipped = false;
    check.coreMsg = shortError(rendered.error().what());
    return check;
  }
  // A core rejection only fills the check; other test failures become the call's error.
  if (auto verdict = coreVerdict(check, rendered->config); !verdict) return Fail(verdict.error());
  return check;
}

// Tests a rendered configuration with the core and fills the check's core
// fields; errors other than a rejection are returned.
Result<void> Manager::coreVerdict(OverrideCheck& check, const std::string& config) {
  // Tests the config through testOnly in the run directory with testConfig as the tester;
  // readCoreVerdict reads the outcome.
  auto tested = testOnly(st_.RunDir(), config, [this](const std::string& p) { return testConfig(p); });
  return readCoreVerdict(check, tested);
}

Result<void> Manager::readCoreVerdict(OverrideCheck& check, const Result<void>& tested) {
  if (!tested) {
    // Errors that IsCoreTestError does not recognise pass through unchanged.
    if (!IsCoreTestError(tested.error())) return tested;
    check.ok = false;
    check.coreOK = false;
    check.coreSkipped = false;
    check.coreMsg = coreMessage(tested.error());
    return {};
  }
  check.coreOK = true;
  struct stat st{};
  // A passing test is still marked skipped when coreTest_ is unset and sup_->Bin is empty or
  // cannot be stat'ed.
  check.coreSkipped = !coreTest_ && (sup_->Bin.empty() || ::stat(sup_->Bin.c_str(), &st) != 0);
  return {};
}

Result<void> Manager::SaveOverride(const std::string& id, const std::string& text, bool enabled, OverrideCheck& check) {
  // check is reset first and stays the caller's report even when the save fails.
  check = OverrideCheck{};
  if (auto gate = overrideGate(id); !gate) return gate;
  // The limit is shown in MiB, kMaxOverrideBytes shifted right by 20.
  if (text.size() > mihomo::kMaxOverrideBytes) return Fail("覆写内容超过 {} MB", mihomo::kMaxOverrideBytes >> 20);
  if (!validUTF8(text)) return Fail("覆写内容不是有效的 UTF-8 文本");
  auto plan = overridePlan(id);
  if (!plan) return Fail(plan.error());
  auto ctx = overrideContext(id, *plan);
  if (!ctx) return Fail(ctx.error());
  check = checkOf(ctx->Validate(text, mihomo::OverrideMode::Check));
  // Only enabled saves need a passing check; a disabled text is stored even with errors.
  if (enabled && !check.ok) return Fail(ErrOverrideRejected);

  std::lock_guard lock(opMu_);
  if (auto gate = overrideGate(id); !gate) return gate;
  const int64_t now = unixNow();
  // Sealed before the space check because the space needed is that of the sealed form.
  auto sealed = st_.SealOverride(enabled, text, now);
  if (!sealed) return Fail(sealed.error());
  // Needs the sealed size plus 1 MiB of headroom: a 300 KiB sealed override needs at least 1.3 MiB
  // free. Unknown free space skips the check.
  if (auto space = freeSpace(st_.Dir()); space && *space < sealed->size() + (1u << 20)) {
    return Fail("闪存空间不足，无法保存覆写（剩余 {:.1f} MB）", static_cast<double>(*space) / (1 << 20));
  }
  // The previous document is kept for rollback; when absent or unreadable it stays empty and a
  // rollback deletes instead.
  std::optional<store::StoredOverride> previous;
  if (auto loaded = st_.LoadOverride(id)) {
    previous = std::move(*loaded);
  } else if (!Is(loaded.error(), store::ErrOverrideNotStored) && !Is(loaded.error(), store::ErrOverrideUnreadable)) {
    return Fail(Error::WithCause(fmt::format("读取已保存的覆写失败：{}", loaded.error()), loaded.error()));
  }
  const OverrideMeta meta{.saved = true, .enabled = enabled, .corrupt = false,
                          .bytes = static_cast<int64_t>(text.size()), .updatedAt = now};
  if (!enabled) return saveDraftLocked(id, *sealed, meta, previous, check);
  return saveEnabledLocked(id, *plan, text, *sealed, meta, previous, check);
}

// Runs with opMu_ held. A regeneration is needed only when the previous override was enabled on
// the active profile with a source, since the running config then includes what this save
// disables.
Result<void> Manager::saveDraftLocked(const std::string& id, const std::string& sealed, const OverrideMeta& meta,
                                      const std::optional<store::StoredOverride>& previous, OverrideCheck& check) {
  if (auto written = st_.WriteOverride(id, sealed); !written) return written;
  cacheOverrideMeta(id, meta);
  if (previous && previous->enabled && activeID() == id && ActiveHasSource()) {
    if (auto generated = GenerateConfig(); !generated) {
      // Generation failed, so the previous file is put back to match the running config.
      restoreOverride(id, previous);
      return generated;
    }
    reloadIfRunning();
  }
  // Drafts get no core test; coreOK mirrors the local result.
  check.coreOK = check.ok;
  logx::Infof("override of {} saved (disabled, {} bytes)", id, meta.bytes);
  return {};
}

Result<void> Manager::saveEnabledLocked(const std::string& id, const std::string& plan, const std::string& text,
                                        const std::string& sealed, const OverrideMeta& meta,
                                        const std::optional<store::StoredOverride>& previous, OverrideCheck& check) {
  // Render failures fill the check and reject before anything is written.
  auto rendered = renderProfileMode(id, plan, {.skip = false, .strict = true, .text = text});
  if (!rendered) {
    check.ok = false;
    check.coreSkipped = false;
    check.coreMsg = shortError(rendered.error().what());
    return Fail(ErrOverrideRejected);
  }
  // For the active profile, swapConfig installs the rendered config with testConfig and stores the
  // sealed override through the callback; written records whether the file was stored so only then
  // is it rolled back.
  if (activeID() == id) {
    bool written = false;
    auto installed = swapConfig(st_.RunDir(), rendered->config, id, platform::kVersion,
                                [this](const std::string& p) { return testConfig(p); },
                                [&]() -> Result<void> {
                                  auto w = st_.WriteOverride(id, sealed);
                                  written = w.has_value();
                                  return w;
                                });
    if (!installed && written) restoreOverride(id, previous);
    // A core rejection sets check.ok false and turns into ErrOverrideRejected; other install
    // errors are returned as they are.
    if (auto verdict = readCoreVerdict(check, installed); !verdict) return verdict;
    if (!check.ok) return Fail(ErrOverrideRejected);
    cacheOverrideMeta(id, meta);
    int warnings = 0;
    // Every issue below error level counts as a warning.
    for (const auto& i : check.issues) warnings += i.Level != mihomo::kIssueError;
    setOverrideStatus(id, {.applied = true, .reason = "", .warnings = warnings, .at = unixNow()});
    logx::Infof("覆写已应用（{} 个策略组 / {} 个规则集 / {} 条规则）", check.stats.Groups, check.stats.Providers,
                check.stats.Rules);
    reloadIfRunning();
    return {};
  }
  // An inactive profile is only tested by the core and then written; nothing is installed and no
  // status is set.
  if (auto verdict = coreVerdict(check, rendered->config); !verdict) return verdict;
  if (!check.ok) return Fail(ErrOverrideRejected);
  if (auto written = st_.WriteOverride(id, sealed); !written) return written;
  cacheOverrideMeta(id, meta);
  logx::Infof("override of {} saved (enabled, takes effect when the profile is used)", id);
  return {};
}

void Manager::restoreOverride(const std::string& id, const std::optional<store::StoredOverride>& previous) {
  // Writes the previous document back with its own enabled flag and timestamp, or deletes the file
  // when there was none.
  Result<void> back = previous ? st_.SaveOverride(id, previous->enabled, previous->yaml, previous->updatedAt)
                               : st_.DeleteOverride(id);
  if (!back) logx::Warnf("override of {}: roll back: {}", id, back.error());
  // The cache is dropped either way so the next read reflects the disk; a failed rollback is only
  // logged.
  dropOverrideMeta(id);
}

void Manager::removeOrphanOverrides(const std::vector<std::string>& listed, bool intact) {
  if (!intact) return;  // a damaged index protects every stored file
  // Deletes every stored override whose id is neither the service plan nor listed; each failure is
  // logged and the loop continues.
  auto ids = st_.OverrideIDs();
  if (!ids) {
    logx::Warnf("overrides: orphan cleanup: {}", ids.error());
    return;
  }
  for (const auto& id : *ids) {
    if (id == kServicePlan || std::find(listed.begin(), listed.end(), id) != listed.end()) continue;
    if (auto removed = st_.DeleteOverride(id); !removed) {
      logx::Warnf("overrides: remove orphaned {}: {}", id, removed.error());
    } else {
      logx::Infof("overrides: removed the orphaned override of {}", id);
    }
  }
}

Result<void> Manager::DeleteOverride(const std::string& id) {
  if (auto gate = overrideGate(id); !gate) return gate;
  std::lock_guard lock(opMu_);
  if (auto gate = overrideGate(id); !gate) return gate;
  std::optional<store::StoredOverride> previous;
  // Any load error leaves previous empty, which skips the regeneration below.
  if (auto loaded = st_.LoadOverride(id)) previous = std::move(*loaded);
  if (auto deleted = st_.DeleteOverride(id); !deleted) return deleted;
  // Clears both the cached meta and the last rendering status.
  forgetOverride(id);
  // Only an enabled override on the active profile shaped the running config, so only then is it
  // regenerated, with rollback on failure.
  if (previous && previous->enabled && activeID() == id && ActiveHasSource()) {
    if (auto generated = GenerateConfig(); !generated) {
      restoreOverride(id, previous);
      return generated;
    }
    reloadIfRunning();
  }
  logx::Infof("override of {} deleted", id);
  return {};
}

}  // namespace quorlan::manager
