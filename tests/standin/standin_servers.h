// The stand-in core's servers: REST controller, DNS, inbound listeners, TUN.
#pragma once

#include <cstdint>
#include <string>

#include "standin_config.h"

namespace standin {

struct Behaviour {
  int64_t controllerLimit = -1;  // requests answered before the controller goes silent; -1 = no limit
  int64_t trafficUp = 1200, trafficDown = 3400;
  int64_t streamIntervalMs = 1000;  // between two messages of /traffic and /logs
  std::string version;
  bool quiet = false;  // no informational lines
  bool noTUN = false;  // ignore the configuration's TUN section (tests outside a namespace)
  std::string dnsAnswer;  // an IPv4 address every DNS A answer names, whatever the DNS mode
};

// Writes one line to stdout (or stderr), whole, under a lock.
void Say(const std::string& line, bool toStderr = false);

// Writes an informational line unless the core was told to be quiet.
void Note(const std::string& line);

// Starts every server the configuration names, each on threads of its own.
// Failures are reported as output lines; the core keeps running.
void StartServers(const Config& config, const Behaviour& behaviour);

}  // namespace standin
