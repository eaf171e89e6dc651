/*
 * Runs a console on in-memory streams and turns its output back into rows that tests can compare.
 * Small helpers build expected rows and search or flatten a screen.
 */
#include "tests/support/console_fixture.h"

#include <gtest/gtest.h>

namespace qinstall::test {

HeadlessConsole::HeadlessConsole(std::string keys, int rows)
    : keys_(std::move(keys)), terminal_(keys_, snapshots_), console_(terminal_, rows) {}

Rows HeadlessConsole::Current() const {
  Rows rows;
  for (int row = 0; row < GetScreen().Rows(); ++row) rows.push_back(GetScreen().RowText(row));
  return rows;
}

std::vector<Rows> HeadlessConsole::Snapshots() const {
  std::vector<Rows> snapshots;
  Rows rows;
  std::istringstream lines(snapshots_.str());
  for (std::string line; std::getline(lines, line);) {
    // A line holding only a form feed closes a snapshot; rows after the last one mean the output
    // was cut short.
    if (line == "\f") {
      EXPECT_EQ(static_cast<int>(rows.size()), GetScreen().Rows()) << "a snapshot's row count";
      snapshots.push_back(std::move(rows));
      rows.clear();
    } else {
      rows.push_back(line);
    }
  }
  EXPECT_TRUE(rows.empty()) << "output ends inside a snapshot";
  return snapshots;
}

std::string Blanks(int count) { return std::string(static_cast<std::size_t>(count), ' '); }

std::string Repeat(std::string_view text, int count) {
  std::string result;
  for (int i = 0; i < count; ++i) result += text;
  return result;
}

bool Shows(const Rows& rows, std::string_view text) {
  for (const std::string& row : rows) {
    // Rows are searched one at a time, so text running across two rows is not found.
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<Cell> Cells(const Screen& screen) {
  std::vector<Cell> cells;
  for (int row = 0; row < screen.Rows(); ++row) {
    for (int column = 0; column < Screen::kColumns; ++column) {
      cells.push_back(screen.At(row, column));
    }
  }
  return cells;
}

}  // namespace qinstall::test
