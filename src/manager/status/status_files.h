// The state files the status shows, read again only when they changed.
//
// Every client polls the status; reading the sealed sign-in record means
// opening, unsealing and parsing it at each poll. Here a poll of an unchanged
// state directory costs one stat of the directory and one of each present
// file.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "store/cached_file.h"
#include "store/store.h"

namespace quorlan::manager {

class StatusFiles {
 public:
  explicit StatusFiles(const store::Store& st);

  struct Seen {
    std::optional<std::string> email;  // signed in, as whom
    std::optional<store::SessionExpiredNote> sessionExpired;
    std::optional<store::SubInfo> subInfo;
    bool hasSubscription = false;  // the service plan's subscription is stored
  };
  Seen Read();

 private:
  const std::string dir_;
  std::mutex mu_;
  store::CachedFile<std::string> email_;
  store::CachedFile<store::SessionExpiredNote> sessionExpired_;
  store::CachedFile<store::SubInfo> subInfo_;
  store::CachedFile<bool> subscription_;
};

}  // namespace quorlan::manager
