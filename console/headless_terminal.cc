#include "console/headless_terminal.h"

#include <optional>

#include "base/cp437.h"

namespace qinstall {

namespace {

constexpr std::uint8_t kEnter = 13;
constexpr std::uint8_t kBackspace = 8;

}  // namespace

HeadlessTerminal::HeadlessTerminal(std::istream& keys, std::ostream& snapshots)
    : keys_(keys), snapshots_(snapshots) {}

void HeadlessTerminal::Present(const Screen&) {}

void HeadlessTerminal::AwaitingAnswer(const Screen& screen) {
  snapshots_ << screen.Snapshot() << std::flush;
}

Outcome<std::uint8_t> HeadlessTerminal::ReadKey(const Screen&) {
  if (!snapshots_) {
    return Stop{ExitStatus::kInputEnded,
                "qinstall: the screen snapshots could not be written; ended where an answer "
                "was awaited"};
  }
  for (;;) {
    const int first = keys_.get();
    if (first == std::char_traits<char>::eof()) {
      return Stop{ExitStatus::kInputEnded, "qinstall: input ended while an answer was awaited"};
    }
    const auto lead = static_cast<unsigned char>(first);
    const bool afterCarriageReturn = pendingLineFeed_;
    pendingLineFeed_ = false;
    switch (lead) {
      case '\r': pendingLineFeed_ = true; return kEnter;
      case '\n':
        if (afterCarriageReturn) continue;  // CR LF is one Enter
        return kEnter;
      case 8:
      case 127: return kBackspace;
      default: break;
    }
    if (lead < 0x80) return lead;

    const std::size_t length = Utf8SequenceLength(lead);
    if (length == 0) continue;  // a stray byte is no key
    std::string sequence(1, static_cast<char>(lead));
    while (sequence.size() < length && (keys_.peek() & 0xC0) == 0x80) {
      sequence += static_cast<char>(keys_.get());
    }
    const std::optional<std::string> converted = Utf8ToCp437(sequence);
    if (!converted || converted->size() != 1) continue;
    // The graphic forms of control bytes (such as ← for Esc) type no control key.
    const auto character = static_cast<std::uint8_t>((*converted)[0]);
    if (character < 32 || character == 127) continue;
    return character;
  }
}

void HeadlessTerminal::Finish(const Screen& screen) {
  snapshots_ << screen.Snapshot() << std::flush;
}

std::size_t HeadlessTerminal::CountUnusedAnswers() {
  std::size_t answers = 0;
  bool partial = false;  // keys typed since the last Enter or Esc
  // in_avail is positive only while bytes can be had without blocking: a
  // writer that keeps its end of a pipe open is not waited for.
  while (keys_.rdbuf() && keys_.rdbuf()->in_avail() > 0) {
    const int byte = keys_.get();
    if (byte == std::char_traits<char>::eof()) break;
    const bool afterCarriageReturn = pendingLineFeed_;
    pendingLineFeed_ = byte == '\r';
    if (byte == '\n' && afterCarriageReturn) continue;  // CR LF is one Enter
    if (byte == '\r' || byte == '\n' || byte == 27) {
      ++answers;
      partial = false;
    } else {
      partial = true;
    }
  }
  return answers + (partial ? 1 : 0);
}

}  // namespace qinstall
