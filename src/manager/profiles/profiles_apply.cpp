// Imported profiles meet the configuration pipeline: downloading, storing
// content and index, activating, updating, and rendering the active one.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <future>

#include "logx/log.h"
#include "manager/constants.h"
#include "manager/manager.h"
#include "mihomo/mihomo.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

// Caps the attempt through the core, leaving room within the caller's context for the direct
// retry.
constexpr auto kThroughCoreLimit = 75s;
// 1 MiB always kept free on the store's file system.
constexpr int64_t kSpaceReserve = 1 << 20;

std::string noContent(const std::string& name) {
  return fmt::format("导入的配置「{}」没有内容，请重新导入或更新", name);
}
std::string unreadable(const std::string& name, const Error& err) {
  return fmt::format("导入的配置「{}」读取失败，请重新导入或更新（{}）", name, err);
}

int64_t fileSize(const std::string& path) {
  struct stat st{};
  // A missing file, such as a config not yet written, counts as 0 bytes.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

Result<FetchedProfile> Manager::downloadProfile(const ContextPtr& ctx, const std::string& link, const std::string& ua) {
  ProfileFetchRequest req;
  req.url = link;
  // An empty user agent on the record becomes the default, so the request always carries one.
  req.ua = ua.empty() ? defaultProfileUA() : ua;
  req.useDoH = snapSettings().UseDoH;
  req.maxBody = maxProfileBytes();
  // With no running core there is no local proxy, so only the direct download is tried.
  if (!sup_->Alive()) return fetchProfile_(ctx, req);

  ProfileFetchRequest viaCore = req;
  viaCore.proxy = fmt::format("http://127.0.0.1:{}", proxyPort());
  const ContextPtr limited = Context::WithTimeout(ctx, kThroughCoreLimit);
  auto throughCore = fetchProfile_(limited, viaCore);
  limited->Cancel();
  if (throughCore) return throughCore;
  // If the caller's own context ended, its error is returned and no direct retry is made.
  if (auto ended = ctx->Err()) return Fail(*ended);
  logx::Infof("profile download through the core failed ({}); retrying directly", throughCore.error());
  auto direct = fetchProfile_(ctx, req);
  if (direct) return direct;
  // When both fail, the message names both errors, with the direct one kept as the cause.
  return Fail(Error::WithCause(fmt::format("{}（经内核代理下载也失败：{}）", direct.error(), throughCore.error()),
                               direct.error()));
}

Result<void> Manager::mutateIndex(const std::function<void(store::ProfileIndex&)>& change) {
  // Changes a copy and saves it first; the in-memory index is swapped only after a successful
  // save, so memory never runs ahead of disk.
  store::ProfileIndex next = profileIndex();
  change(next);
  next.version = 1;
  // While the index read at start is not intact, each write first sets the unreadable file aside,
  // and a failure there stops the write.
  if (!profIntact_) {
    // The index that failed to load at start is kept aside, never overwritten.
    if (auto aside = st_.SetAsideProfileIndex(); !aside) return FailWrap(aside.error(), "无法保留读取失败的配置清单");
  }
  if (auto saved = st_.SaveProfileIndex(next); !saved) return saved;
  std::lock_guard lock(profMu_);
  prof_ = std::move(next);
  return {};
}

Result<void> Manager::checkProfileSpace(size_t sealedSize, size_t renderedSize) const {
  struct statvfs fs{};
  if (::statvfs(st_.Dir().c_str(), &fs) != 0) return {};
  const int64_t free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  const int64_t biggest = std::max<int64_t>(static_cast<int64_t>(renderedSize), fileSize(ConfigPath()));
  // Example: 1 MiB sealed, a 3 MiB new config and a 2 MiB current config need 1 + 2×3 + 1 = 8 MiB
  // free. If statvfs fails, no space check is made.
  if (free < static_cast<int64_t>(sealedSize) + 2 * biggest + kSpaceReserve) {
    return Fail("闪存空间不足，无法保存配置（剩余 {:.1f} MB）", static_cast<double>(free) / (1 << 20));
  }
  return {};
}

Result<void> Manager::applyContent(const std::string& content, bool isNew, bool becomesActive,
                                   const store::Profile& record) {
  // Sealing (gzip level 9) takes about as long as rendering and needs only
  // the content: the two run side by side.
  auto sealing = std::async(std::launch::async, [&] { return st_.SealProfileData(content); });
  auto rendered = renderProfileMode(record.id, content);
  // Waits for sealing before looking at the render result, so the task that reads content by
  // reference has finished on every return path.
  auto sealed = sealing.get();
  // A render error is reported ahead of a sealing error.
  if (!rendered) {
    if (Is(rendered.error(), mihomo::ErrSubscriptionYAML)) {
      return Fail(Error::WithCause(fmt::format("配置内容格式错误：{}", rendered.error()), rendered.error()));
    }
    return Fail(rendered.error());
  }
  if (!sealed) return Fail(sealed.error());
  if (auto room = checkProfileSpace(sealed->size(), rendered->config.size()); !room) return room;

  // Writes the sealed content, then the index entry (replacing or appending the record, and
  // marking it active when needed).
  auto commit = [&]() -> Result<void> {
    if (auto written = st_.WriteProfileData(record.id, *sealed); !written) return written;
    auto indexed = mutateIndex([&](store::ProfileIndex& idx) {
      bool replaced = false;
      for (auto& p : idx.profiles) {
        if (p.id == record.id) {
          p = record;
          replaced = true;
        }
      }
      if (!replaced) idx.profiles.push_back(record);
      if (becomesActive) idx.active = record.id;
    });
    // A new profile's content is removed again if its index entry could not be saved, so no orphan
    // file is left behind.
    if (!indexed && isNew) (void)st_.DeleteProfileData(record.id);
    return indexed;
  };

  if (becomesActive) {
    // The record is only committed through installRendered together with the new config, then the
    // core is reloaded if it is running.
    if (auto swapped = installRendered(record.id, content, *rendered, commit); !swapped) return swapped;
    reloadIfRunning();
    return {};
  }
  // An inactive profile is still test-rendered, so broken content is rejected before it is stored.
  if (auto tested = testRendered(record.id, content, *rendered); !tested) {
    return FailWrap(tested.error(), "配置校验失败");
  }
  return commit();
}

Result<void> Manager::generateImported(const std::string& id) {
  // Imported profiles require sign-in even when their content is stored locally.
  if (!st_.HasCreds()) return Fail("导入的配置需要先登录 Quorlan 账号");
  auto content = loadImportedContent(id);
  if (!content) return Fail(content.error());
  auto generated = generateConfig(id, *content, nullptr);
  if (!generated && Is(generated.error(), mihomo::ErrSubscriptionYAML)) {
    auto found = findProfile(id);
    return Fail(Error::WithCause(unreadable(found ? found->name : id, generated.error()), generated.error()));
  }
  return generated;
}

Result<std::string> Manager::loadImportedContent(const std::string& id) const {
  auto found = findProfile(id);
  const std::string name = found ? found->name : id;
  // Reads allow up to kProfileBytes even on a mini install.
  auto content = st_.LoadProfileData(id, static_cast<size_t>(kProfileBytes));
  if (!content) {
    if (Is(content.error(), store::ErrNotExist)) return Fail(Error(noContent(name)));
    return Fail(Error::WithCause(unreadable(name, content.error()), content.error()));
  }
  return content;
}

Result<void> Manager::ActivateProfile(const std::string& id) {
  if (auto allowed = profileOpAllowed(); !allowed) return allowed;
  std::lock_guard lock(opMu_);
  if (auto allowed = profileOpAllowed(); !allowed) return allowed;
  // Re-selecting the active profile does nothing unless its generated config is stale.
  if (id == activeID() && !configNeedsRegen(id)) return {};

  std::string content;
  if (id == kServicePlan) {
    auto plan = loadPlan();
    if (!plan) return Fail(plan.error());
    content = std::move(*plan);
  } else {
    auto found = findProfile(id);
    if (!found) return Fail("配置不存在");
    auto loaded = st_.LoadProfileData(id, static_cast<size_t>(kProfileBytes));
    if (!loaded) {
      if (Is(loaded.error(), store::ErrNotExist)) return Fail(Error(noContent(found->name)));
      return Fail(Error::WithCause(unreadable(found->name, loaded.error()), loaded.error()));
    }
    content = std::move(*loaded);
  }

  auto rendered = renderProfileMode(id, content);
  if (!rendered) {
    if (Is(rendered.error(), mihomo::ErrSubscriptionYAML)) {
      return Fail(Error::WithCause(fmt::format("配置内容已损坏（{}）", rendered.error()), rendered.error()));
    }
    return Fail(rendered.error());
  }
  // Only the active id changes in the index; it is saved as part of installing the new config.
  auto setActive = [&]() { return mutateIndex([&](store::ProfileIndex& idx) { idx.active = id; }); };
  if (auto swapped = installRendered(id, content, *rendered, setActive); !swapped) return swapped;
  logx::Infof("profile {} activated", id);
  reloadIfRunning();
  return {};
}

// Returns true when new content was applied and false when the download matched what is stored.
Result<bool> Manager::UpdateProfile(const ContextPtr& ctx, const std::string& id) {
  if (auto allowed = profileOpAllowed(); !allowed) return Fail(allowed.error());
  if (id == kServicePlan) return Fail("只有订阅链接类型的配置可以更新");
  auto found = findProfile(id);
  if (!found) return Fail("配置不存在");
  if (found->kind != "url") return Fail("只有订阅链接类型的配置可以更新");

  Result<FetchedProfile> fetched;
  {
    const ContextPtr net = networkPhase(ctx);
    fetched = downloadProfile(net, found->url, found->ua);
    if (net != ctx) net->Cancel();
  }

  auto lock = opLockUnlessDone(ctx);
  if (!lock.owns_lock()) return Fail(ctx->Err().value_or(Error("shutting down")));
  if (auto allowed = profileOpAllowed(); !allowed) return Fail(allowed.error());
  auto current = findProfile(id);
  // A profile deleted or re-linked during the download fails without recording an error, since the
  // fetched content no longer belongs to it.
  if (!current) return Fail("配置在更新期间已被删除");
  if (current->url != found->url) return Fail("订阅链接在更新期间被修改，请重新点「更新」");
  if (!fetched) {
    // A download failure is stored on the record as last_error and last_attempt.
    recordProfileFailure(id, fetched.error());
    return Fail(fetched.error());
  }

  const int64_t now = unixNow();
  store::Profile rec = *current;
  const std::string sum = sha256Hex(fetched->content);
  // A missing content file also counts as a change, so it gets rewritten.
  const bool changed = sum != rec.sha256 || !st_.HasProfileData(id);
  rec.updated_at = rec.last_attempt = now;
  rec.last_error.clear();
  rec.size = static_cast<int64_t>(fetched->content.size());
  rec.sha256 = sum;
  // Without user info in the response, the earlier usage record is kept.
  if (fetched->info) {
    rec.sub_info = store::SubInfo{fetched->info->Upload, fetched->info->Download, fetched->info->Total,
                                  fetched->info->Expire, now};
  }
  if (!changed) {
    if (auto written = mutateIndex([&](store::ProfileIndex& idx) {
          for (auto& p : idx.profiles) {
            if (p.id == id) p = rec;
          }
        });
        !written) {
      return Fail(written.error());
    }
    return false;
  }
  // The active profile is re-rendered and installed; an inactive one is only tested and stored.
  if (auto applied = applyContent(fetched->content, false, activeID() == id, rec); !applied) {
    recordProfileFailure(id, applied.error());
    return Fail(applied.error());
  }
  return true;
}

void Manager::recordProfileFailure(const std::string& id, const Error& err) {
  const int64_t now = unixNow();
  const std::string text = profileErrorText(err.what());
  auto written = mutateIndex([&](store::ProfileIndex& idx) {
    for (auto& p : idx.profiles) {
      if (p.id == id) {
        p.last_attempt = now;
        p.last_error = text;
      }
    }
  });
  // A failure to save the error is logged only, so the caller's original error is what gets
  // reported.
  if (!written) logx::Warnf("profile {}: record update failure: {}", id, written.error());
}

}  // namespace quorlan::manager
