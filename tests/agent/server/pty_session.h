// A program run on a real pseudo-terminal: the test types keys, reads what
// the terminal shows, and looks at the terminal's modes afterwards.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace quorlan::agent::server::testing {

class PtySession {
 public:
  // Runs argv with the inherited environment and `env` ("NAME=value") over
  // it, on a terminal of `cols` columns and `rows` rows.
  PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& env, unsigned short cols = 100,
             unsigned short rows = 30) {
    // The given variables replace inherited ones of the same name.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& given : env) replaced |= nameOf(given) == nameOf(entry);
      if (!replaced) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool Started() const { return pid_ > 0 && master_ >= 0; }
  void Type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

  // Reads the screen until `text` shows on it, or the time runs out.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      readSome(50);
    }
    return true;
  }

  // The exit status (128 + signal when killed), or -1 after the time limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (status_ < 0 && std::chrono::steady_clock::now() < end) {
      readSome(20);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    while (readSome(20)) {
    }
    return status_;
  }

  // Whether the terminal echoes typed keys (the master reports the modes
  // of its terminal side).
  bool Echoing() const {
    termios t{};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  const std::string& Screen() const { return screen_; }

 private:
  // False when nothing came within `ms`.
  bool readSome(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    if (!(p.revents & POLLIN)) {  // hung up: the program has closed the terminal
      ::usleep(static_cast<useconds_t>(ms) * 1000);
      return false;
    }
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string screen_;
};

}  // namespace quorlan::agent::server::testing
