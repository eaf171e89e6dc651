// A console on the real headless back-end: the keys a person would type come
// from a string, and every snapshot the console writes is kept for reading.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/headless_terminal.h"

namespace qinstall::test {

using Rows = std::vector<std::string>;

class HeadlessConsole {
 public:
  explicit HeadlessConsole(std::string keys = "", int rows = Screen::kDefaultRows);
  HeadlessConsole(const HeadlessConsole&) = delete;
  HeadlessConsole& operator=(const HeadlessConsole&) = delete;

  Console& Get() { return console_; }
  const Screen& GetScreen() const { return console_.GetScreen(); }

  // The screen as it stands, row by row (UTF-8, trailing blanks removed).
  Rows Current() const;
  // Every snapshot written so far, each as its rows; fails the test when the
  // output is not a sequence of whole snapshots.
  std::vector<Rows> Snapshots() const;
  // The raw output of the back-end.
  std::string Output() const { return snapshots_.str(); }

 private:
  std::istringstream keys_;
  std::ostringstream snapshots_;
  HeadlessTerminal terminal_;
  Console console_;
};

// Text helpers for whole expected rows.
std::string Blanks(int count);
std::string Repeat(std::string_view text, int count);

// Every cell of the screen, row by row (for comparing whole screens).
std::vector<Cell> Cells(const Screen& screen);

// Whether any row of `rows` holds `text`.
bool Shows(const Rows& rows, std::string_view text);

}  // namespace qinstall::test
