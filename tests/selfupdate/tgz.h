// Tar.gz archives built in memory for tests, with any names and entry
// types (also the hostile ones a real packer would refuse to write).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/gzip.h"

namespace quorlan::testing {

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice };
  std::string name;
  Kind kind = File;
  std::string content;  // File: the data; Symlink/Hardlink: the target
};

inline std::string Tgz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_options(a, "gzip:!timestamp");  // the same bytes for the same entries
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, ::makedev(1, 3));
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A dashboard archive: index.html (under `top`/ when given) and one asset.
inline std::string DashboardTgz(const std::string& marker, const std::string& top = "") {
  std::string prefix = top.empty() ? "" : top + "/";
  std::vector<TarEntry> entries;
  if (!top.empty()) entries.push_back({top, TarEntry::Dir, ""});
  entries.push_back({prefix + "index.html", TarEntry::File, "<html>" + marker + "</html>"});
  entries.push_back({prefix + "assets/app.js", TarEntry::File, "// " + marker});
  return Tgz(entries);
}

// A ustar header block of a regular file of `size` bytes.
inline std::string UstarHeader(const std::string& name, unsigned long long size) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", size);
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, sizeof h);
}

// About 1 MiB of gzip that inflates to a tar entry `zeros` of 1 GiB of
// zero bytes (then ends): gzip members of 16 MiB of zeros each, one after
// another, as gzip allows.
inline std::string ZerosBombTgz() {
  const std::string zeros = Gzipped(std::string(16 << 20, '\0'));
  std::string out = Gzipped(UstarHeader("zeros", 1ull << 30));
  for (int i = 0; i < 64; ++i) out += zeros;
  return out;
}

}  // namespace quorlan::testing
