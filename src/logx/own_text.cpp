/*
 * Every marked error shares one OwnText instance. RedactError checks only the outermost error's
 * detail, by dynamic type, before falling back to Redact.
 */
#include "logx/own_text.h"

#include <memory>

#include "logx/log.h"

namespace quorlan::logx {

Error OwnTextError(std::string text) {
  static const auto mark = std::make_shared<const OwnText>();
  return Error(std::move(text)).WithDetail(mark);
}

std::string RedactError(const Error& err) {
  if (dynamic_cast<const OwnText*>(err.detail()) != nullptr) return err.what();
  return Redact(err.what());
}

}  // namespace quorlan::logx
