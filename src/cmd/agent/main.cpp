/*
 * Passes the arguments after the program name to Main, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "cmd/agent/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quorlan::agent::Main(args);
}
