/*
 * Registers string and boolean options against variables the caller owns, which receive their
 * defaults immediately, and parses an argument list into them. Each Flag record sets exactly one
 * of its two target pointers, and Parse branches on which one is set. The words left after the
 * options are kept for Args. Usage writes the summary sorted by name, and fail writes the same
 * summary with a message in front.
 */
#include "cmd/agent/flagset.h"

#include <fmt/format.h>

namespace quorlan::agent {

void FlagSet::String(std::string* target, const std::string& name, std::string value, std::string usage) {
  *target = value;
  flags_[name] = Flag{target, nullptr, std::move(value), std::move(usage)};
}

void FlagSet::Bool(bool* target, const std::string& name, bool value, std::string usage) {
  *target = value;
  // A false default is stored as empty text, so Usage prints no "(default ...)" for it, while true
  // prints "(default true)".
  flags_[name] = Flag{nullptr, target, value ? "true" : "", std::move(usage)};
}

std::string FlagSet::Usage() const {
  std::string text = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    // Iterating the map gives the options in name order, and only string options get the " string"
    // placeholder.
    text += fmt::format("  -{}{}\n    \t{}", name, flag.text ? " string" : "", flag.usage);
    if (!flag.defaultText.empty()) {
      text += flag.text ? fmt::format(" (default \"{}\")", flag.defaultText) : fmt::format(" (default {})", flag.defaultText);
    }
    text += "\n";
  }
  return text;
}

FlagSet::Outcome FlagSet::fail(FILE* err, const std::string& message) const {
  std::string text = message.empty() ? Usage() : message + "\n" + Usage();
  std::fwrite(text.data(), 1, text.size(), err);
  return Outcome::Error;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, FILE* err) {
  // Cleared first, so a failed parse leaves Args empty instead of holding the words of an earlier
  // call.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string word = args[i];
    // A lone "-" or any word that does not start with a dash ends the options, and it stays in
    // Args together with everything after it.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--") {
      ++i;
      break;
    }
    std::string body = word.substr(word[1] == '-' ? 2 : 1);
    // Rejects forms such as "---x", "-=x" and "--=".
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(err, "bad flag syntax: " + word);
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help print help only when no option of that name was registered.
      if (name == "h" || name == "help") {
        std::string text = Usage();
        std::fwrite(text.data(), 1, text.size(), err);
        return Outcome::Help;
      }
      return fail(err, "flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.flag) {
      // A boolean never takes the next word. "-network false" sets true and leaves "false" as a
      // positional argument; only "-network=false" clears the option.
      if (!hasValue || value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        *flag.flag = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "False") {
        *flag.flag = false;
      } else {
        return fail(err, fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(err, "flag needs an argument: -" + name);
      // Takes the following word even when it starts with a dash, so "-email -x" sets email to
      // "-x".
      value = args[++i];
    }
    *flag.text = value;
  }
  // i is the first non-option word, or one past "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

}  // namespace quorlan::agent
