// Single-dash command-line options in the style the agent's commands share:
// "-name value", "-name=value", "--name" also accepted; parsing stops at the
// first word that is not an option or after "--".
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quorlan::agent {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string* target, const std::string& name, std::string value, std::string usage);
  void Bool(bool* target, const std::string& name, bool value, std::string usage);

  // Parses `args`; on Help or Error the message and the option summary have
  // been written to `err`.
  Outcome Parse(const std::vector<std::string>& args, FILE* err = stderr);
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string defaultText;
    std::string usage;
  };
  Outcome fail(FILE* err, const std::string& message) const;

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace quorlan::agent
