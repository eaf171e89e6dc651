/*
 * Stateless text helpers: upper-casing, picking an item from a list and wildcard matching.
 * ListItem returns a view into the caller's list, which must outlive it.
 */
#include "base/fixed_string.h"

namespace qinstall {

std::string UpperCased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string_view ListItem(std::string_view list, std::size_t index, char separator) {
  std::size_t position = 0;
  for (std::size_t item = 0;; ++item) {
    position = list.find_first_not_of(separator, position);
    if (position == std::string_view::npos) return {};
    std::size_t end = list.find(separator, position);
    if (end == std::string_view::npos) end = list.size();
    if (item == index) return list.substr(position, end - position);
    position = end;
  }
}

// Greedy match with one backtrack point: the last '*' seen absorbs one more
// character whenever the rest fails. Linear in practice, never exponential.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starText = t;
    } else if (star != std::string_view::npos) {
      // Retries the rest of the pattern with the star one character longer. For "*ab" on "aab",
      // 'b' fails against the second 'a'; the star then takes the first 'a' and "ab" matches what
      // is left.
      p = star + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace qinstall
