// Streaming gzip decoding of a reply body ("Content-Encoding: gzip").
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace quorlan::httpclient {

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes `in`, handing decoded pieces to `out` as they come; decoding
  // stops as soon as `out` returns false (then `*stopped` is set). A body
  // may hold several gzip members one after another (as `gzip -d` reads
  // concatenated files); bytes after a member that do not start another
  // one are an error.
  Result<void> Feed(std::string_view in, const std::function<bool(std::string_view)>& out, bool* stopped);
  // True when at least one member was decoded and no later one is half done.
  bool Finished() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace quorlan::httpclient
