// Errors worded wholly by the agent, such as advice naming a command to run.
// Redaction hides what the outside world put into a text (URLs with tokens,
// proxy hosts); applied to our own advice it only breaks the command the
// user is told to run ("curl -fsSL [url] | sudo sh").
#pragma once

#include <string>

#include "base/error.h"

namespace quorlan::logx {

// Marks an error whose whole text is the agent's own wording.
struct OwnText : ErrorDetail {};

// An error with `text`, marked as the agent's own wording. Only texts built
// from constants and the agent's own settings qualify: nothing a peer sent.
Error OwnTextError(std::string text);

// The text of `err` for a caller: as written when `err` itself is marked as
// our own text, otherwise redacted. A mark deeper in the chain does not
// count: a wrapping prefix may carry anything.
std::string RedactError(const Error& err);

}  // namespace quorlan::logx
