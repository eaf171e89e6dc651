// The headless back-end: keys from a byte stream (UTF-8 text: CR, LF or CR LF
// is one Enter, byte 27 Esc, bytes 8 and 127 Backspace), screen snapshots to
// another (each time an answer is awaited, and once at the end).
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>

#include "console/terminal.h"

namespace qinstall {

class HeadlessTerminal : public Terminal {
 public:
  HeadlessTerminal(std::istream& keys, std::ostream& snapshots);

  void Present(const Screen& screen) override;
  void AwaitingAnswer(const Screen& screen) override;
  // Stop{kInputEnded, "..."} when the keys run out, or once a snapshot could
  // not be written (the reader went away): no one sees the question.
  Outcome<std::uint8_t> ReadKey(const Screen& screen) override;
  void Finish(const Screen& screen) override;

  // Reads what is left of the keys, as far as it can be read without
  // waiting, and counts the answers in it: each Enter or Esc ends one, and
  // keys after the last of them make one more.
  std::size_t CountUnusedAnswers();

 private:
  std::istream& keys_;
  std::ostream& snapshots_;
  bool pendingLineFeed_ = false;  // a CR was read: a following LF is the same Enter
};

}  // namespace qinstall
