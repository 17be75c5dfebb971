// Rewrites <dir>/f0 .. f3 forever, each time with a whole, self-describing
// record: "<n>:" followed by n copies of 'x' for varying n. A reader can
// tell a partial file from a whole one.
#include <string>

#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  for (unsigned long round = 1;; ++round) {
    size_t n = 1000 + (round * 7919) % 300000;
    std::string body = std::to_string(n) + ":" + std::string(n, 'x');
    auto r = quorlan::store::writeFileAtomic(dir, "f" + std::to_string(round % 4), body, 0600);
    if (!r) return 1;
  }
}
