// The text screen: 80 columns of cells, each a code page 437 character and an
// attribute (background * 16 + text colour), and the cursor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qinstall {

struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = 0x07;  // light grey on black
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Screen {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kDefaultRows = 25;

  explicit Screen(int rows = kDefaultRows);

  int Rows() const { return rows_; }
  Cell& At(int row, int column) { return cells_[row * kColumns + column]; }
  const Cell& At(int row, int column) const { return cells_[row * kColumns + column]; }

  int cursorRow = 0;
  int cursorColumn = 0;
  bool cursorShown = true;

  // One row's characters as UTF-8, trailing blanks removed.
  std::string RowText(int row) const;
  // The headless snapshot: every row as RowText, each followed by a line end,
  // then a line holding one form feed.
  std::string Snapshot() const;

 private:
  int rows_;
  std::vector<Cell> cells_;
};

}  // namespace qinstall
