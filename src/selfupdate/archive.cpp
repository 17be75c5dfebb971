// The dashboard archive: its check and the bounded extraction beneath a
// directory descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/own_dir.h"
#include "selfupdate/archive_lib.h"
#include "selfupdate/selfupdate.h"

namespace quorlan::selfupdate {

namespace {

// What the extraction writes at most, whatever the compression ratio: a
// small archive must not fill the RAM disk the dashboard lives on.
constexpr int64_t kExtractedMax = 128 << 20;
// The tar stream may be longer than what is written (headers, padding,
// skipped entries), but not by much.
constexpr int64_t kInflatedMax = kExtractedMax + (16 << 20);
// Web files shrink to a fifth or so in gzip; a stream that comes out far
// larger than what was read of the archive so far is a bomb and stops at
// once, not after inflating to the limits above.
constexpr int64_t kInflateRatio = 64;
constexpr int64_t kInflateAllowance = 1 << 20;
// Directories an entry's name may nest (dashboards use a handful).
constexpr size_t kMaxDepth = 32;

// Lexical cleaning of a slash-separated name: no empty, "." or resolvable
// ".." elements; "." for nothing.
std::string cleanPath(std::string_view name) {
  const bool rooted = !name.empty() && name.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// A tar entry's name as the rules see it: "./" stripped, then cleaned.
std::string entryName(std::string_view stored) {
  if (stored.starts_with("./")) stored.remove_prefix(2);
  return cleanPath(stored);
}

// Reads the archive file descriptor for libarchive, counting the bytes and
// watching how far the stream inflates.
struct Source {
  const ArchiveLib* la = nullptr;
  int fd = -1;
  int64_t max = 0;
  int64_t read = 0;
  std::optional<std::string> stopped;  // why reading was cut off
  // Small reads: the inflater asks for more only when it used up the last
  // one, so this bounds what a bomb inflates before the next check.
  char buf[4 * 1024];
};

// The decompressed stream consumed so far against what was read of the
// archive: stops an absurd ratio early, and any stream past kInflatedMax.
std::optional<std::string> overInflated(const Source& src, struct archive* a) {
  const int64_t inflated = src.la->filter_bytes(a, 0);
  if (inflated > kInflatedMax) return fmt::format("archive expands to more than {} bytes", kInflatedMax);
  if (inflated > kInflateRatio * src.read + kInflateAllowance) {
    return fmt::format("archive expands more than {} times: {} bytes from the first {} bytes", kInflateRatio, inflated,
                       src.read);
  }
  return std::nullopt;
}

la_ssize_t stopSource(Source* src, struct archive* a, int err, std::string why) {
  src->la->set_error(a, err, "%s", why.c_str());
  src->stopped = std::move(why);
  return -1;
}

la_ssize_t readSource(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<Source*>(data);
  if (auto why = overInflated(*src, a)) return stopSource(src, a, EFBIG, *why);
  if (src->read >= src->max) {
    // One byte more tells a file of exactly the limit from a larger one.
    char probe;
    ssize_t extra = ::read(src->fd, &probe, 1);
    if (extra > 0) return stopSource(src, a, EFBIG, fmt::format("archive is larger than {} bytes", src->max));
    return 0;
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(sizeof(src->buf), src->max - src->read));
  for (;;) {
    ssize_t n = ::read(src->fd, src->buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return stopSource(src, a, errno, "read archive: " + ErrnoText(errno));
    src->read += n;
    *out = src->buf;
    return n;
  }
}

// Our own reason when the source cut the stream off, else libarchive's.
Error archiveError(const Source& src, struct archive* a) {
  if (src.stopped) return Error(*src.stopped);
  const char* text = src.la->error_string(a);
  return Error(text != nullptr ? text : "archive: read failed");
}

struct ArchiveFree {
  const ArchiveLib* la;
  void operator()(struct archive* a) const { la->read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// Sets `src.la` to the loaded library.
Result<ArchivePtr> openTgz(Source& src) {
  auto lib = LoadArchiveLib();
  if (!lib) return Fail(lib.error());
  const ArchiveLib& la = **lib;
  src.la = &la;
  ArchivePtr a(la.read_new(), ArchiveFree{&la});
  if (!a) return Fail("archive: out of memory");
  la.support_filter_gzip(a.get());
  la.support_format_tar(a.get());
  if (la.read_open(a.get(), &src, nullptr, readSource, nullptr) != ARCHIVE_OK) return Fail(archiveError(src, a.get()));
  return a;
}

bool isGzipFile(int fd) {
  unsigned char magic[2] = {0, 0};
  bool ok = ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  return ok;
}

Result<void> writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", name, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The names of a checked entry name, nested no deeper than kMaxDepth.
Result<std::vector<std::string>> entryNames(const std::string& name) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    names.push_back(name.substr(i, j - i));
    i = j + 1;
  }
  if (names.size() > kMaxDepth) return Fail("archive nests deeper than {} directories: {}", kMaxDepth, name);
  return names;
}

// Opens the directories names[0..count) beneath `root`, making the missing
// ones with mode 0755; a file or a link in their place stops it.
Result<UniqueFd> dirsBeneath(int root, const std::vector<std::string>& names, size_t count, const std::string& shown) {
  UniqueFd cur;
  int at = root;
  for (size_t k = 0; k < count; ++k) {
    const char* name = names[k].c_str();
    const bool made = ::mkdirat(at, name, 0700) == 0;
    if (!made && errno != EEXIST) return Fail(PathError("mkdir", shown, errno));
    UniqueFd next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Fail(PathError("open", shown, errno));
    if (made && ::fchmod(next.get(), 0755) != 0) return Fail(PathError("chmod", shown, errno));
    cur = std::move(next);
    at = cur.get();
  }
  if (!cur.valid()) cur.reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return Fail(PathError("open", shown, errno));
  return cur;
}

Result<void> writeEntry(Source& src, struct archive* a, int dirFd, const std::string& base, const std::string& shown,
                        int64_t& extracted) {
  const ArchiveLib& la = *src.la;
  UniqueFd file(::openat(dirFd, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return Fail(PathError("open", shown, errno));
  if (::fchmod(file.get(), 0644) != 0) return Fail(PathError("chmod", shown, errno));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = la.data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Fail(archiveError(src, a));
    extracted += static_cast<int64_t>(size);
    if (extracted > kExtractedMax) return Fail("archive expands to more than {} bytes", kExtractedMax);
    if (auto why = overInflated(src, a)) return Fail(Error(*why));
    if (auto ok = writeAll(file.get(), std::string_view(static_cast<const char*>(block), size), shown); !ok) return ok;
  }
  // The directory is published by one rename at the end; its files need no
  // flush of their own (thousands of them would cost a minute on flash).
  if (::close(file.release()) != 0) return Fail(PathError("close", shown, errno));
  return {};
}

}  // namespace

Result<void> extractTgz(int fd, int dirFd, int64_t maxBytes) {
  Source src;
  src.fd = fd;
  src.max = maxBytes;
  auto opened = openTgz(src);
  if (!opened) return Fail(opened.error());
  struct archive* a = opened->get();
  const ArchiveLib& la = *src.la;
  int entries = 0;
  int64_t extracted = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = la.next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(archiveError(src, a));
    if (++entries > kArchiveMaxEntries) return Fail("archive has too many entries");
    const char* raw = la.entry_pathname(entry);
    const std::string stored = raw != nullptr ? raw : "";
    const std::string name = entryName(stored);
    if (name == "." || name.empty()) continue;
    if (name.starts_with("/") || name.starts_with("..") || name.find("../") != std::string::npos) {
      return Fail("unsafe path in archive: {}", stored);
    }
    const auto type = la.entry_filetype(entry);
    const bool dir = type == AE_IFDIR;
    if (!dir && (type != AE_IFREG || la.entry_hardlink(entry) != nullptr)) continue;  // links, devices, the rest
    auto names = entryNames(name);
    if (!names) return Fail(names.error());
    auto parent = dirsBeneath(dirFd, *names, dir ? names->size() : names->size() - 1, name);
    if (!parent) return Fail(parent.error());
    if (!dir) {
      if (auto written = writeEntry(src, a, parent->get(), names->back(), name, extracted); !written) return written;
    }
  }
}

Result<void> verifyDashboardTGZ(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  if (!isGzipFile(fd.get())) return Fail("dashboard archive is not gzip");
  Source src;
  src.fd = fd.get();
  src.max = kDashboardMax;
  auto opened = openTgz(src);
  if (!opened) return Fail(opened.error());
  struct archive* a = opened->get();
  const ArchiveLib& la = *src.la;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = la.next_header(a, &entry);
    if (r == ARCHIVE_EOF) return Fail("dashboard archive has no index.html");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(archiveError(src, a));
    const char* raw = la.entry_pathname(entry);
    const std::string name = entryName(raw != nullptr ? raw : "");
    if (name == "index.html") return {};
    auto slash = name.find('/');
    if (slash != std::string::npos && name.find('/', slash + 1) == std::string::npos &&
        name.substr(slash + 1) == "index.html") {
      return {};
    }
  }
}

}  // namespace quorlan::selfupdate
