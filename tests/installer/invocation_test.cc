// The command line as getopt_long reads it: both spellings of a value, "--",
// the extract-only mode's rule, and refusals.
#include "installer/invocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qinstall {
namespace {

using Mode = Invocation::Mode;

// Each row is parsed afresh, with the program name left out of its words. Extraction needs exactly
// one archive: "-E X.QAR" gives kExtract, while "-E" alone or with two names gives kInstall.
TEST(CommandLineTest, ModesAndValues) {
  const struct {
    std::vector<std::string> words;
    Mode mode;
    // Kept in the case it was typed, so "-e x.qar" gives "x.qar". It stays empty when -E falls
    // back to an install, as with A.QAR and B.QAR.
    std::string archive;
    std::string target;  // --target's value, "" when unset
  } cases[] = {
      {{}, Mode::kInstall, "", ""},
      {{"-E", "X.QAR"}, Mode::kExtract, "X.QAR", ""},
      {{"-e", "x.qar"}, Mode::kExtract, "x.qar", ""},
      {{"-EX.QAR"}, Mode::kExtract, "X.QAR", ""},
      {{"--", "-E", "X.QAR"}, Mode::kInstall, "", ""},  // words after "--" are no options
      // Any other words start the installer run, which ignores them.
      {{"-E"}, Mode::kInstall, "", ""},
      {{"-E", "A.QAR", "B.QAR"}, Mode::kInstall, "", ""},
      {{"/E", "X.QAR"}, Mode::kInstall, "", ""},
      {{"--target=C:\\COMM"}, Mode::kInstall, "", "C:\\COMM"},
      {{"--target", "C:\\COMM"}, Mode::kInstall, "", "C:\\COMM"},
      {{"--target", "-E"}, Mode::kInstall, "", "-E"},
      {{"-h"}, Mode::kHelp, "", ""},
      {{"--version"}, Mode::kVersion, "", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& word : c.words) shown += word + " ";
    SCOPED_TRACE(shown);
    const ParsedInvocation parsed = ParseInvocation(c.words);
    // A refused row ends the whole test here, because the line's fields are compared only after a
    // good parse.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.line.mode, c.mode);
    EXPECT_EQ(parsed.line.archive, c.archive);
    // An unset target and an empty one look the same after value_or, so this check cannot tell
    // them apart.
    EXPECT_EQ(parsed.line.answers.target.value_or(""), c.target);
  }
}

// An unknown option is refused even beside --help, and its message drops an attached value:
// "--bogus=1" is reported as "--bogus".
TEST(CommandLineTest, RefusalsNameTheOption) {
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "qinstall: unknown option --bogus"},
      {{"-x"}, "qinstall: unknown option -x"},
      {{"A:", "--bogus=1"}, "qinstall: unknown option --bogus"},  // after a bare word too
      {{"--help", "--bogus"}, "qinstall: unknown option --bogus"},
      {{"--target"}, "qinstall: option --target needs a value"},
      {{"--dry-run=yes"}, "qinstall: option --dry-run takes no value"},
      {{"-E", "X.QAR", "--velonix=no"}, "qinstall: -E takes no other option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    // Only the message is compared, and a mismatch lets the remaining rows run.
    EXPECT_EQ(ParseInvocation(c.words).error, c.error);
  }
}

TEST(CommandLineTest, NamedAnswersAndTheirOptions) {
  // Both spellings of a value are mixed on purpose: "--velonix" takes the next word,
  // "--config-sys=copy" carries its own.
  const ParsedInvocation parsed = ParseInvocation(
      {"--source=A:\\", "--target", "C:\\COMM", "--create-target=yes", "--velonix", "no",
       "--config-sys=copy", "--answers", "a.txt", "--record=r.txt", "--dry-run"});
  ASSERT_EQ(parsed.error, "");
  const Invocation& line = parsed.line;
  EXPECT_EQ(line.answers.source, "A:\\");
  EXPECT_EQ(line.answers.target, "C:\\COMM");
  // Answers stay as the text given, "yes" here, and are not turned into a bool.
  EXPECT_EQ(line.answers.createTarget, "yes");
  EXPECT_EQ(line.answers.velonix, "no");
  EXPECT_EQ(line.answers.configSys, "copy");
  EXPECT_EQ(line.answersFile, "a.txt");
  EXPECT_EQ(line.recordFile, "r.txt");
  EXPECT_TRUE(line.dryRun);
  EXPECT_TRUE(line.Named());
  // A dry run without answers has nothing to plan.
  EXPECT_NE(ParseInvocation({"--dry-run"}).error, "");
}

}  // namespace
}  // namespace qinstall
