// Our own diff: Myers' O(ND) algorithm in its linear-space form (the
// "middle snake", divide and conquer). A CONFIG.SYS may be very long and the
// update changes a few of its lines, so the diff must take memory in
// proportion to the lines; a table over both files, as a plain
// longest-common-subsequence diff keeps, grows with the product of their
// lengths. Debian's libdtl-dev was considered: its O(NP) search keeps every
// point it reaches for the trace-back, which grows with the differences
// times the lines, and it brings a hunk format of its own; this form needs
// two arrays the size of the files and nothing else. As GNU diff does, lines
// found in one file only are set aside before the search, and a search that
// grows too long settles for a diff that is true but not the shortest, so
// that no CONFIG.SYS can make the dry run take hours.
#include "installer/unified_diff.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>

namespace qinstall {

namespace {

constexpr std::size_t kContext = 3;

// Which lines of the two files a common subsequence keeps: the longest,
// unless finding it would cost more than kTooExpensive steps for one split.
class Comparison {
 public:
  Comparison(const std::vector<std::string>& a, const std::vector<std::string>& b)
      : a_(a), b_(b), keptA_(a.size(), false), keptB_(b.size(), false) {
    Candidates();
    // Diagonals k = x - y run from -|b| - 1 to |a| + 1.
    const std::size_t diagonals = linesA_.size() + linesB_.size() + 3;
    forward_.resize(diagonals);
    backward_.resize(diagonals);
    offset_ = static_cast<Index>(linesB_.size()) + 1;
    Compare(0, static_cast<Index>(linesA_.size()), 0, static_cast<Index>(linesB_.size()));
  }

  // The edit script, one character an edit: ' ' a kept line, '-' a line
  // of `a` removed, '+' a line of `b` added. Each kept line of `a` goes with
  // the kept line of `b` of the same rank; between them, removals come
  // before additions, as diff -u shows them.
  std::string Edits() const {
    std::string edits;
    edits.reserve(a_.size() + b_.size());
    std::size_t i = 0, j = 0;
    while (i < a_.size() || j < b_.size()) {
      if (i < a_.size() && !keptA_[i]) {
        edits += '-';
        ++i;
      } else if (j < b_.size() && !keptB_[j]) {
        edits += '+';
        ++j;
      } else {
        edits += ' ';
        ++i;
        ++j;
      }
    }
    return edits;
  }

 private:
  using Index = std::ptrdiff_t;

  // Past this many steps a split takes the furthest point reached instead
  // of the middle of a shortest path: the diff may then change a few more
  // lines than it must, and a file that changes everywhere costs time in
  // proportion to its lines, not to their square.
  static constexpr Index kTooExpensive = 1024;

  // A line that has no equal in the other file is removed or added in every
  // diff; only the others are compared. A long CONFIG.SYS whose path lines
  // all change is thus compared as the lines that stay. Lines are told
  // apart by their hashes here: a collision only lets a line be compared.
  void Candidates() {
    auto hashes = [](const std::vector<std::string>& lines) {
      std::vector<std::size_t> hashed;
      hashed.reserve(lines.size());
      for (const std::string& line : lines) hashed.push_back(std::hash<std::string>{}(line));
      return hashed;
    };
    const std::vector<std::size_t> hashA = hashes(a_), hashB = hashes(b_);
    auto keep = [](const std::vector<std::size_t>& mine, std::vector<std::size_t> theirs,
                   std::vector<std::size_t>& lines) {
      std::sort(theirs.begin(), theirs.end());
      for (std::size_t n = 0; n < mine.size(); ++n) {
        if (std::binary_search(theirs.begin(), theirs.end(), mine[n])) lines.push_back(n);
      }
    };
    keep(hashA, hashB, linesA_);
    keep(hashB, hashA, linesB_);
  }

  Index& Forward(Index k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
  Index& Backward(Index k) { return backward_[static_cast<std::size_t>(k + offset_)]; }

  // Whether candidate x of `a` and candidate y of `b` are equal lines.
  bool Same(Index x, Index y) const {
    return a_[linesA_[static_cast<std::size_t>(x)]] == b_[linesB_[static_cast<std::size_t>(y)]];
  }

  void Keep(Index x, Index y) {
    keptA_[linesA_[static_cast<std::size_t>(x)]] = true;
    keptB_[linesB_[static_cast<std::size_t>(y)]] = true;
  }

  // Finds a common subsequence of candidates [x0, x1) of `a` and [y0, y1)
  // of `b`.
  void Compare(Index x0, Index x1, Index y0, Index y1) {
    for (;;) {
      while (x0 < x1 && y0 < y1 && Same(x0, y0)) Keep(x0++, y0++);
      while (x0 < x1 && y0 < y1 && Same(x1 - 1, y1 - 1)) Keep(--x1, --y1);
      if (x0 == x1 || y0 == y1) return;  // only removals, or only additions
      Index x = 0, y = 0;
      Split(x0, x1, y0, y1, x, y);
      const bool inside = x0 <= x && x <= x1 && y0 <= y && y <= y1 && !(x == x0 && y == y0) &&
                          !(x == x1 && y == y1);
      if (!inside) return;  // never met: the rest removed and added, still a true diff
      // The smaller half by recursion, the other by the loop: the stack
      // stays shallow whatever the files.
      if ((x - x0) + (y - y0) < (x1 - x) + (y1 - y)) {
        Compare(x0, x, y0, y);
        x0 = x;
        y0 = y;
      } else {
        Compare(x, x1, y, y1);
        x1 = x;
        y1 = y;
      }
    }
  }

  // A point (x, y) on a shortest edit path through the box, found where the
  // furthest paths from its two corners first meet (the box's first and
  // last lines differ, so it lies strictly inside); after kTooExpensive
  // steps, the point furthest from its corner that either search reached.
  void Split(Index x0, Index x1, Index y0, Index y1, Index& x, Index& y) {
    const Index lowest = x0 - y1, highest = x1 - y0;  // the box's diagonals
    const Index start = x0 - y0, end = x1 - y1;
    const bool odd = ((start - end) & 1) != 0;
    constexpr Index kFar = std::numeric_limits<Index>::max();
    Index fLow = start, fHigh = start, bLow = end, bHigh = end;
    Forward(start) = x0;
    Backward(end) = x1;
    for (Index steps = 1;; ++steps) {
      // One more step from the top left: the diagonals next to those
      // reached are marked as not reached, within the box.
      if (fLow > lowest) {
        Forward(--fLow - 1) = -1;
      } else {
        ++fLow;
      }
      if (fHigh < highest) {
        Forward(++fHigh + 1) = -1;
      } else {
        --fHigh;
      }
      for (Index k = fHigh; k >= fLow; k -= 2) {
        // Down from k + 1 (an addition) or right from k - 1 (a removal),
        // whichever reaches further; a removal on a tie.
        x = Forward(k - 1) >= Forward(k + 1) ? Forward(k - 1) + 1 : Forward(k + 1);
        y = x - k;
        while (x < x1 && y < y1 && Same(x, y)) ++x, ++y;
        Forward(k) = x;
        if (odd && bLow <= k && k <= bHigh && Backward(k) <= x) return;
      }
      // One more step from the bottom right.
      if (bLow > lowest) {
        Backward(--bLow - 1) = kFar;
      } else {
        ++bLow;
      }
      if (bHigh < highest) {
        Backward(++bHigh + 1) = kFar;
      } else {
        --bHigh;
      }
      for (Index k = bHigh; k >= bLow; k -= 2) {
        x = Backward(k - 1) < Backward(k + 1) ? Backward(k - 1) : Backward(k + 1) - 1;
        y = x - k;
        while (x > x0 && y > y0 && Same(x - 1, y - 1)) --x, --y;
        Backward(k) = x;
        if (!odd && fLow <= k && k <= fHigh && x <= Forward(k)) return;
      }
      if (steps >= kTooExpensive) {
        Furthest(x0, x1, y0, y1, fLow, fHigh, bLow, bHigh, x, y);
        return;
      }
    }
  }

  // The point inside the box, not one of its corners, that a search got
  // furthest with: the forward search's largest x + y, or the backward
  // one's smallest.
  void Furthest(Index x0, Index x1, Index y0, Index y1, Index fLow, Index fHigh, Index bLow,
                Index bHigh, Index& x, Index& y) {
    auto usable = [&](Index px, Index py) {
      return x0 <= px && px <= x1 && y0 <= py && py <= y1 && !(px == x0 && py == y0) &&
             !(px == x1 && py == y1);
    };
    Index best = -1;  // how far from its own corner the best point lies
    for (Index k = fLow; k <= fHigh; k += 2) {
      const Index px = Forward(k), py = px - k;
      if (usable(px, py) && (px - x0) + (py - y0) > best) {
        best = (px - x0) + (py - y0);
        x = px;
        y = py;
      }
    }
    for (Index k = bLow; k <= bHigh; k += 2) {
      const Index px = Backward(k), py = px - k;
      if (usable(px, py) && (x1 - px) + (y1 - py) > best) {
        best = (x1 - px) + (y1 - py);
        x = px;
        y = py;
      }
    }
    if (best < 0) x = y = -1;  // nothing inside: the caller gives up on the box
  }

  const std::vector<std::string>& a_;
  const std::vector<std::string>& b_;
  std::vector<bool> keptA_, keptB_;
  std::vector<std::size_t> linesA_, linesB_;  // the lines compared: those in both files
  std::vector<Index> forward_, backward_;     // the furthest x reached on each diagonal
  Index offset_ = 0;
};

// "start,count" of a hunk's range; an empty range names the line before it.
std::string Range(std::size_t first, std::size_t count) {
  const std::size_t start = count == 0 ? first : first + 1;
  return std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::string UnifiedDiff(std::string_view beforeLabel, const std::vector<std::string>& before,
                        std::string_view afterLabel, const std::vector<std::string>& after) {
  const std::string edits = Comparison(before, after).Edits();
  std::string out;
  std::size_t next = 0;              // the first edit not yet looked at
  std::size_t oldAt = 0, newAt = 0;  // the lines of `before` and `after` it stands at
  auto step = [&](std::size_t k) {
    if (edits[k] != '+') ++oldAt;
    if (edits[k] != '-') ++newAt;
  };
  while (next < edits.size()) {
    // The next change, and the hunk around it: changes closer than twice the
    // context join one hunk.
    const std::size_t change = edits.find_first_not_of(' ', next);
    if (change == std::string::npos) break;
    const std::size_t begin = change >= next + kContext ? change - kContext : next;
    std::size_t end = change;  // one past the hunk's last change
    for (std::size_t k = change; k < edits.size(); ++k) {
      if (edits[k] != ' ') {
        end = k + 1;
      } else if (k - end >= 2 * kContext) {
        break;
      }
    }
    const std::size_t stop = std::min(edits.size(), end + kContext);
    for (; next < begin; ++next) step(next);
    const std::size_t additions = static_cast<std::size_t>(
        std::count(edits.begin() + static_cast<std::ptrdiff_t>(begin),
                   edits.begin() + static_cast<std::ptrdiff_t>(stop), '+'));
    const std::size_t removals = static_cast<std::size_t>(
        std::count(edits.begin() + static_cast<std::ptrdiff_t>(begin),
                   edits.begin() + static_cast<std::ptrdiff_t>(stop), '-'));
    if (out.empty()) {
      out += "--- " + std::string(beforeLabel) + "\n";
      out += "+++ " + std::string(afterLabel) + "\n";
    }
    out += "@@ -" + Range(oldAt, stop - begin - additions) + " +" +
           Range(newAt, stop - begin - removals) + " @@\n";
    for (; next < stop; ++next) {
      out += edits[next];
      out += edits[next] == '+' ? after[newAt] : before[oldAt];
      out += '\n';
      step(next);
    }
  }
  return out;
}

}  // namespace qinstall
