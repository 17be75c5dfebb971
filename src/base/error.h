// Error values: every fallible operation returns Result<T>, never throws.
//
// An Error carries its full message text (already including the texts of the
// errors it wraps, "outer: inner"), an optional cause, an optional sentinel
// identity and an optional typed detail. Callers test what went wrong by
// walking the chain with Is() and As<T>(), never by comparing texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorlan {

// A sentinel is a named, process-wide identity; errors refer to it by address.
struct Sentinel {
  const char* text;
};

// Typed detail attached to an error (for example "the session was rejected"
// carrying the panel's message). Derive from it and recover with As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that *is* the sentinel, with the sentinel's text.
  Error(const Sentinel& sentinel)  // NOLINT: implicit on purpose, reads like Go's `return ErrX`
      : message_(sentinel.text), sentinel_(&sentinel) {}

  // "prefix: <cause text>", the cause kept for Is/As.
  static Error Wrap(const Error& cause, std::string_view prefix);
  // An error with its own text that still unwraps to `cause`.
  static Error WithCause(std::string message, const Error& cause);
  // A new error marked as (an instance of) `sentinel`, with its own text.
  static Error Marked(const Sentinel& sentinel, std::string message);
  // Attaches a typed detail; returns the same error for chaining.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) &&;

  const std::string& what() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const Sentinel* sentinel() const { return sentinel_; }
  const ErrorDetail* detail() const { return detail_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const ErrorDetail> detail_;
};

// True when `err` or any error it wraps is `sentinel`.
bool Is(const Error& err, const Sentinel& sentinel);

// The first detail of type T along the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthands for returning failures: `return Fail("bad {}", x);`
template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> FailWrap(const Error& cause, std::string_view prefix) {
  return std::unexpected(Error::Wrap(cause, prefix));
}

// Errno text as the C library words it ("No such file or directory").
std::string ErrnoText(int errnum);
// "<op> <path>: <errno text>", the shape used for file-system failures.
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace quorlan

template <>
struct fmt::formatter<quorlan::Error> : fmt::formatter<std::string_view> {
  auto format(const quorlan::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.what(), ctx);
  }
};
