// The dashboard archive: its check, the safe extraction and the swap of
// the dashboard directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "logx/log.h"
#include "selfupdate/archive_lib.h"
#include "selfupdate/files.h"
#include "selfupdate/selfupdate.h"

namespace quorlan::selfupdate {

namespace fs = std::filesystem;

namespace {

// What the extraction writes at most, whatever the compression ratio: a
// small archive must not fill the RAM disk the dashboard lives on.
constexpr int64_t kExtractedMax = 128 << 20;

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

// Reads the archive file descriptor for libarchive, counting the bytes.
struct Source {
  const ArchiveLib* la = nullptr;
  int fd = -1;
  int64_t max = 0;
  int64_t read = 0;
  char buf[64 * 1024];
};

la_ssize_t readSource(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<Source*>(data);
  if (src->read >= src->max) {
    // One byte more tells a file of exactly the limit from a larger one.
    char probe;
    ssize_t extra = ::read(src->fd, &probe, 1);
    if (extra > 0) {
      src->la->set_error(a, EFBIG, "archive is larger than %lld bytes", static_cast<long long>(src->max));
      return -1;
    }
    return 0;
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(sizeof(src->buf), src->max - src->read));
  for (;;) {
    ssize_t n = ::read(src->fd, src->buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      src->la->set_error(a, errno, "read archive: %s", ErrnoText(errno).c_str());
      return -1;
    }
    src->read += n;
    *out = src->buf;
    return n;
  }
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
  if (la.read_open(a.get(), &src, nullptr, readSource, nullptr) != ARCHIVE_OK) {
    const char* text = la.error_string(a.get());
    return Fail("{}", text != nullptr ? text : "archive: cannot open");
  }
  return a;
}

Error archiveError(const ArchiveLib& la, struct archive* a) {
  const char* text = la.error_string(a);
  return Error(text != nullptr ? text : "archive: read failed");
}

bool isGzipFile(int fd) {
  unsigned char magic[2] = {0, 0};
  bool ok = ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  return ok;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool isFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> writeEntry(const ArchiveLib& la, struct archive* a, const std::string& path, int64_t& extracted) {
  auto file = detail::OutFile::Create(path, 0644);
  if (!file) return Fail(file.error());
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = la.data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Fail(archiveError(la, a));
    extracted += static_cast<int64_t>(size);
    if (extracted > kExtractedMax) return Fail("archive expands to more than {} bytes", kExtractedMax);
    if (auto ok = file->Write(std::string_view(static_cast<const char*>(block), size)); !ok) return ok;
  }
  // The directory is published by one rename at the end; its files need no
  // flush of their own (thousands of them would cost a minute on flash).
  if (auto ok = file->Close(false); !ok) return ok;
  file->Keep();
  return {};
}

}  // namespace

Result<void> extractTgz(int fd, const std::string& directory, int64_t maxBytes) {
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
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(archiveError(la, a));
    if (++entries > kArchiveMaxEntries) return Fail("archive has too many entries");
    const char* raw = la.entry_pathname(entry);
    const std::string stored = raw != nullptr ? raw : "";
    const std::string name = entryName(stored);
    if (name == "." || name.empty()) continue;
    if (name.starts_with("/") || name.starts_with("..") || name.find("../") != std::string::npos) {
      return Fail("unsafe path in archive: {}", stored);
    }
    const std::string target = directory + "/" + name;
    const auto type = la.entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (auto made = detail::MakeDirs(target); !made) return made;
    } else if (type == AE_IFREG && la.entry_hardlink(entry) == nullptr) {
      if (auto made = detail::MakeDirs(detail::DirName(target)); !made) return made;
      if (auto written = writeEntry(la, a, target, extracted); !written) return written;
    }
    // Links, devices and the rest are skipped.
  }
}

Result<void> verifyDashboardTGZ(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return Fail(PathError("open", path, errno));
  if (!isGzipFile(fd.fd)) return Fail("dashboard archive is not gzip");
  Source src;
  src.fd = fd.fd;
  src.max = kDashboardMax;
  auto opened = openTgz(src);
  if (!opened) return Fail(opened.error());
  struct archive* a = opened->get();
  const ArchiveLib& la = *src.la;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = la.next_header(a, &entry);
    if (r == ARCHIVE_EOF) return Fail("dashboard archive has no index.html");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(archiveError(la, a));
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

// Prefix of the directory an archive is unpacked into, beside the dashboard.
constexpr std::string_view kUnpackPrefix = ".dashboard-new-";

Result<void> ExtractDashboard(const std::string& archive, const std::string& directory) {
  const std::string dir = cleanPath(directory);
  const std::string parent = detail::DirName(dir);
  if (auto made = detail::MakeDirs(parent); !made) return made;
  std::string pattern = parent + "/" + std::string(kUnpackPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(PathError("mkdtemp", parent, errno));
  const std::string tmp = pattern;
  struct RemoveTmp {
    std::string path;
    ~RemoveTmp() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeTmp{tmp};

  {
    Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return Fail(PathError("open", archive, errno));
    if (auto ok = extractTgz(fd.fd, tmp, kDashboardMax); !ok) return ok;
  }

  std::string root;
  if (isFile(tmp + "/index.html")) {
    root = tmp;
  } else {
    std::vector<fs::directory_entry> top;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec)) top.push_back(e);
    if (top.size() == 1 && top[0].is_directory(ec) && !top[0].is_symlink(ec) &&
        isFile(top[0].path().string() + "/index.html")) {
      root = top[0].path().string();
    }
  }
  if (root.empty()) return Fail("dashboard archive has no index.html");
  if (root == tmp) {
    // The temporary directory itself becomes the dashboard: keep it then.
    ::chmod(tmp.c_str(), 0755);
  }

  const std::string old = dir + ".old";
  std::error_code ec;
  fs::remove_all(old, ec);
  struct stat st{};
  const bool hadDir = ::lstat(dir.c_str(), &st) == 0;
  if (hadDir && ::rename(dir.c_str(), old.c_str()) != 0) return Fail(PathError("rename", dir, errno));
  if (::rename(root.c_str(), dir.c_str()) != 0) {
    int err = errno;
    if (hadDir) ::rename(old.c_str(), dir.c_str());
    return Fail(PathError("rename", dir, err));
  }
  fs::remove_all(old, ec);
  logx::Infof("dashboard extracted into {}", dir);
  return {};
}

void RemoveDashboardLeftovers(const std::string& directory) {
  if (directory.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(detail::DirName(cleanPath(directory)), ec), end; !ec && it != end; it.increment(ec)) {
    // Only real directories of ours: a link of that name is left alone.
    if (!it->path().filename().string().starts_with(kUnpackPrefix)) continue;
    std::error_code kind;
    if (!it->is_symlink(kind) && it->is_directory(kind)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace quorlan::selfupdate
