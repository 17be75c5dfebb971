#include "base/error.h"

#include <cstring>

namespace quorlan {

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  Error e(fmt::format("{}: {}", prefix, cause.what()));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Marked(const Sentinel& sentinel, std::string message) {
  Error e(std::move(message));
  e.sentinel_ = &sentinel;
  return e;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text(strerror_r(errnum, buf, sizeof buf));
  // System texts read in lower case inside our messages ("open x: permission denied").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

}  // namespace quorlan
