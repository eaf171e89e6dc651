/*
 * Pins the bounded string type, which silently cuts what does not fit, and the helpers around it
 * for joining paths, changing case, picking list items and matching wildcards. The string tests
 * check the contents at and just past capacity, where a caller gets a shortened text and no error.
 * The helper tests are mostly tables of edge cases.
 */
#include "base/fixed_string.h"

#include <gtest/gtest.h>

#include <string>

namespace qinstall {
namespace {

TEST(FixedString, CutsAtCapacityOnCopyAppendAndConcatenation) {
  FixedString<5> s("abcdefg");
  EXPECT_EQ(s.View(), "abcde");
  EXPECT_TRUE(s.Full());

  FixedString<5> t("abc");
  // Two places are left after "abc", so "de" goes in and "fg" is dropped; the next append finds no
  // room at all.
  t.Append("defg");
  EXPECT_EQ(t.View(), "abcde");
  t.Append('x');
  EXPECT_EQ(t.View(), "abcde");

  EXPECT_EQ((Concat<4>("ab", "cdef")).View(), "abcd");
}

TEST(FixedString, TakesAnEmptyViewWithoutData) {
  // A default string_view has a null data pointer and length zero.
  FixedString<4> s{std::string_view()};
  EXPECT_TRUE(s.Empty());
  s.Append(std::string_view());
  EXPECT_TRUE(s.Empty());
}

TEST(FixedString, HasNoTerminatorWhenFull) {
  FixedString<3> full("xyz");
  EXPECT_EQ(full.Storage()[2], 'z');
  FixedString<3> shorter("xy");
  EXPECT_EQ(shorter.Storage()[2], '\0');
  shorter.Assign("");
  EXPECT_TRUE(shorter.Empty());
  EXPECT_EQ(shorter.Back(), '\0');
}

TEST(FixedString, SixtyFiveCharacterPathGetsNoSeparator) {
  // Three characters and 62 more make 65, which fills the path, so the appended backslash is
  // dropped.
  const std::string path = "C:\\" + std::string(62, 'D');
  TypedPath p(path);
  p.Append('\\');
  EXPECT_EQ(p.View(), path);
}

TEST(JoinPath, AddsSeparatorUnlessDirectoryEndsInBackslashOrColon) {
  EXPECT_EQ((JoinPath<256>("C:\\COMM", "VELONIX.EXE")).View(), "C:\\COMM\\VELONIX.EXE");
  EXPECT_EQ((JoinPath<256>("C:\\", "VELONIX.EXE")).View(), "C:\\VELONIX.EXE");
  EXPECT_EQ((JoinPath<256>("C:", "VELONIX.EXE")).View(), "C:VELONIX.EXE");
  // "C:\COMM" is seven characters; the separator takes the eighth place and nothing of the name
  // fits.
  EXPECT_EQ((JoinPath<8>("C:\\COMM", "X.EXE")).View(), "C:\\COMM\\");
}

TEST(UpperCased, ChangesOnlyAsciiLetters) {
  // Bytes from 0x80 up stay as they are, even where code page 437 has a letter there.
  EXPECT_EQ(UpperCased("d:\\Comm\\Term;\x84z"), "D:\\COMM\\TERM;\x84Z");
  FixedString<8> s("ab\x81");
  s.UpperCase();
  EXPECT_EQ(s.View(), "AB\x81");
}

TEST(ListItem, RunsOfBlanksSeparateLikeOne) {
  const struct {
    const char* list;
    std::size_t index;
    const char* item;
  } cases[] = {
      {"DRIVERS.QAR VELONIX.QAR", 0, "DRIVERS.QAR"},
      {"DRIVERS.QAR VELONIX.QAR", 1, "VELONIX.QAR"},
      {"DRIVERS.QAR VELONIX.QAR", 2, ""},
      {"   A    B   ", 0, "A"},
      {"   A    B   ", 1, "B"},
      {"   A    B   ", 2, ""},
      {"", 0, ""},
      {"     ", 0, ""},
  };
  // An index past the last item gives an empty text, the same answer as an empty list.
  for (const auto& c : cases) {
    EXPECT_EQ(ListItem(c.list, c.index), c.item) << '"' << c.list << "\" #" << c.index;
  }
}

TEST(WildcardMatch, QuestionMarkIsOneCharacterStarIsAnyRun) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"?:\\*", "C:\\INST", true},
      {"?:\\*", "C:\\", true},
      {"?:\\*", "C:", false},
      {"?:\\*", "C:INST", false},
      {"?:\\*", "CC:\\INST", false},
      {"?:\\*", "", false},
      {"?:*", "C:", true},
      {"?:*", "C", false},
      {"*.QAR", "VELONIX.QAR", true},
      {"*.QAR", "VELONIX.QAX", false},
      {"*", "", true},
      {"A*B*C", "AxxBxxBxxC", true},
      {"A*B*C", "AxxBxxCxxD", false},
      {"V?LONIX.QAR", "VELONIX.QAR", true},
      {"V?LONIX.QAR", "VLONIX.QAR", false},
  };
  // A pattern must cover the whole text: "A*B*C" fails on "AxxBxxCxxD" because "xxD" is left over.
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace qinstall
