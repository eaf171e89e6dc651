/*
 * Splits names into their 8.3 parts and tests characters against a set. SplitShortName judges only
 * lengths and dots; AllAdmitted applies either character test to a text.
 */
#include "base/short_name.h"

namespace qinstall {

bool IsArchiveNameCharacter(unsigned char c) {
  if (c >= 0x80) return true;  // code page 437 letters and signs
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsFatNameCharacter(unsigned char c) {
  return c >= 0x20 && std::string_view("\"*+,/:;<=>?[\\]| ").find(static_cast<char>(c)) ==
                          std::string_view::npos;
}

std::optional<ShortNameForm> SplitShortName(std::string_view name) {
  // Splitting at the first dot leaves a second one in the extension: "a.b.c" gives "b.c", short
  // enough but refused for its dot.
  const std::size_t dot = name.find('.');
  ShortNameForm form;
  form.stem = name.substr(0, dot);
  form.dot = dot != std::string_view::npos;
  if (form.dot) form.extension = name.substr(dot + 1);
  if (form.stem.empty() || form.stem.size() > 8 || form.extension.size() > 3 ||
      form.extension.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  return form;
}

// An empty text passes, so an absent extension does too.
bool AllAdmitted(std::string_view text, bool (*admits)(unsigned char)) {
  for (const char c : text) {
    if (!admits(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace qinstall
