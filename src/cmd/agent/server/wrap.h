// Notes fitted to the terminal's width. A line that fits is left as it is;
// a wider one is broken at spaces (and between wide characters), its
// continuation indented under its text, and the next line of the same text
// (indented as that continuation, without a marker of its own) takes up what
// was broken off. A command meant to be copied is broken only where the shell
// still reads the same command.
#pragma once

#include <string>
#include <string_view>

namespace quorlan::agent::server {

// `text` with every line at most `width` columns where it can be broken
// (a single word wider than the line stays whole). A line counts as holding
// a command from the first `sudo `, `ssh `, `curl ` or `eval ` that follows
// two spaces: the text before it is its label, and the command is broken
// only at spaces, with " \" where the space is outside quotes and bare
// inside quotes (the quoted argument then holds the line break, which suits
// whitespace-separated arguments such as a firewall rule).
std::string fitCols(std::string_view text, int width);

// `text` fitted to the width of the terminal on standard output (COLUMNS,
// else 80, without one).
std::string fitTerminal(std::string_view text);

}  // namespace quorlan::agent::server
