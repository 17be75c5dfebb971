#include <algorithm>
#include <mutex>

#include <re2/re2.h>

#include "base/text.h"
#include "logx/log.h"

namespace quorlan::logx {

namespace {

const RE2& urlPattern() {
  static const RE2 re(R"(https?://[^\s"']+)");
  return re;
}

const RE2& domainPattern() {
  static const RE2 re(R"((?i)\b[a-z0-9][a-z0-9-]*\.(?:quorlan|quor-lan)\.[a-z0-9.]+)");
  return re;
}

bool isTokenByte(char c, bool allowDot) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '_' || (allowDot && c == '.');
}

// Replaces each occurrence of `word` that stands as a whole token. A dot
// before a match makes it the tail of a longer name; a dot after it does not
// protect it (a host at the end of a sentence is still masked).
std::string maskWord(std::string text, const std::string& word, std::string_view mask) {
  if (text.find(word) == std::string::npos) return text;
  std::string out;
  size_t pos = 0;  // start of `rest` within text
  for (size_t i; (i = text.find(word, pos)) != std::string::npos;) {
    size_t end = i + word.size();
    bool joinedBefore = i > 0 && isTokenByte(text[i - 1], true);
    bool joinedAfter = end < text.size() && isTokenByte(text[end], false);
    if (joinedBefore || joinedAfter) {
      out.append(text, pos, end - pos);
    } else {
      out.append(text, pos, i - pos);
      out += mask;
    }
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

void sortLongestFirst(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace

std::string Redactor::Redact(std::string_view text) const {
  std::string out(text);
  RE2::GlobalReplace(&out, urlPattern(), "[url]");
  RE2::GlobalReplace(&out, domainPattern(), "[domain]");
  return maskSecrets(std::move(out));
}

// Tokens first: a token that holds a host name is hidden whole.
std::string Redactor::maskSecrets(std::string text) const {
  std::shared_lock lock(mu_);
  for (const auto& token : tokensByLength_) text = maskWord(std::move(text), token, "[token]");
  for (const auto& word : words_) text = maskWord(std::move(text), word, "[server]");
  return text;
}

void Redactor::AddSecrets(const std::vector<std::string>& words) {
  std::unique_lock lock(mu_);
  bool added = false;
  for (const auto& word : words) {
    if (word.size() < 4 || word.size() > 253) continue;
    if (known_.size() >= kMaxSecrets || known_.contains(word)) continue;
    known_.insert(word);
    words_.push_back(word);
    added = true;
  }
  if (added) sortLongestFirst(words_);
}

void Redactor::AddTokens(const std::vector<std::string>& tokens) {
  std::unique_lock lock(mu_);
  bool added = false;
  for (const auto& token : tokens) {
    // A blank "token" would mask the spaces of every line.
    if (TrimSpace(token).empty() || std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end()) continue;
    if (tokens_.size() >= kMaxTokens) tokens_.erase(tokens_.begin());
    tokens_.push_back(token);
    added = true;
  }
  if (!added) return;
  tokensByLength_ = tokens_;
  sortLongestFirst(tokensByLength_);
}

size_t Redactor::SecretCount() const {
  std::shared_lock lock(mu_);
  return words_.size();
}

size_t Redactor::TokenCount() const {
  std::shared_lock lock(mu_);
  return tokens_.size();
}

void AddTokens(const std::vector<std::string>& tokens) { Default().Redaction().AddTokens(tokens); }

}  // namespace quorlan::logx
