// qar list and qar test: archives read through, nothing written.
#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dos_time.h"
#include "tools/qar_common.h"
#include "tools/qar_read.h"

namespace qinstall::qar {

namespace {

constexpr std::string_view kListHelp =
    "Usage: qar list [--names|--json|-q] [--salvage] ARCHIVE...\n"
    "Lists the members of each ARCHIVE ('-' reads standard input). Every block\n"
    "is decoded. Standard output gets one line per member and nothing else:\n"
    "name, date and time, the size in its header, the bytes its blocks expand\n"
    "to, the bytes of its block data (packed), its stored and compressed block\n"
    "counts, the packed bytes as a percentage of the expanded ones, and for a\n"
    "damaged member a last column saying where and how. Headings, totals and\n"
    "notes go to standard error. Status 0 only when every archive is sound.\n"
    "\n"
    "  --names         only the member names, one a line\n"
    "  --json          one JSON document describing every archive and member\n"
    "  --salvage       go on past damage to the next member that can be found\n"
    "  -q, --quiet     print only problems\n"
    "  -j, --jobs=N    decode on N threads (default: one per core)\n"
    "  --help          this text\n";

constexpr std::string_view kTestHelp =
    "Usage: qar test [-q|-v] [--salvage] ARCHIVE...\n"
    "Decodes every block of each ARCHIVE ('-' reads standard input) without\n"
    "writing anything and says for each member whether it is sound or where and\n"
    "how it is damaged. Several archives end with a summary line. Status 0 only\n"
    "when every archive is sound.\n"
    "\n"
    "  -q, --quiet     print only problems\n"
    "  -v, --verbose   also print each block: offset, kind, bytes\n"
    "  --salvage       go on past damage to the next member that can be found,\n"
    "                  reporting what 'qar extract --salvage' would recover\n"
    "  -j, --jobs=N    decode on N threads (default: one per core)\n"
    "  --help          this text\n";

enum ReadOption : int {
  kNames = kLongOnly,
  kJson,
  kSalvage,
};

constexpr option kListOptions[] = {
    {"names", no_argument, nullptr, kNames},
    {"json", no_argument, nullptr, kJson},
    {"salvage", no_argument, nullptr, kSalvage},
    {"quiet", no_argument, nullptr, 'q'},
    kJobsOption,
};

constexpr option kTestOptions[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"salvage", no_argument, nullptr, kSalvage},
    kJobsOption,
};

constexpr CommandSpec kListSpec{"list", kListHelp, "j:q", kListOptions};
constexpr CommandSpec kTestSpec{"test", kTestHelp, "qvj:", kTestOptions};

enum class Verdict { kSound, kDamaged, kNotAnArchive };

struct ArchiveReport {
  std::string path;  // as shown
  Verdict verdict = Verdict::kSound;
  std::string reason;  // why it is not an archive, or the first damage
  std::vector<MemberRecord> members;
  std::uint64_t trailingBytes = 0;
  Finding end;  // what lies behind the last member, when that is damage
  std::vector<SkippedStretch> skipped;
  bool readFailed = false;
};

// A member whose name is no plain file name is no damage of the archive,
// but extract and the installer refuse to make its file: list and test say
// so beside it, without calling it damaged.
constexpr std::string_view kRefusedName = "extract refuses the name: it is no plain file name";

bool Sound(const MemberRecord& member) { return !member.Damaged(); }
// Why extract would not make the member's file, when its name is refused.
std::string Refusal(const MemberRecord& member) {
  return IsPlainMemberName(member.header.name.View()) ? std::string() : std::string(kRefusedName);
}
// What is wrong with the member: its damage, where and how; else a refusal.
std::string Note(const MemberRecord& member) {
  return member.Damaged() ? member.Verdict() : Refusal(member);
}

// Who hears of each block and each finished member while an archive is read.
struct Observers {
  std::function<void(const Block&, std::uint64_t offset)> block;
  std::function<void(const MemberRecord&)> member;
};

// Reads the archive through.
ArchiveReport Inspect(const std::string& operand, bool salvage, unsigned jobs, bool progress,
                      const Observers& observers = {}) {
  ArchiveReport report;
  report.path = operand == "-" ? "(standard input)" : operand;
  const std::unique_ptr<ArchiveInput> input = ArchiveInput::Open(operand, salvage, report.reason);
  if (!input) {
    report.verdict = Verdict::kNotAnArchive;
    return report;
  }
  ProgressMeter meter(input->Size(), progress);
  const std::unique_ptr<ArchiveWalk> walk = WalkOver(*input, salvage, WorkerCount(jobs));
  while (walk->NextMember()) {
    Block block;
    while (walk->NextBlock(block)) {
      if (observers.block) observers.block(block, walk->BlockOffset());
      meter.Update(walk->Position());
    }
    report.members.push_back(walk->Member());
    if (observers.member) observers.member(walk->Member());
  }
  meter.Clear();
  report.trailingBytes = walk->TrailingBytes();
  report.end = walk->EndFinding();
  report.skipped = walk->Skipped();
  report.readFailed = walk->ReadFailed();
  if (report.readFailed) Complain(report.path, "cannot read: " + SystemReason());
  if (!walk->AnyMember() && !walk->StartsLikeAnArchive()) {
    report.verdict = Verdict::kNotAnArchive;
    report.reason = "not a package archive";
    return report;
  }
  report.reason = Shown(walk->FirstDamage());
  report.verdict = report.reason.empty() && !report.readFailed && !walk->Damaged()
                       ? Verdict::kSound
                       : Verdict::kDamaged;
  return report;
}

std::string Plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string Ratio(std::uint64_t packed, std::uint64_t expanded) {
  if (expanded == 0) return "-";
  return std::to_string(packed * 100 / expanded) + "%";
}

std::string Right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The table's columns: name, date and time, size, expanded, packed, stored
// blocks, compressed blocks, ratio.
std::string Row(std::string_view name, std::string_view stamp,
                const std::array<std::string, 6>& numbers) {
  static constexpr std::size_t kWidths[] = {10, 10, 10, 6, 10, 6};
  std::string row = PadRight(name, 13) + "  " + PadRight(stamp, 19);
  for (std::size_t i = 0; i < numbers.size(); ++i) row += "  " + Right(numbers[i], kWidths[i]);
  return row;
}

std::string Row(std::string_view name, std::string_view stamp, std::uint64_t size,
                std::uint64_t expanded, std::uint64_t packed, std::uint64_t stored,
                std::uint64_t compressed) {
  return Row(name, stamp,
             {std::to_string(size), std::to_string(expanded), std::to_string(packed),
              std::to_string(stored), std::to_string(compressed), Ratio(packed, expanded)});
}

// The notes on an archive that are no member's: skipped stretches, trailing
// bytes, the verdict. On standard error.
void NoteArchive(const ArchiveReport& report) {
  for (const SkippedStretch& stretch : report.skipped) {
    Complain(report.path, "bytes " + std::to_string(stretch.from) + " to " +
                              std::to_string(stretch.to) + " skipped: no member found there");
  }
  if (report.end) {
    Complain(report.path, DamagedAt(report.end.offset, DescribeFault(report.end.fault)));
  } else if (report.trailingBytes != 0) {
    std::cerr << "(" << Plural(report.trailingBytes, "byte", "bytes")
              << " of padding after the last member, ignored)\n";
  }
}

std::string Summary(const std::vector<ArchiveReport>& reports) {
  std::size_t sound = 0, damaged = 0, other = 0;
  for (const ArchiveReport& report : reports) {
    if (report.verdict == Verdict::kSound) ++sound;
    if (report.verdict == Verdict::kDamaged) ++damaged;
    if (report.verdict == Verdict::kNotAnArchive) ++other;
  }
  return Plural(reports.size(), "archive", "archives") + ": " + std::to_string(sound) + " sound, " +
         std::to_string(damaged) + " damaged, " + Plural(other, "not an archive", "not archives");
}

int Status(const std::vector<ArchiveReport>& reports) {
  for (const ArchiveReport& report : reports) {
    if (report.verdict != Verdict::kSound) return kFailure;
  }
  return kSuccess;
}

void PrintTable(const ArchiveReport& report) {
  std::cerr << Row("Name", "Date and time",
                   {"Size", "Expanded", "Packed", "Stored", "Compressed", "Ratio"})
            << '\n';
  std::uint64_t size = 0, expanded = 0, packed = 0, stored = 0, compressed = 0;
  for (const MemberRecord& member : report.members) {
    std::string line =
        Row(Shown(member.header.name.View()), DosStampText(member.header.date, member.header.time),
            member.header.size, member.expanded, member.packed, member.stored, member.compressed);
    if (const std::string note = Note(member); !note.empty()) line += "  " + note;
    PrintLine(std::cout, line);
    size += member.header.size;
    expanded += member.expanded;
    packed += member.packed;
    stored += member.stored;
    compressed += member.compressed;
  }
  std::cout.flush();
  std::cerr << Row(Plural(report.members.size(), "member", "members"), "", size, expanded, packed,
                   stored, compressed)
            << '\n';
}

void PrintJson(const std::vector<ArchiveReport>& reports) {
  static constexpr std::string_view kVerdicts[] = {"sound", "damaged", "not an archive"};
  std::string out = "[";
  for (std::size_t a = 0; a < reports.size(); ++a) {
    const ArchiveReport& report = reports[a];
    out += a == 0 ? "\n" : ",\n";
    out += "  {\"path\": " + JsonString(report.path) + ", \"status\": \"" +
           std::string(kVerdicts[static_cast<int>(report.verdict)]) + "\",";
    if (!report.reason.empty()) out += " \"reason\": " + JsonString(report.reason) + ",";
    out += " \"members\": [";
    for (std::size_t m = 0; m < report.members.size(); ++m) {
      const MemberRecord& member = report.members[m];
      out += m == 0 ? "\n" : ",\n";
      out += "    {\"name\": " + JsonString(Shown(member.header.name.View())) + ", \"stamp\": \"" +
             DosStampText(member.header.date, member.header.time, 'T') +
             "\", \"size\": " + std::to_string(member.header.size) +
             ", \"expanded\": " + std::to_string(member.expanded) +
             ", \"stored_blocks\": " + std::to_string(member.stored) +
             ", \"compressed_blocks\": " + std::to_string(member.compressed) +
             ", \"packed\": " + std::to_string(member.packed) + ", \"status\": ";
      if (Sound(member)) {
        out += "\"sound\"";
      } else {
        out += "\"damaged\", \"offset\": " + std::to_string(member.finding.offset) +
               ", \"reason\": " + JsonString(member.what);
      }
      if (const std::string refusal = Refusal(member); !refusal.empty()) {
        out += ", \"refused\": " + JsonString(refusal);
      }
      out += "}";
    }
    out += report.members.empty() ? "]}" : "\n  ]}";
  }
  out += reports.empty() ? "]\n" : "\n]\n";
  std::cout << out << std::flush;
}

// What `test` says of a damaged member: empty when it is sound.
std::string TestProblems(const MemberRecord& member) {
  if (!member.Damaged()) return {};
  std::string problems = member.Verdict();
  if (member.partial) {
    problems += "; partial: " + std::to_string(member.expanded) + " bytes recovered";
  }
  return problems;
}

}  // namespace

std::string_view ListHelp() { return kListHelp; }
std::string_view TestHelp() { return kTestHelp; }

int List(Arguments arguments) {
  SubcommandLine line;
  if (const std::optional<int> status = ParseSubcommandLine(kListSpec, arguments, line)) {
    return *status;
  }
  bool names = false, json = false, salvage = false, quiet = false;
  unsigned jobs = 0;
  for (const ParsedOption& given : line.options) {
    quiet |= given.code == 'q';
    if (given.code == 'j' && !ParseJobs("list", given.value, jobs)) return kUsage;
    names |= given.code == kNames;
    json |= given.code == kJson;
    salvage |= given.code == kSalvage;
  }
  if (names && json) return UsageError("list", "--names and --json exclude each other");
  if (line.operands.empty()) return UsageError("list", "an archive is needed");

  std::vector<ArchiveReport> reports;
  const bool several = line.operands.size() > 1;
  for (const std::string& operand : line.operands) {
    ArchiveReport report = Inspect(operand, salvage, jobs, false);
    if (!json && !quiet) {
      if (several) PrintLine(std::cerr, (reports.empty() ? "" : "\n") + report.path + ":");
      if (report.verdict != Verdict::kNotAnArchive) {
        if (names) {
          for (const MemberRecord& member : report.members) {
            PrintLine(std::cout, Shown(member.header.name.View()));
          }
          std::cout.flush();
        } else {
          PrintTable(report);
        }
      }
    }
    NoteArchive(report);
    if (report.verdict == Verdict::kDamaged) Complain(report.path, "the archive is damaged");
    if (report.verdict == Verdict::kNotAnArchive) Complain(report.path, report.reason);
    reports.push_back(std::move(report));
  }
  if (json) PrintJson(reports);
  if (several && (!quiet || Status(reports) != kSuccess)) std::cerr << Summary(reports) << '\n';
  return Status(reports);
}

int Test(Arguments arguments) {
  SubcommandLine line;
  if (const std::optional<int> status = ParseSubcommandLine(kTestSpec, arguments, line)) {
    return *status;
  }
  bool quiet = false, verbose = false, salvage = false;
  unsigned jobs = 0;
  for (const ParsedOption& given : line.options) {
    if (given.code == 'j' && !ParseJobs("test", given.value, jobs)) return kUsage;
    quiet |= given.code == 'q';
    verbose |= given.code == 'v';
    salvage |= given.code == kSalvage;
  }
  if (quiet && verbose) return UsageError("test", "-q and -v exclude each other");
  if (line.operands.empty()) return UsageError("test", "an archive is needed");

  std::vector<ArchiveReport> reports;
  const bool several = line.operands.size() > 1;
  for (const std::string& operand : line.operands) {
    std::vector<std::string> blocks;  // the current member's, with -v
    std::vector<std::string> lines;   // what is said of the archive
    std::size_t failed = 0;
    Observers observers;
    observers.member = [&](const MemberRecord& member) {
      const std::string problems = TestProblems(member);
      const std::string name = PadRight(Shown(member.header.name.View()), 13);
      if (!problems.empty()) {
        ++failed;
        lines.push_back(name + "  FAILED: " + problems);
      } else if (const std::string refusal = Refusal(member); !refusal.empty()) {
        lines.push_back(name + "  ok; " + refusal);
      } else if (!quiet) {
        lines.push_back(name + "  ok");
      }
      lines.insert(lines.end(), blocks.begin(), blocks.end());
      blocks.clear();
    };
    if (verbose) {
      observers.block = [&blocks](const Block& block, std::uint64_t offset) {
        std::string text = "  block at offset " + std::to_string(offset) + ": ";
        if (block.kind == kStoredBlock) {
          text += "stored, " + std::to_string(block.length) + " bytes";
        } else {
          text += "compressed, " + std::to_string(block.length) + " -> " +
                  std::to_string(block.expanded) + " bytes";
        }
        blocks.push_back(text);
      };
    }
    ArchiveReport report = Inspect(operand, salvage, jobs, !quiet, observers);

    const bool sound = report.verdict == Verdict::kSound && failed == 0;
    if (several && (!quiet || !sound))
      PrintLine(std::cout, (reports.empty() ? "" : "\n") + report.path + ":");
    for (const std::string& text : lines) PrintLine(std::cout, text);
    std::cout.flush();
    NoteArchive(report);
    const std::size_t count = report.members.size();
    if (report.verdict == Verdict::kNotAnArchive) {
      Complain(report.path, report.reason);
    } else if (failed != 0) {
      Complain(report.path,
               std::to_string(failed) + " of " + Plural(count, "member", "members") + " failed");
    } else if (!sound) {
      Complain(report.path, "the archive is damaged");
    } else if (!quiet) {
      PrintLine(std::cout, report.path + ": " + Plural(count, "member", "members") + ", all sound");
    }
    if (failed != 0) report.verdict = Verdict::kDamaged;
    reports.push_back(std::move(report));
  }
  if (several) {
    const bool allSound = Status(reports) == kSuccess;
    if (!quiet)
      std::cout << Summary(reports) << '\n';
    else if (!allSound)
      std::cerr << Summary(reports) << '\n';
  }
  std::cout.flush();
  return Status(reports);
}

}  // namespace qinstall::qar
