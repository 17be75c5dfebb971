// Issue collection and the reader's syntax errors in the user's words.
#include <algorithm>
#include <array>

#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

std::string cutName(std::string_view s, size_t chars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < chars) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    n++;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

// Every call counts towards errorCount_ or warningCount_, even when the message is not stored. Any
// level other than kIssueError counts as a warning. The totals therefore always reflect every
// problem found, and list() can report how many were hidden.
void issueSink::add(std::vector<OverrideIssue>& to, std::string msg, int line, std::string_view level) {
  (level == kIssueError ? errorCount_ : warningCount_)++;
  if (to.size() >= kMaxIssues || bytes_ >= kMaxIssueBytes) return;
  // Once a message does not fit, bytes_ is pinned at the cap, so the check above rejects every
  // later message too, even a short one.
  if (bytes_ + msg.size() > kMaxIssueBytes) {
    bytes_ = kMaxIssueBytes;
    return;
  }
  bytes_ += msg.size();
  to.push_back(OverrideIssue{std::string(level), std::move(msg), line});
}

std::vector<OverrideIssue> issueSink::list() const {
  size_t total = errorCount_ + warningCount_;
  size_t room = total <= kMaxIssues ? kMaxIssues : kMaxIssues - 1;
  std::vector<OverrideIssue> out;
  for (const auto* from : {&errors_, &warnings_}) {
    for (const auto& issue : *from) {
      if (out.size() >= room) break;
      out.push_back(issue);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Line < b.Line; });
  if (out.size() < total) {
    out.push_back(OverrideIssue{std::string(kIssueWarning),
                                fmt::format("还有 {} 条问题未显示，请先修正上面的问题", total - out.size()), 0});
  }
  return out;
}

namespace {

// Maps a fragment of the reader's message to the text shown to the user.
struct SyntaxRow {
  std::string_view problem;
  std::string_view msg;
  bool nextLine;  // the reader's line is 0-based for these problems
};

// Rows are tried in order, and the first whose problem text occurs anywhere in the message wins. A
// broad fragment such as "UTF-8" therefore only applies when no earlier row matched.
constexpr std::array<SyntaxRow, 13> kSyntaxRows = {{
    {"did not find expected key", "缩进或结构错误", true},
    {"did not find expected '-' indicator", "列表项缩进错误", true},
    {"did not find expected ',' or ']'", "[...] 没有闭合或缺少逗号", true},
    {"did not find expected ',' or '}'", "{...} 没有闭合或缺少逗号", true},
    {"did not find expected node content", "缺少内容", true},
    {"mapping values are not allowed in this context", "这里不能出现「键: 值」（缩进错误，或值里的冒号需要加引号）", false},
    {"could not find expected ':'", "缺少冒号", false},
    {"found character that cannot start any token", "存在不能出现在这里的字符（如 Tab 缩进，或未加引号的 @ `）", false},
    {"found a tab character", "不能用 Tab 缩进", false},
    {"found unexpected end of stream", "内容意外结束（引号或括号没有闭合）", false},
    {"block sequence entries are not allowed in this context", "这里不能出现列表项（缩进错误）", false},
    {"unknown anchor", "引用了未定义的锚点", false},
    {"UTF-8", "不是有效的 UTF-8 文本", false},
}};

}  // namespace

SyntaxError yamlSyntaxError(std::string_view message) {
  if (message.starts_with("yaml: ")) message.remove_prefix(6);
  int line = 0;
  if (message.starts_with("line ")) {
    size_t i = 5;
    long n = 0;
    // Digits stop accumulating at 100'000'000, so a number with nine or more digits leaves the
    // loop on a digit rather than a colon. The prefix is then not taken and line stays 0.
    while (i < message.size() && message[i] >= '0' && message[i] <= '9' && n < 100'000'000) {
      n = n * 10 + (message[i] - '0');
      i++;
    }
    if (i > 5 && i < message.size() && message[i] == ':') {
      line = static_cast<int>(n);
      message.remove_prefix(i + 1);
    }
  }
  std::string text(TrimSpace(message));
  for (const auto& row : kSyntaxRows) {
    if (text.find(row.problem) == std::string::npos) continue;
    text = row.msg;
    if (row.nextLine && line > 0) line++;
    break;
  }
  return SyntaxError{"YAML 语法错误: " + cutName(text), line};
}

}  // namespace quorlan::mihomo
