/*
 * Expands the texts.inc table a second time, into one array of every Text.
 */
#include "cmd/agent/server/texts.h"

namespace quorlan::agent::server {

namespace {

#define TEXT(name, en, zh) name,
constexpr Text kAll[] = {
#include "cmd/agent/server/texts.inc"
};
#undef TEXT

}  // namespace

std::span<const Text> AllTexts() { return kAll; }

}  // namespace quorlan::agent::server
