// `quorlan logs -f`: the daemon's recent log lines polled until Ctrl-C,
// each new line printed once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cmd/agent/server/api_client.h"

namespace quorlan::agent::server {

// The lines under `key` ("agent" or "core") of a /api/logs reply, made
// printable.
std::vector<std::string> logLines(const Json& reply, const char* key);
// The two lists under their headings, as `quorlan logs` prints them.
std::string formatLogs(const std::vector<std::string>& agent, const std::vector<std::string>& core);

// The lines of `now` after what `before` already held. The daemon keeps a
// bounded window of recent lines, so old ones drop off its front: the new
// lines follow the longest end of `before` that `now` starts with. Without
// any overlap every line of `now` is new.
std::vector<std::string> newLines(const std::vector<std::string>& before, const std::vector<std::string>& now);

// Prints the last `lines` agent and core lines, then polls /api/logs every
// `period` and prints the lines that came since, until SIGINT or SIGTERM
// (success). With --json each print is one line of JSON shaped like the
// daemon's reply. SIGINT stays ignored when it was ignored at the start
// (a background job of a shell).
Result<void> followLogs(APIClient& api, int lines, std::chrono::milliseconds period = std::chrono::seconds(1));

}  // namespace quorlan::agent::server
