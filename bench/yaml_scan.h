// The floor the YAML benchmarks compare against: libyaml's bare event scan
// of a text, with nothing built from it.
#pragma once

#include <yaml.h>

#include <cstdlib>
#include <string>

#include <fmt/core.h>

namespace quorlan::bench {

// The number of events in `text`; exits when it is not YAML.
inline size_t BareScan(const std::string& text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  size_t events = 0;
  for (;;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&p, &e)) {
      fmt::print(stderr, "scan failed: {}\n", p.problem ? p.problem : "?");
      std::exit(1);
    }
    bool end = e.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
    events++;
    if (end) break;
  }
  yaml_parser_delete(&p);
  return events;
}

}  // namespace quorlan::bench
