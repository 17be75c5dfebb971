// libarchive, loaded when the first archive is read rather than at start.
//
// With what it pulls in (libxml2 and ICU, nettle, acl and four compressors)
// linking it gave every daemon about 1.4 MiB more pages of its own, for an
// archive read once in a while. Only the reading functions the dashboard
// archive needs are looked up. Once loaded the library stays: unloading
// libraries that may have left thread-exit hooks behind is not safe.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace quorlan::selfupdate {

struct ArchiveLib {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
  decltype(&::archive_read_open) read_open = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data_block) data_block = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_set_error) set_error = nullptr;
  decltype(&::archive_filter_bytes) filter_bytes = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
};

// The library's functions, loaded on the first call; fails when it cannot
// be loaded (and tries again on the next call).
Result<const ArchiveLib*> LoadArchiveLib();

}  // namespace quorlan::selfupdate
