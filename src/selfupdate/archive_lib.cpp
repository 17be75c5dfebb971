/*
 * Loads the archive library at run time and fills a table of its reading functions. A static table
 * guarded by a mutex is filled once, and every later caller gets the same pointer. A failed load
 * caches nothing, so the next call tries again.
 */
#include "selfupdate/archive_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace quorlan::selfupdate {

namespace {

// The shared object of the libarchive the build found (its ABI version has
// stayed 13 since 2012).
constexpr const char* kLibrary = QUORLAN_LIBARCHIVE;

Result<ArchiveLib> lookUp(void* handle) {
  ArchiveLib lib;
  const char* missing = nullptr;
  // Casts each dlsym result to the type of the field it fills and records only the first name that
  // came back null, so every symbol is still tried but the error names one.
  auto sym = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    if (fn == nullptr && missing == nullptr) missing = name;
  };
  sym(lib.read_new, "archive_read_new");
  sym(lib.read_free, "archive_read_free");
  sym(lib.support_filter_gzip, "archive_read_support_filter_gzip");
  sym(lib.support_format_tar, "archive_read_support_format_tar");
  sym(lib.read_open, "archive_read_open");
  sym(lib.next_header, "archive_read_next_header");
  sym(lib.data_block, "archive_read_data_block");
  sym(lib.error_string, "archive_error_string");
  sym(lib.set_error, "archive_set_error");
  sym(lib.filter_bytes, "archive_filter_bytes");
  sym(lib.entry_pathname, "archive_entry_pathname");
  sym(lib.entry_filetype, "archive_entry_filetype");
  sym(lib.entry_hardlink, "archive_entry_hardlink");
  if (missing != nullptr) return Fail("archive: {} lacks {}", kLibrary, missing);
  return lib;
}

}  // namespace

Result<const ArchiveLib*> LoadArchiveLib() {
  static std::mutex mu;
  static ArchiveLib loaded;
  static bool ready = false;
  std::lock_guard lock(mu);
  if (ready) return &loaded;
  // RTLD_NOW binds every symbol at load, so an unresolvable dependency fails here and not at a
  // later call.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail("archive: cannot load {}: {}", kLibrary, why != nullptr ? why : "unknown error");
  }
  auto lib = lookUp(handle);
  if (!lib) {
    ::dlclose(handle);
    return Fail(lib.error());
  }
  // The handle is never closed after this point, so the copied pointers stay valid for the life of
  // the process.
  loaded = *lib;
  ready = true;
  return &loaded;
}

}  // namespace quorlan::selfupdate
