#include "console/screen.h"

#include <algorithm>

#include "base/cp437.h"

namespace qinstall {

Screen::Screen(int rows) : rows_(std::max(rows, 1)), cells_(rows_ * kColumns) {}

std::string Screen::RowText(int row) const {
  int end = kColumns;
  while (end > 0 && At(row, end - 1).character == ' ') --end;
  std::string text;
  for (int column = 0; column < end; ++column) {
    AppendUtf8(text, Cp437ToUnicode(At(row, column).character));
  }
  return text;
}

std::string Screen::Snapshot() const {
  std::string snapshot;
  for (int row = 0; row < rows_; ++row) {
    snapshot += RowText(row);
    snapshot += '\n';
  }
  snapshot += "\f\n";
  return snapshot;
}

}  // namespace qinstall
