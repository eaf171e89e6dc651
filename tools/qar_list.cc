// qar list and qar test: an archive read through, nothing written.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/qar_common.h"

namespace qinstall::qar {

namespace {

constexpr std::string_view kListHelp =
    "Usage: qar list ARCHIVE\n"
    "Lists the members of ARCHIVE, one line each: name, date and time, the size\n"
    "in its header, the bytes its blocks expand to, the bytes of its block data\n"
    "(packed), its stored and compressed block counts, and the packed bytes as a\n"
    "percentage of the expanded ones; then a total line. Every block is decoded.\n"
    "Damage is reported under the member where it is met, and gives status 1.\n";

constexpr std::string_view kTestHelp =
    "Usage: qar test ARCHIVE\n"
    "Decodes every block of ARCHIVE without writing anything and says for each\n"
    "member whether its blocks are complete and whether it expands to the size\n"
    "in its header. Status 0 only when every member is sound.\n";

struct MemberReport {
  MemberHeader header;
  std::uint64_t expanded = 0;  // bytes its file gets
  std::uint64_t packed = 0;    // bytes of its blocks' data
  unsigned stored = 0;
  unsigned compressed = 0;
  bool overCapacity = false;  // a compressed block expands past a block's capacity
  Damage damage;

  // What is wrong with its blocks or its name, in words; empty when nothing.
  std::string Problems() const {
    std::string text = DescribeDamage(damage);
    const auto add = [&text](std::string_view what) {
      if (!text.empty()) text += "; ";
      text += what;
    };
    if (overCapacity) add("a compressed block expands past 65001 bytes; the rest is lost");
    if (!IsPlainMemberName(header.name.View())) add("the name is not a plain file name");
    return text;
  }
};

struct ArchiveReport {
  std::vector<MemberReport> members;
  std::size_t trailingBytes = 0;
};

// Reads the archive at `path` through; nothing when it cannot be read.
std::optional<ArchiveReport> Inspect(const std::string& path) {
  const HostFile file(path);
  if (!file.IsOpen()) return std::nullopt;
  HostSource source(file.Descriptor());
  std::vector<std::uint8_t> input(kBlockCapacity);
  std::vector<std::uint8_t> output(kBlockCapacity);
  ArchiveReader reader(source, input, output);

  ArchiveReport report;
  MemberHeader header;
  while (reader.NextMember(header)) {
    MemberReport member;
    member.header = header;
    Block block;
    while (reader.NextBlock(block)) {
      member.packed += block.length;
      member.expanded += block.bytes.size();
      if (block.kind == kStoredBlock) {
        ++member.stored;
      } else {
        ++member.compressed;
        if (block.expanded > kBlockCapacity) member.overCapacity = true;
      }
    }
    member.damage = reader.MemberDamage();
    report.members.push_back(member);
  }
  if (source.Failed()) {
    Complain(path, "cannot read: " + SystemReason());
    return std::nullopt;
  }
  report.trailingBytes = reader.TrailingBytes();
  return report;
}

constexpr CommandSpec kListSpec{"list", kListHelp, "", {}};
constexpr CommandSpec kTestSpec{"test", kTestHelp, "", {}};

std::optional<std::string> SingleArchive(const CommandSpec& spec, Arguments arguments,
                                         int& status) {
  CommandLine line;
  if (const std::optional<int> ended = ParseCommandLine(spec, arguments, line)) {
    status = *ended;
    return std::nullopt;
  }
  if (line.operands.size() != 1) {
    status = UsageError(spec.name, "one archive is needed");
    return std::nullopt;
  }
  return line.operands[0];
}

std::string Ratio(std::uint64_t packed, std::uint64_t expanded) {
  if (expanded == 0) return "-";
  return std::to_string(packed * 100 / expanded) + "%";
}

void PrintRow(std::string_view name, std::string_view stamp, std::string_view size,
              std::uint64_t expanded, std::uint64_t packed, std::string_view stored,
              std::string_view compressed, std::string_view ratio) {
  std::printf("%-13.*s  %-19.*s  %10.*s  %10llu  %10llu  %6.*s  %10.*s  %6.*s\n",
              static_cast<int>(name.size()), name.data(), static_cast<int>(stamp.size()),
              stamp.data(), static_cast<int>(size.size()), size.data(),
              static_cast<unsigned long long>(expanded), static_cast<unsigned long long>(packed),
              static_cast<int>(stored.size()), stored.data(), static_cast<int>(compressed.size()),
              compressed.data(), static_cast<int>(ratio.size()), ratio.data());
}

void NoteTrailingBytes(std::size_t count) {
  if (count != 0) {
    std::printf("(%zu byte%s after the last member, ignored)\n", count, count == 1 ? "" : "s");
  }
}

}  // namespace

std::string_view ListHelp() { return kListHelp; }
std::string_view TestHelp() { return kTestHelp; }

int List(Arguments arguments) {
  int status = kSuccess;
  const std::optional<std::string> path = SingleArchive(kListSpec, arguments, status);
  if (!path) return status;
  const std::optional<ArchiveReport> report = Inspect(*path);
  if (!report) return kFailure;

  std::printf("%-13s  %-19s  %10s  %10s  %10s  %6s  %10s  %6s\n", "Name", "Date and time",
              "Size", "Expanded", "Packed", "Stored", "Compressed", "Ratio");
  std::uint64_t size = 0, expanded = 0, packed = 0, stored = 0, compressed = 0;
  bool sound = true;
  for (const MemberReport& member : report->members) {
    PrintRow(Shown(member.header.name.View()),
             FormatStamp(member.header.date, member.header.time),
             std::to_string(member.header.size), member.expanded, member.packed,
             std::to_string(member.stored), std::to_string(member.compressed),
             Ratio(member.packed, member.expanded));
    if (const std::string problems = member.Problems(); !problems.empty()) {
      std::printf("  damaged: %s\n", problems.c_str());
      sound = false;
    }
    size += member.header.size;
    expanded += member.expanded;
    packed += member.packed;
    stored += member.stored;
    compressed += member.compressed;
  }
  const std::size_t count = report->members.size();
  PrintRow(std::to_string(count) + (count == 1 ? " member" : " members"), "",
           std::to_string(size), expanded, packed, std::to_string(stored),
           std::to_string(compressed), Ratio(packed, expanded));
  NoteTrailingBytes(report->trailingBytes);
  std::fflush(stdout);
  if (!sound) {
    Complain(*path, "the archive is damaged");
    return kFailure;
  }
  return kSuccess;
}

int Test(Arguments arguments) {
  int status = kSuccess;
  const std::optional<std::string> path = SingleArchive(kTestSpec, arguments, status);
  if (!path) return status;
  const std::optional<ArchiveReport> report = Inspect(*path);
  if (!report) return kFailure;

  std::size_t failed = 0;
  for (const MemberReport& member : report->members) {
    std::string problems = member.Problems();
    if (member.expanded != member.header.size) {
      problems += problems.empty() ? "" : "; ";
      problems += "expands to " + std::to_string(member.expanded) + " bytes, the header says " +
                  std::to_string(member.header.size);
    }
    const std::string name = Shown(member.header.name.View());
    if (problems.empty()) {
      std::printf("%-13s  ok\n", name.c_str());
    } else {
      std::printf("%-13s  FAILED: %s\n", name.c_str(), problems.c_str());
      ++failed;
    }
  }
  NoteTrailingBytes(report->trailingBytes);
  std::fflush(stdout);
  const std::size_t count = report->members.size();
  if (failed != 0) {
    Complain(*path, std::to_string(failed) + " of " + std::to_string(count) +
                        (count == 1 ? " member" : " members") + " failed");
    return kFailure;
  }
  std::printf("%s: %zu %s, all sound\n", path->c_str(), count, count == 1 ? "member" : "members");
  return kSuccess;
}

}  // namespace qinstall::qar
