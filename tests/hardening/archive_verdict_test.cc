// One archive, one verdict: each shape of damage read by every command that
// reads archives (qar list, list --json, test, extract, extract --salvage,
// qinstall -E, the install run and its dry run), every one naming the same
// member, offset and finding; and padding of every usual length passing
// everywhere. The real programs run on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hardening/sandbox.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fault_injection.h"

namespace qinstall {
namespace {

using test::ArchiveBuilder;
using test::ChildEnd;
using test::HostExists;
using test::ReadHostFile;
using test::Sandbox;
using test::WriteHostFile;

ChildEnd Qar(const Sandbox& sandbox, std::vector<std::string> words) {
  test::ChildRun run;
  run.arguments = {test::BuiltProgram("qar")};
  run.arguments.insert(run.arguments.end(), words.begin(), words.end());
  run.directory = sandbox.Host();
  return test::RunChild(run);
}

std::string Describe(const std::string& reader, const ChildEnd& end) {
  return reader + ": " + test::Describe(end);
}

// The first line of `text` that holds `needle`, without its end.
std::string LineWith(const std::string& text, const std::string& needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  const std::size_t start = text.rfind('\n', at);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, text.find('\n', at) - from);
}

std::string VectorText(const std::string& name) {
  const std::vector<std::uint8_t> bytes = test::ReadVector(name);
  return std::string(bytes.begin(), bytes.end());
}

// A distribution on A: (its drivers are not taken: the runs answer no to
// Velonix) and the target C:\COMM, where TAVIMO.QAR will lie.
void Distribution(const Sandbox& sandbox) {
  WriteHostFile(sandbox.Host("A/DRIVERS.QAR"),
                ArchiveBuilder().StoredMember("COMDRV.SYS", "driver").Bytes());
  test::MakeHostDirectory(sandbox.Host("C/COMM"));
}

// A sound first member, 51 bytes, before the damaged one.
ArchiveBuilder FineFirst() {
  ArchiveBuilder builder;
  builder.Member("FINE.TXT", test::PackedDate(1994, 6, 15), test::PackedTime(10, 20, 30), 2)
      .Stored("ok")
      .End();
  return builder;
}

ArchiveBuilder& Broken(ArchiveBuilder& builder, std::uint32_t size) {
  return builder.Member("BROKEN.TXT", test::PackedDate(1994, 6, 15), test::PackedTime(10, 20, 30),
                        size);
}

struct DamageShape {
  const char* label;
  std::string bytes;
  std::string member;  // the member named, or empty for what follows the last member
  std::uint32_t offset;
  std::string finding;
  std::string Verdict() const {
    return "damaged at offset " + std::to_string(offset) + ": " + finding;
  }
};

std::vector<DamageShape> DamageShapes() {
  std::vector<DamageShape> shapes;
  auto add = [&shapes](const char* label, ArchiveBuilder builder, const char* member,
                       std::uint32_t offset, std::string finding) {
    shapes.push_back({label, builder.Bytes(), member, offset, std::move(finding)});
  };
  ArchiveBuilder b;
  b = FineFirst();
  add("size short", Broken(b, 9).Stored("four").End(), "BROKEN.TXT", 51,
      "expands to 4 bytes, the header says 9");
  b = FineFirst();
  add("size long", Broken(b, 3).Stored("four").End(), "BROKEN.TXT", 51,
      "expands to 4 bytes, the header says 3");
  b = FineFirst();
  add("header cut past its reserved bytes",
      b.Raw(ArchiveBuilder().Member("BROKEN.TXT").Bytes().substr(0, 30)), "", 51,
      "the archive ends inside a member header");
  b = FineFirst();
  add("cut block", Broken(b, 10).Block(10, 0, "abc"), "BROKEN.TXT", 94,
      "the archive ends inside a block");
  b = FineFirst();
  add("no end block, short of its size", Broken(b, 100).Stored("part"), "BROKEN.TXT", 101,
      "the last member lacks its end block and falls short of its size");
  b = FineFirst();
  add("bad stream", Broken(b, 0).Compressed(test::ReadVector("cut-half.imp")).End(), "BROKEN.TXT",
      94, "a compressed block does not decode");
  b = FineFirst();
  add("over-long block", Broken(b, 0).Block(65002, 0, std::string(65002, 'x')).End(), "BROKEN.TXT",
      94, "a block is longer than 65001 bytes; reading stopped there");
  b = FineFirst();
  add("42 bytes of text at the end", b.Raw(std::string(42, 't')), "", 51,
      "the archive ends inside a member header");
  return shapes;
}

// Every reader, on the archive TAVIMO.QAR in the sandbox's C:\COMM, which
// holds a good BROKEN.TXT.
TEST(ArchiveVerdict, EveryReaderNamesTheSameMemberOffsetAndFinding) {
  for (const DamageShape& shape : DamageShapes()) {
    SCOPED_TRACE(shape.label);
    Sandbox sandbox;
    Distribution(sandbox);
    const std::string archive = sandbox.Host("C/COMM/TAVIMO.QAR");
    const auto prepare = [&] {
      WriteHostFile(archive, shape.bytes);
      WriteHostFile(sandbox.Host("C/COMM/BROKEN.TXT"), "good");
    };
    prepare();
    const std::string named = shape.member.empty() ? "" : shape.member + ": ";
    const std::string reason =
        "qinstall: Archive TAVIMO.QAR is damaged: " + named + shape.Verdict();

    const ChildEnd list = Qar(sandbox, {"list", "C/COMM/TAVIMO.QAR"});
    EXPECT_EQ(list.status, 1) << Describe("list", list);
    if (shape.member.empty()) {
      EXPECT_NE(list.errors.find("TAVIMO.QAR: " + shape.Verdict()), std::string::npos)
          << Describe("list", list);
    } else {
      EXPECT_TRUE(LineWith(list.output, shape.member).ends_with("  " + shape.Verdict()))
          << Describe("list", list);
    }

    // The archive's verdict, and the member's own: the damaged one named
    // with its offset and finding, the sound one sound.
    const ChildEnd json = Qar(sandbox, {"list", "--json", "C/COMM/TAVIMO.QAR"});
    EXPECT_EQ(json.status, 1) << Describe("list --json", json);
    EXPECT_NE(json.output.find("\"status\": \"damaged\", \"reason\": \"" + named + shape.Verdict() +
                               "\", \"members\": ["),
              std::string::npos)
        << Describe("list --json", json);
    const auto holds = [](const std::string& line, const std::string& part) {
      return line.find(part) != std::string::npos;
    };
    EXPECT_TRUE(holds(LineWith(json.output, "\"name\": \"FINE.TXT\""), "\"status\": \"sound\"}"))
        << Describe("list --json", json);
    if (shape.member.empty()) {
      EXPECT_EQ(LineWith(json.output, "\"offset\": "), "") << Describe("list --json", json);
    } else {
      EXPECT_TRUE(holds(LineWith(json.output, "\"name\": \"" + shape.member + "\""),
                        "\"status\": \"damaged\", \"offset\": " + std::to_string(shape.offset) +
                            ", \"reason\": \"" + shape.finding + "\"}"))
          << Describe("list --json", json);
    }

    const ChildEnd tested = Qar(sandbox, {"test", "C/COMM/TAVIMO.QAR"});
    EXPECT_EQ(tested.status, 1) << Describe("test", tested);
    if (shape.member.empty()) {
      EXPECT_NE(tested.errors.find(shape.Verdict()), std::string::npos) << Describe("test", tested);
    } else {
      EXPECT_NE(tested.output.find(shape.member + "     FAILED: " + shape.Verdict()),
                std::string::npos)
          << Describe("test", tested);
    }

    for (const bool salvage : {false, true}) {
      const std::string reader = salvage ? "extract --salvage" : "extract";
      std::vector<std::string> words = {"extract", "-C", "C/COMM", "C/COMM/TAVIMO.QAR"};
      if (salvage) words.push_back("--salvage");
      // What the other extract made would be refused, and that would tell.
      std::filesystem::remove(sandbox.Host("C/COMM/FINE.TXT"));
      const ChildEnd extracted = Qar(sandbox, words);
      // Salvage would write the damaged member over the good BROKEN.TXT: a
      // file refused outweighs the damage.
      EXPECT_EQ(extracted.status, salvage && !shape.member.empty() ? 4 : 1)
          << Describe(reader, extracted);
      // The damaged member is never written, salvaged or not (without
      // --overwrite); what follows the last member is no member's.
      EXPECT_EQ(LineWith(extracted.errors, shape.Verdict()),
                "qar: C/COMM/TAVIMO.QAR: " + named + shape.Verdict() +
                    (shape.member.empty() ? "" : "; not written"))
          << Describe(reader, extracted);
      // Without --overwrite, not even salvage replaces a file.
      EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/BROKEN.TXT")), "good") << reader;
    }

    const ChildEnd extractOnly =
        sandbox.Qinstall({"-E", "TAVIMO.QAR"}, std::string(1, test::kEsc), sandbox.Host("C/COMM"));
    EXPECT_EQ(extractOnly.status, 5) << Describe("-E", extractOnly);
    EXPECT_EQ(extractOnly.errors, reason + "\n") << Describe("-E", extractOnly);
    EXPECT_EQ(ReadHostFile(archive), shape.bytes) << "-E keeps the archive";
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/BROKEN.TXT")), "good") << "-E";

    const std::vector<std::string> answers = {"--source=A:\\", "--target=C:\\COMM", "--velonix=no"};
    std::vector<std::string> dry = answers;
    dry.push_back("--dry-run");
    const ChildEnd plan = sandbox.Qinstall(dry, "", sandbox.Host());
    EXPECT_EQ(plan.status, 5) << Describe("dry run", plan);
    EXPECT_EQ(plan.errors, reason + "\n") << Describe("dry run", plan);

    prepare();
    const ChildEnd run = sandbox.Qinstall(answers, "", sandbox.Host());
    EXPECT_EQ(run.status, 5) << Describe("run", run);
    EXPECT_EQ(run.errors, reason + "\n") << Describe("run", run);
    EXPECT_EQ(ReadHostFile(archive), shape.bytes) << "the run keeps the archive";
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/BROKEN.TXT")), "good") << "the run";
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/FINE.TXT")), "ok");
  }
}

// Padding as XMODEM (0x1A up to a 128-byte record) and disk images (zeros
// to the sector's end) leave it, of any length: the archive is sound for
// every reader, and `-E` and the run erase it.
TEST(ArchiveVerdict, PaddingOfAnyLengthIsSoundEverywhere) {
  std::string mixed;
  for (int i = 0; i < 3000; ++i) mixed += i % 7 ? '\0' : '\x1A';
  const struct {
    const char* label;
    std::string padding;
  } paddings[] = {
      {"43 bytes of 0x1A", std::string(43, '\x1A')},
      {"127 bytes of 0x1A", std::string(127, '\x1A')},
      {"512 zero bytes", std::string(512, '\0')},
      {"3000 bytes mixed", mixed},
  };
  const std::string sound =
      ArchiveBuilder()
          .Member("VELONIX.EXE", test::PackedDate(1994, 6, 15), test::PackedTime(10, 20, 30), 40000)
          .Compressed(test::ReadVector("text-ascii-4096.imp"))
          .End()
          .Bytes();
  for (const auto& padding : paddings) {
    SCOPED_TRACE(padding.label);
    Sandbox sandbox;
    Distribution(sandbox);
    const std::string archive = sandbox.Host("C/COMM/TAVIMO.QAR");
    WriteHostFile(archive, sound + padding.padding);

    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"list", "C/COMM/TAVIMO.QAR"},
             {"list", "--json", "C/COMM/TAVIMO.QAR"},
             {"test", "C/COMM/TAVIMO.QAR"},
             {"test", "--salvage", "C/COMM/TAVIMO.QAR"},
             {"extract", "-C", "C/COMM", "--overwrite", "C/COMM/TAVIMO.QAR"},
             {"extract", "-C", "C/COMM", "--overwrite", "--salvage", "C/COMM/TAVIMO.QAR"}}) {
      const ChildEnd end = Qar(sandbox, words);
      EXPECT_EQ(end.status, 0) << Describe(words[0] + " " + words[1], end);
      EXPECT_EQ(end.output.find("damaged"), std::string::npos) << Describe(words[0], end);
    }
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/VELONIX.EXE")), VectorText("text-ascii-4096.out"));

    const std::vector<std::string> answers = {"--source=A:\\", "--target=C:\\COMM", "--velonix=no"};
    std::vector<std::string> dry = answers;
    dry.push_back("--dry-run");
    const ChildEnd plan = sandbox.Qinstall(dry, "", sandbox.Host());
    EXPECT_EQ(plan.status, 0) << Describe("dry run", plan);
    EXPECT_EQ(plan.errors, "") << Describe("dry run", plan);

    const ChildEnd run = sandbox.Qinstall(answers, "", sandbox.Host());
    EXPECT_EQ(run.status, 0) << Describe("run", run);
    EXPECT_FALSE(HostExists(archive)) << "the run erases the archive";

    WriteHostFile(archive, sound + padding.padding);
    const ChildEnd extractOnly = sandbox.Qinstall({"-E", "TAVIMO.QAR"}, "", sandbox.Host("C/COMM"));
    EXPECT_EQ(extractOnly.status, 0) << Describe("-E", extractOnly);
    EXPECT_EQ(extractOnly.errors, "") << Describe("-E", extractOnly);
    EXPECT_FALSE(HostExists(archive)) << "-E erases the archive";
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/VELONIX.EXE")), VectorText("text-ascii-4096.out"));
  }
}

}  // namespace
}  // namespace qinstall
