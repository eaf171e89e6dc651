// Names are shown, never obeyed: a file name, a drive's path or an answer
// holding an escape sequence, another control character or bytes that are no
// UTF-8 reaches the person's terminal only as visible signs, in every line
// either program prints.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/cp437.h"
#include "tests/hardening/sandbox.h"
#include "tests/support/archive_builder.h"

namespace qinstall {
namespace {

using test::ChildEnd;
using test::Sandbox;

// What no line of either program may hold: a control character other than
// the line's end, DEL, a C1 control, or a byte that is no UTF-8. (The line
// holding one form feed that ends each screen snapshot is the program's own.)
std::string Obeyed(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t at = position;
    const bool lineStart = at == 0 || text[at - 1] == '\n';
    if (text[at] == '\n' || (lineStart && text.substr(at, 2) == "\f\n")) {
      position += text[at] == '\n' ? 1 : 2;
      continue;
    }
    const std::optional<char32_t> code = DecodeUtf8(text, position);
    if (!code) return "a byte that is no UTF-8 at " + std::to_string(at);
    if (*code < 0x20 || *code == 0x7F || (*code >= 0x80 && *code < 0xA0)) {
      return "control character " + std::to_string(*code) + " at " + std::to_string(at);
    }
  }
  return {};
}

// A name holding ESC and a screen-clearing sequence, a C1 CSI, and a byte
// that starts no UTF-8.
const std::string kHostile =
    "a\x1B[2J\xC2\x9B"
    "31m\xFFz";

TEST(ShownNames, ShownTextShowsEveryControlCharacterAndKeepsTheRest) {
  EXPECT_EQ(ShownText("C:\\COMM\\VELONIX.EXE"), "C:\\COMM\\VELONIX.EXE");
  EXPECT_EQ(ShownText("M\xC3\xBCller\n"), "M\xC3\xBCller\n");  // UTF-8 and a line's end as they are
  EXPECT_EQ(ShownText(std::string("a\x1B"
                                  "b\0c\x7F",
                                  6)),
            "a\xE2\x86\x90"    // ESC as the text screen shows it
            "b\xE2\x90\x80"    // NUL
            "c\xE2\x8C\x82");  // DEL
  EXPECT_EQ(ShownText("\xC2\x9B\xFF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Obeyed(ShownText(kHostile)), "");
}

TEST(ShownNames, NoLineOfQarObeysAName) {
  Sandbox sandbox;
  const std::string archive = kHostile + ".qar";
  test::ArchiveBuilder().StoredMember("A.TXT", "a").WriteTo(sandbox.Host(archive));
  test::WriteHostFile(sandbox.Host("bad.qar"), "not an archive at all, but text");
  test::WriteHostFile(sandbox.Host(kHostile + " long name.txt"), "text");
  const std::string qar = test::BuiltProgram("qar");
  const std::vector<std::vector<std::string>> runs = {
      {qar, "list", archive, "bad.qar"},
      {qar, "list", "--json", archive, "bad.qar"},
      {qar, "list", "--names", archive, "missing" + kHostile},
      {qar, "test", archive, "bad.qar"},
      {qar, "extract", archive, "-C", "bad.qar/" + kHostile},
      {qar, "extract", archive, "missing" + kHostile + ".qar", "--"},
      {qar, "extract", archive, kHostile + "*"},
      {qar, "pack", "--short-names", "NEW.QAR", kHostile + " long name.txt"},
      {qar, "pack", "NEW.QAR", "missing" + kHostile},
      {qar, "list", "--bad-option" + kHostile},
      {qar, "add", archive, kHostile + " long name.txt"},
      {qar, "delete", archive, kHostile + "*"},
      {qar, "list", "--sha256", archive, "missing" + kHostile},
  };
  for (const auto& arguments : runs) {
    SCOPED_TRACE(arguments[1] + " " + arguments[2]);
    test::ChildRun run;
    run.arguments = arguments;
    run.directory = sandbox.Host();
    const ChildEnd end = test::RunChild(run);
    EXPECT_NE(end.output + end.errors, "") << "the name is said somewhere";
    EXPECT_EQ(Obeyed(end.output), "") << end.output;
    EXPECT_EQ(Obeyed(end.errors), "") << end.errors;
  }
}

TEST(ShownNames, NoLineOfQinstallObeysAName) {
  Sandbox sandbox;
  test::WriteHostFile(sandbox.Host(kHostile + ".qar"), "");
  const std::string qinstall = test::BuiltProgram("qinstall");
  const std::string answers = "source = A:\\\ntarget = C:\\COMM" + kHostile + "\n";
  test::WriteHostFile(sandbox.Host("answers.txt"), answers);
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
  };
  const std::vector<Case> cases = {
      {"-E", {qinstall, "-E", "missing" + kHostile + ".qar"}, {}},
      {"--answers", {qinstall, "--answers", "missing" + kHostile}, {}},
      {"an answer", {qinstall, "--answers", "answers.txt", "--dry-run"}, {}},
      {"--record",
       {qinstall, "--source=A:\\", "--target=C:\\X", "--velonix=no", "--record",
        sandbox.Host("missing" + kHostile + "/r.txt")},
       {}},
      {"a drive",
       {qinstall, "--source=A:\\", "--target=C:\\X", "--velonix=no", "--dry-run"},
       {{"QINSTALL_DRIVE_A", sandbox.Host("missing" + kHostile)}}},
      {"QINSTALL_CURRENT", {qinstall, "-E", "X.QAR"}, {{"QINSTALL_CURRENT", "C:\\" + kHostile}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ChildRun run;
    run.arguments = c.arguments;
    run.directory = sandbox.Host();
    run.environment = sandbox.Environment();
    for (const auto& setting : c.environment) run.environment.push_back(setting);
    const ChildEnd end = test::RunChild(run);
    EXPECT_NE(end.status, 0);
    EXPECT_NE(end.errors, "") << "the refusal is said";
    EXPECT_EQ(Obeyed(end.output), "") << end.output;
    EXPECT_EQ(Obeyed(end.errors), "") << end.errors;
  }
}

// A member's file on a mapped drive is named with the drive's backslashes,
// one on the host with the host's slashes: never "C:\COMM/F.TXT".
TEST(ShownNames, MessagesNameAFileInTheStyleOfItsDrive) {
  Sandbox sandbox;
  test::MakeHostDirectory(sandbox.Host("C/COMM"));
  test::WriteHostFile(sandbox.Host("C/COMM/F.TXT"), "old");
  test::ArchiveBuilder().StoredMember("F.TXT", "new").WriteTo(sandbox.Host("F.QAR"));
  for (const auto& [directory, named] :
       std::vector<std::pair<std::string, std::string>>{{"C:\\COMM", "C:\\COMM\\F.TXT"},
                                                        {"C:\\COMM\\", "C:\\COMM\\F.TXT"},
                                                        {"C/COMM", "C/COMM/F.TXT"},
                                                        {"C/COMM/", "C/COMM/F.TXT"}}) {
    SCOPED_TRACE(directory);
    test::ChildRun run;
    run.arguments = {test::BuiltProgram("qar"), "extract", "-q", "F.QAR", "-C", directory};
    run.directory = sandbox.Host();
    run.environment = sandbox.Environment();
    const ChildEnd end = test::RunChild(run);
    EXPECT_EQ(end.errors, "qar: " + named + ": exists; not replaced without --overwrite\n");
  }
}

}  // namespace
}  // namespace qinstall
