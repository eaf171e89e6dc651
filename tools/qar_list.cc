// qar list and qar test: archives read through, nothing written.
#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dos_time.h"
#include "tools/qar_common.h"
#include "tools/qar_digest.h"
#include "tools/qar_read.h"

namespace qinstall::qar {

namespace {

constexpr std::string_view kListHelp =
    "Usage: qar list [-v] [--names|--sha256|--json|-q] [--salvage] ARCHIVE...\n"
    "Lists the members of each ARCHIVE ('-' reads standard input); every block\n"
    "is decoded. 'qar l' is the same. Standard output gets a header line, a\n"
    "line per member (name, the bytes it expands to, the bytes of its blocks,\n"
    "their ratio, date and time, attributes as RHSA letters, and a note when\n"
    "something is wrong), a rule and a totals line; several archives each under\n"
    "a line naming it, then a grand total and a summary. Only problems go to\n"
    "standard error. Status 0 only when every archive is sound.\n"
    "\n"
    "  -v, --verbose   also each member's blocks and their methods (stored;\n"
    "                  implode with binary or ASCII literals and 1K, 2K or 4K\n"
    "                  dictionary)\n"
    "  --names         only the member names, one a line (ARCHIVE:NAME when\n"
    "                  several archives are listed)\n"
    "  --sha256        'DIGEST  NAME' lines of the sound members, which\n"
    "                  'sha256sum -c' checks where the members were extracted\n"
    "  --json          one JSON document describing every archive and member,\n"
    "                  with attributes and SHA-256 digests\n"
    "  --salvage       go on past damage to the next member that can be found\n"
    "  -q, --quiet     print only problems\n"
    "  -j, --jobs=N    decode on N threads (default: one per core)\n"
    "  --help          this text\n";

constexpr std::string_view kTestHelp =
    "Usage: qar test [-q|-v] [--salvage] ARCHIVE...\n"
    "Decodes every block of each ARCHIVE ('-' reads standard input) without\n"
    "writing anything and says for each member whether it is sound or where and\n"
    "how it is damaged. 'qar t' is the same. Several archives end with a summary\n"
    "line. Status 0 only when every archive is sound.\n"
    "\n"
    "  -q, --quiet     print only problems\n"
    "  -v, --verbose   also print each block: offset, kind, bytes\n"
    "  --salvage       go on past damage to the next member that can be found,\n"
    "                  reporting what 'qar extract --salvage' would recover\n"
    "  -j, --jobs=N    decode on N threads (default: one per core)\n"
    "  --help          this text\n";

// Starts at kLongOnly so that these options, which have no short form, can be told apart from the
// letters. --quiet and --verbose return 'q' and 'v' from both option tables, so the long and short
// spellings take the same path.
enum ReadOption : int {
  kNames = kLongOnly,
  kJson,
  kSalvage,
  kSha256,
};

constexpr option kListOptions[] = {
    {"names", no_argument, nullptr, kNames},
    {"json", no_argument, nullptr, kJson},
    {"sha256", no_argument, nullptr, kSha256},
    {"salvage", no_argument, nullptr, kSalvage},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    kJobsOption,
};

constexpr option kTestOptions[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"salvage", no_argument, nullptr, kSalvage},
    kJobsOption,
};

// The colon after j makes getopt demand a value for it; q and v take none.
constexpr CommandSpec kListSpec{"list", kListHelp, "j:qv", kListOptions};
constexpr CommandSpec kTestSpec{"test", kTestHelp, "qvj:", kTestOptions};

// PrintJson uses the enumerator's number as an index into its table of words, so the order here
// and the order there must change together.
enum class Verdict { kSound, kDamaged, kNotAnArchive, kUnreadable };

// A member as listed: the walk's record, and what a listing adds to it.
struct Listed {
  MemberRecord record;
  std::string sha256;    // of its bytes, when asked for and it is sound
  // Zero when methods were not asked for or the member has no blocks; Methods() shows that as "-".
  unsigned methods = 0;  // the methods of its blocks, as MethodBit
};

// Filled by Inspect and read by the printing functions. A report of an unreadable archive may
// still hold the members found before the read failed.
struct ArchiveReport {
  std::string path;  // as shown
  Verdict verdict = Verdict::kSound;
  // Empty for a sound archive: Inspect gives that verdict only when there is no text here.
  std::string reason;  // why it is not an archive or cannot be read, or the first damage
  std::vector<Listed> members;
  std::uint64_t trailingBytes = 0;
  Finding end;  // what lies behind the last member, when that is damage
  std::vector<SkippedStretch> skipped;
  std::string sha256;  // of the archive file, when asked for and it was read whole
};

// A member whose name is no plain file name is no damage of the archive,
// but extract and the installer refuse to make its file: list and test say
// so beside it, without calling it damaged.
constexpr std::string_view kRefusedName = "extract refuses the name: it is no plain file name";

bool Sound(const MemberRecord& member) { return !member.Damaged(); }
// Why extract would not make the member's file, when its name is refused.
std::string Refusal(const MemberRecord& member) {
  // An empty string means the name is accepted; callers test for that instead of a separate flag.
  return IsPlainMemberName(member.header.name.View()) ? std::string() : std::string(kRefusedName);
}
// What is wrong with the member: its damage, where and how; else a refusal.
std::string Note(const MemberRecord& member) {
  // Damage hides a refusal here, as a table line has room for one note. PrintJson reports the two
  // independently.
  return member.Damaged() ? member.Verdict() : Refusal(member);
}

// The methods a block may be coded with: stored, or implode with binary or
// ASCII literals and a dictionary of 1, 2 or 4 KiB (6 bits); and a
// compressed block whose opening bytes name none.
constexpr unsigned kStoredBit = 1;
// Bits 1 to 6 belong to the six implode variants, so 7 is the first one free.
constexpr unsigned kUnknownBit = 1u << 7;
unsigned MethodBit(const Block& block) {
  if (block.kind == kStoredBlock) return kStoredBit;
  // The size test has to come first, since the others read the first two bytes. The first must be
  // 0 or 1 for the literals, the second 4 to 6 for the dictionary; the shift below depends on
  // these ranges.
  if (block.data.size() < 2 || block.data[0] > 1 || block.data[1] < 4 || block.data[1] > 6) {
    return kUnknownBit;
  }
  // Three dictionary sizes for each kind of literals, starting at bit 1. Opening bytes 1 and 5
  // give 1 + 3 + 1 = bit 5, ASCII literals with 2K; the extremes 0, 4 and 1, 6 give bits 1 and 6.
  return 1u << (1 + block.data[0] * 3 + (block.data[1] - 4));
}

// Turns the set gathered with MethodBit into text, in a fixed order and not that of the blocks:
// 33, bits 0 and 5, becomes "stored,implode-asc-2K".
std::string Methods(unsigned bits) {
  static constexpr std::string_view kDictionaries[] = {"1K", "2K", "4K"};
  std::string text;
  const auto add = [&text](std::string_view method) {
    text += text.empty() ? "" : ",";
    text += method;
  };
  if (bits & kStoredBit) add("stored");
  for (unsigned literals = 0; literals < 2; ++literals) {
    for (unsigned dictionary = 0; dictionary < 3; ++dictionary) {
      // The same bit formula as in MethodBit, with the dictionary already counted from 0; the two
      // must stay in step.
      if (bits & (1u << (1 + literals * 3 + dictionary))) {
        add(std::string(literals == 0 ? "implode-bin-" : "implode-asc-") +
            std::string(kDictionaries[dictionary]));
      }
    }
  }
  if (bits & kUnknownBit) add("unknown");
  return text.empty() ? "-" : text;
}

// What reading an archive takes note of, beyond the walk's verdict.
struct Reading {
  bool salvage = false;
  // 0 stands for no number given; WorkerCount turns it into the count used.
  unsigned jobs = 0;
  bool progress = false;
  bool methods = false;  // each member's methods
  bool digests = false;  // each sound member's SHA-256, and the archive's
  // Who hears of each block and each finished member.
  std::function<void(const Block&, std::uint64_t offset)> block;
  std::function<void(const MemberRecord&)> member;
};

// Reads the archive through.
ArchiveReport Inspect(const std::string& operand, const Reading& reading, Drives& drives) {
  // One pass serves both commands: the walk yields members, each member's blocks are drained, and
  // the callbacks and sums are fed on the way. The verdict is settled only after the last member,
  // as damage can also lie behind it.
  ArchiveReport report;
  report.path = operand == "-" ? "(standard input)" : operand;
  // Open is handed report.reason to fill, so when it returns null the report can go back with only
  // the verdict added.
  const std::unique_ptr<ArchiveInput> input =
      ArchiveInput::Open(operand, reading.salvage, report.reason, drives);
  if (!input) {
    report.verdict = Verdict::kUnreadable;
    return report;
  }
  // Asked for before the walk reads anything, because the archive's digest has to cover the file
  // from its first byte.
  if (reading.digests) input->Digest();
  std::optional<Sha256> digest;
  if (reading.digests) digest.emplace();
  ProgressMeter meter(input->Size(), reading.progress);
  std::unique_ptr<ArchiveWalk> walk = WalkOver(*input, reading.salvage, WorkerCount(reading.jobs));
  // The inner loop runs until the member has no more blocks; only then is its record taken and the
  // next member sought.
  while (walk->NextMember()) {
    Listed listed;
    Block block;
    while (walk->NextBlock(block)) {
      if (reading.block) reading.block(block, walk->BlockOffset());
      if (reading.methods) listed.methods |= MethodBit(block);
      // Takes block.bytes, not the coded block.data that MethodBit looks at: the digest has to
      // match the file that extract writes.
      if (digest) digest->Update(block.bytes);
      meter.Update(walk->Position());
    }
    // Read after the last block, when the member's counts and any damage in its blocks are known.
    listed.record = walk->Member();
    if (digest) {
      // One hasher serves all members. A damaged member gets no digest, but its bytes are already
      // in the hasher and must be dropped, or they would spoil the next member's digest. The sound
      // branch relies on Hex() leaving the hasher ready for new input.
      if (Sound(listed.record)) {
        listed.sha256 = digest->Hex();
      } else {
        digest->Reset();
      }
    }
    // Comes after the block callbacks of this member, and must stay ahead of the push_back, which
    // moves the record away.
    if (reading.member) reading.member(listed.record);
    report.members.push_back(std::move(listed));
  }
  meter.Clear();
  // Everything still wanted from the walk is copied out here, since the walk is destroyed before
  // the verdict is chosen.
  report.trailingBytes = walk->TrailingBytes();
  report.end = walk->EndFinding();
  report.skipped = walk->Skipped();
  const bool readFailed = walk->ReadFailed();
  // Fetched ahead of Stop() and the digest, whose own system calls could replace the reason for
  // the failed read.
  const std::string readFailure = readFailed ? SystemReason() : std::string();
  const bool anyMember = walk->AnyMember();
  const bool startsLikeAnArchive = walk->StartsLikeAnArchive();
  const bool damaged = walk->Damaged();
  report.reason = Shown(walk->FirstDamage());
  // Nothing reads ahead any more: the rest of the file is the digest's.
  walk->Stop();
  walk.reset();
  // After a failed read the file was not seen whole, so sha256 stays empty and PrintJson writes
  // null.
  if (reading.digests && !readFailed) report.sha256 = input->FinishDigest();
  // The order decides. A failed read outranks whatever was found, and its text replaces the first
  // damage; a file without members is foreign only if its start does not look like an archive
  // either, otherwise it counts as a damaged one.
  if (readFailed) {
    report.verdict = Verdict::kUnreadable;
    report.reason = "cannot read: " + readFailure;
  } else if (!anyMember && !startsLikeAnArchive) {
    report.verdict = Verdict::kNotAnArchive;
    report.reason = "not a package archive";
  } else {
    // Either sign is enough for damage: a text from FirstDamage() or the walk's own flag.
    report.verdict = report.reason.empty() && !damaged ? Verdict::kSound : Verdict::kDamaged;
  }
  return report;
}

// Whole percent, rounded down: 1 byte for 3 gives 33%. Blocks larger than what they expand to give
// more than 100%. The product stays within 64 bits up to about 1.8e17 packed bytes.
std::string Ratio(std::uint64_t packed, std::uint64_t expanded) {
  if (expanded == 0) return "-";
  return std::to_string(packed * 100 / expanded) + "%";
}

// Text that is too long is returned whole, which pushes the later columns right but loses no
// digits. The comparison also keeps the unsigned subtraction from wrapping.
std::string Right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string TrimRight(std::string text) {
  // For text that is empty or all blanks the search returns npos, and npos + 1 wraps to 0, so
  // everything is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// The table: name, expanded, packed, ratio, date, time, attributes; with
// -v, blocks and methods. 70 columns for 8.3 names, 96 or so with -v.
struct Columns {
  // PrintTable fills the heading by position, so the order of the fields matters.
  std::string name, expanded, packed, ratio, date, time, attributes, blocks, methods;
};

std::string Row(const Columns& c, bool verbose) {
  // The widths and gaps up to the attributes add up to 70, which is kTableWidth; a change to one
  // needs the other. A longer name is followed by columns that are out of line.
  std::string row = PadRight(c.name, 12) + "  " + Right(c.expanded, 10) + "  " +
                    Right(c.packed, 10) + "  " + Right(c.ratio, 5) + "  " + PadRight(c.date, 10) +
                    " " + PadRight(c.time, 8) + "  " + PadRight(c.attributes, 4);
  if (verbose) row += "  " + Right(c.blocks, 6) + "  " + c.methods;
  // The totals row leaves date, time and attributes empty, which would otherwise end the line in
  // blanks.
  return TrimRight(row);
}

constexpr std::size_t kTableWidth = 70;

// The sums a totals line shows.
struct Totals {
  std::uint64_t members = 0, expanded = 0, packed = 0, blocks = 0;
  // Used on two levels: PrintTable adds each member as a Totals with a count of 1, and List adds
  // each archive's sums to the grand total.
  void Add(const Totals& other) {
    members += other.members;
    expanded += other.expanded;
    packed += other.packed;
    blocks += other.blocks;
  }
};

// The ratio comes from the sums, not from an average of ratios: 50 of 100 bytes and 90 of 900 make
// 14%.
std::string TotalsRow(const Totals& totals, bool verbose) {
  Columns c;
  c.name = Plural(totals.members, "member", "members");
  c.expanded = std::to_string(totals.expanded);
  c.packed = std::to_string(totals.packed);
  c.ratio = Ratio(totals.packed, totals.expanded);
  c.blocks = std::to_string(totals.blocks);
  return Row(c, verbose);
}

// The notes on an archive that are no member's: skipped stretches and what
// lies behind the last member on standard error, padding on standard
// output (unless `quiet`).
void NoteArchive(const ArchiveReport& report, bool quiet) {
  for (const SkippedStretch& stretch : report.skipped) {
    Complain(report.path, "bytes " + std::to_string(stretch.from) + " to " +
                              std::to_string(stretch.to) + " skipped: no member found there");
  }
  // Damage behind the last member takes the place of the padding line, so the same bytes are not
  // called both damaged and ignored.
  if (report.end) {
    Complain(report.path, DamagedAt(report.end.offset, DescribeFault(report.end.fault)));
  } else if (report.trailingBytes != 0 && !quiet) {
    PrintLine(std::cout, "(" + Plural(report.trailingBytes, "byte", "bytes") +
                             " of padding after the last member, ignored)");
  }
}

// What is said on standard error of an archive that is not sound.
void ComplainOf(const ArchiveReport& report) {
  if (report.verdict == Verdict::kDamaged) Complain(report.path, "the archive is damaged");
  // Here the reason is the whole message, set by Open or at the end of Inspect.
  if (report.verdict == Verdict::kNotAnArchive || report.verdict == Verdict::kUnreadable) {
    Complain(report.path, report.reason);
  }
}

std::string Summary(const std::vector<ArchiveReport>& reports) {
  ArchiveCounts counts;
  for (const ArchiveReport& report : reports) {
    switch (report.verdict) {
      case Verdict::kSound: ++counts.sound; break;
      case Verdict::kDamaged: ++counts.damaged; break;
      case Verdict::kNotAnArchive: ++counts.notArchives; break;
      case Verdict::kUnreadable: ++counts.unreadable; break;
    }
  }
  return counts.Summary();
}

// A file that is no archive gives the same status as a damaged one; only a failure to open or read
// has its own.
int StatusOf(const ArchiveReport& report) {
  switch (report.verdict) {
    case Verdict::kSound: return kSuccess;
    case Verdict::kDamaged:
    case Verdict::kNotAnArchive: return kDamaged;
    case Verdict::kUnreadable: return kUnreadable;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new verdict is not handled.
  return kDamaged;
}

// Begins with the caller's status, so an operand that matched nothing still counts when every
// report is sound.
int Status(const std::vector<ArchiveReport>& reports, int status) {
  for (const ArchiveReport& report : reports) status = Worse(status, StatusOf(report));
  return status;
}

// The table of one archive; its sums.
Totals PrintTable(const ArchiveReport& report, bool verbose) {
  Columns heading{"Name", "Expanded", "Packed", "Ratio",  "Date",
                  "Time", "Attr",     "Blocks", "Methods"};
  PrintLine(std::cout, Row(heading, verbose));
  Totals totals;
  for (const Listed& listed : report.members) {
    const MemberRecord& member = listed.record;
    const std::string stamp = DosStampText(member.header.date, member.header.time);
    Columns c;
    c.name = Shown(member.header.name.View());
    c.expanded = std::to_string(member.expanded);
    c.packed = std::to_string(member.packed);
    c.ratio = Ratio(member.packed, member.expanded);
    // The text is taken as a date of 10 characters, one separator, then the time. It must have at
    // least 11 characters, as substr(11) throws on less.
    c.date = stamp.substr(0, 10);
    c.time = stamp.substr(11);
    c.attributes = AttributeLetters(member.header.attribute);
    c.blocks = std::to_string(member.stored + member.compressed);
    c.methods = Methods(listed.methods);
    std::string line = Row(c, verbose);
    if (const std::string note = Note(member); !note.empty()) {
      // Row trims its end, so the line is filled up again to column 70 and the notes stand below
      // each other. With -v the methods column has no fixed width, and the note simply follows
      // after two blanks.
      line = PadRight(line, verbose ? line.size() : kTableWidth) + "  " + note;
    }
    PrintLine(std::cout, line);
    totals.Add({1, member.expanded, member.packed, member.stored + member.compressed});
  }
  PrintLine(std::cout, std::string(kTableWidth, '-'));
  PrintLine(std::cout, TotalsRow(totals, verbose));
  return totals;
}

// The null is a bare JSON word, and hex digits need no escaping, so JsonString is not used.
std::string JsonDigest(const std::string& digest) {
  return digest.empty() ? "null" : "\"" + digest + "\"";
}

void PrintJson(const std::vector<ArchiveReport>& reports) {
  // Indexed by the number of the Verdict, hence in the order of that enumeration.
  static constexpr std::string_view kVerdicts[] = {"sound", "damaged", "not an archive",
                                                   "unreadable"};
  // The document is built in one string and written at once, after all archives were read. Commas
  // go before every element but the first, as JSON allows none after the last.
  std::string out = "[";
  for (std::size_t a = 0; a < reports.size(); ++a) {
    const ArchiveReport& report = reports[a];
    out += a == 0 ? "\n" : ",\n";
    out += "  {\"path\": " + JsonString(report.path) +
           ", \"sha256\": " + JsonDigest(report.sha256) + ", \"status\": \"" +
           std::string(kVerdicts[static_cast<int>(report.verdict)]) + "\",";
    // The key is left out for a sound archive, where the reason is empty.
    if (!report.reason.empty()) out += " \"reason\": " + JsonString(report.reason) + ",";
    out += " \"members\": [";
    for (std::size_t m = 0; m < report.members.size(); ++m) {
      const MemberRecord& member = report.members[m].record;
      out += m == 0 ? "\n" : ",\n";
      out += "    {\"name\": " + JsonString(Shown(member.header.name.View())) + ", \"stamp\": \"" +
             DosStampText(member.header.date, member.header.time, 'T') +
             "\", \"attribute\": " + std::to_string(member.header.attribute) +
             ", \"attributes\": \"" + AttributeLetters(member.header.attribute) +
             "\", \"size\": " + std::to_string(member.header.size) +
             ", \"expanded\": " + std::to_string(member.expanded) +
             ", \"stored_blocks\": " + std::to_string(member.stored) +
             ", \"compressed_blocks\": " + std::to_string(member.compressed) +
             ", \"packed\": " + std::to_string(member.packed) +
             ", \"sha256\": " + JsonDigest(report.members[m].sha256) + ", \"status\": ";
      if (Sound(member)) {
        out += "\"sound\"";
      } else {
        out += "\"damaged\", \"offset\": " + std::to_string(member.finding.offset) +
               ", \"reason\": " + JsonString(member.what);
      }
      // Independent of the status: a sound member can carry this key, and a damaged one can have
      // it beside its offset and reason.
      if (const std::string refusal = Refusal(member); !refusal.empty()) {
        out += ", \"refused\": " + JsonString(refusal);
      }
      out += "}";
    }
    // Without members the bracket closes on the same line, giving "members": []; the list of
    // archives below is closed in the same way.
    out += report.members.empty() ? "]}" : "\n  ]}";
  }
  out += reports.empty() ? "]\n" : "\n]\n";
  std::cout << out << std::flush;
}

// The "DIGEST  NAME" lines that sha256sum -c reads, for the members whose
// files extract makes whole; a member it would not make gets a note.
void PrintDigests(const ArchiveReport& report) {
  for (const Listed& listed : report.members) {
    const MemberRecord& member = listed.record;
    const std::string name = Shown(member.header.name.View());
    // The refusal is tested before soundness, so a refused name gets no digest line even when its
    // bytes are sound. The note goes to standard error, which keeps the list fit for sha256sum. A
    // damaged member with an accepted name is passed over here.
    if (!Refusal(member).empty()) {
      Complain(report.path, name + ": " + std::string(kRefusedName) + "; no digest line");
    } else if (Sound(member)) {
      PrintLine(std::cout, listed.sha256 + "  " + name);
    }
  }
}

// What `test` says of a damaged member: empty when it is sound.
std::string TestProblems(const MemberRecord& member) {
  if (!member.Damaged()) return {};
  std::string problems = member.Verdict();
  // Added only for a member marked partial; expanded is then the number of bytes that were
  // decoded.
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
  // A value means the command ends here with that status; otherwise line holds the options and
  // operands.
  if (const std::optional<int> status = ParseSubcommandLine(kListSpec, arguments, line)) {
    return *status;
  }
  bool names = false, json = false, sha256 = false, salvage = false, quiet = false;
  bool verbose = false;
  unsigned jobs = 0;
  for (const ParsedOption& given : line.options) {
    quiet |= given.code == 'q';
    verbose |= given.code == 'v';
    if (given.code == 'j' && !ParseJobs("list", given.value, jobs)) return kUsage;
    names |= given.code == kNames;
    json |= given.code == kJson;
    sha256 |= given.code == kSha256;
    salvage |= given.code == kSalvage;
  }
  // Each flag counts as 0 or 1, so a sum above 1 means at least two were given. Repeating the same
  // one is allowed.
  if (int{names} + int{json} + int{sha256} > 1) {
    return UsageError("list", "--names, --sha256 and --json exclude each other");
  }
  if (line.operands.empty()) return UsageError("list", "an archive is needed");

  Drives drives;
  bool unmatched = false;
  const std::vector<std::string> operands = ExpandArchiveOperands(line.operands, drives, unmatched);
  // Counted after expansion, so a single operand that stands for three archives also gets headings
  // and a summary.
  const bool several = operands.size() > 1;
  const bool table = !names && !json && !sha256 && !quiet;
  Reading reading;
  reading.salvage = salvage;
  reading.jobs = jobs;
  // Methods are shown only in the verbose table, so they are gathered for nothing else; digests
  // likewise only for the two formats that print them.
  reading.methods = verbose && table;
  reading.digests = json || sha256;
  std::vector<ArchiveReport> reports;
  Totals grand;
  for (const std::string& operand : operands) {
    ArchiveReport report = Inspect(operand, reading, drives);
    // An archive whose reading broke off gets no table, names or digests, although its report may
    // hold members.
    const bool readable =
        report.verdict != Verdict::kUnreadable && report.verdict != Verdict::kNotAnArchive;
    if (table && readable) {
      // Reports grow at the end of each round, so they are empty only for the first archive, which
      // gets no blank line before it.
      if (several) PrintLine(std::cout, (reports.empty() ? "" : "\n") + report.path + ":");
      grand.Add(PrintTable(report, verbose));
    } else if (names && readable && !quiet) {
      for (const Listed& listed : report.members) {
        PrintLine(std::cout, (several ? report.path + ":" : std::string()) +
                                 Shown(listed.record.header.name.View()));
      }
    } else if (sha256 && readable && !quiet) {
      PrintDigests(report);
    }
    // Outside the table the padding line is held back, because it would land among the names or
    // digests on standard output.
    if (!json) NoteArchive(report, !table);
    // Puts the archive's listing out before the complaint on standard error, so the two appear in
    // order on a terminal.
    std::cout.flush();
    ComplainOf(report);
    reports.push_back(std::move(report));
  }
  if (json) PrintJson(reports);
  const int status = Status(reports, unmatched ? kUnreadable : kSuccess);
  // Beside a table the summary belongs to the listing. For the other formats it goes to standard
  // error, and only on failure, so that scripts can read standard output unmixed.
  if (several && table) {
    PrintLine(std::cout, "\n" + std::string(kTableWidth, '='));
    PrintLine(std::cout, TotalsRow(grand, verbose));
    PrintLine(std::cout, Summary(reports));
  } else if (several && status != kSuccess) {
    PrintLine(std::cerr, Summary(reports));
  }
  std::cout.flush();
  return status;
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

  Drives drives;
  bool unmatched = false;
  const std::vector<std::string> operands = ExpandArchiveOperands(line.operands, drives, unmatched);
  std::vector<ArchiveReport> reports;
  const bool several = operands.size() > 1;
  for (const std::string& operand : operands) {
    // Filled by the block callback and emptied by the member callback, since a member's blocks are
    // heard of before the verdict on it.
    std::vector<std::string> blocks;  // the current member's, with -v
    // Kept back until Inspect returns: whether a quiet run prints the archive's heading depends on
    // a verdict that is not known before.
    std::vector<std::string> lines;   // what is said of the archive
    std::size_t failed = 0;
    Reading reading;
    reading.salvage = salvage;
    reading.jobs = jobs;
    reading.progress = !quiet;
    // Captures by reference, which works because Inspect calls it within this round of the loop,
    // while the locals still live.
    reading.member = [&](const MemberRecord& member) {
      const std::string problems = TestProblems(member);
      const std::string name = PadRight(Shown(member.header.name.View()), 13);
      if (!problems.empty()) {
        ++failed;
        lines.push_back(name + "  FAILED: " + problems);
      } else if (const std::string refusal = Refusal(member); !refusal.empty()) {
        // A refused name is said even with -q but does not count as failed, so it leaves the
        // status alone.
        lines.push_back(name + "  ok; " + refusal);
      } else if (!quiet) {
        lines.push_back(name + "  ok");
      }
      // Places the blocks below their member's line. Without the clear the next member would
      // repeat them; without -v the list is empty.
      lines.insert(lines.end(), blocks.begin(), blocks.end());
      blocks.clear();
    };
    if (verbose) {
      reading.block = [&blocks](const Block& block, std::uint64_t offset) {
        std::string text = "  block at offset " + std::to_string(offset) + ": ";
        if (block.kind == kStoredBlock) {
          // A stored block has one size to show; a compressed one shows both, as in "compressed,
          // 300 -> 1024 bytes".
          text += "stored, " + std::to_string(block.length) + " bytes";
        } else {
          text += "compressed, " + std::to_string(block.length) + " -> " +
                  std::to_string(block.expanded) + " bytes";
        }
        blocks.push_back(text);
      };
    }
    ArchiveReport report = Inspect(operand, reading, drives);

    const bool sound = report.verdict == Verdict::kSound && failed == 0;
    if (several && (!quiet || !sound)) {
      PrintLine(std::cout, (reports.empty() ? "" : "\n") + report.path + ":");
    }
    for (const std::string& text : lines) PrintLine(std::cout, text);
    NoteArchive(report, quiet);
    std::cout.flush();
    const std::size_t count = report.members.size();
    // The most telling message wins. A failed read is named even when members failed too; then
    // comes the count, such as "2 of 7 members failed"; the plain damage message is left for
    // archives whose members all passed but which are damaged elsewhere.
    if (report.verdict == Verdict::kNotAnArchive || report.verdict == Verdict::kUnreadable) {
      Complain(report.path, report.reason);
    } else if (failed != 0) {
      Complain(report.path,
               std::to_string(failed) + " of " + Plural(count, "member", "members") + " failed");
    } else if (!sound) {
      Complain(report.path, "the archive is damaged");
    } else if (!quiet) {
      PrintLine(std::cout, report.path + ": " + Plural(count, "member", "members") + ", all sound");
    }
    // Makes the summary and exit status agree with the FAILED lines. Only a sound verdict is
    // changed, so an unreadable archive keeps its own status; it must happen before the report is
    // stored.
    if (failed != 0 && report.verdict == Verdict::kSound) report.verdict = Verdict::kDamaged;
    reports.push_back(std::move(report));
  }
  const int status = Status(reports, unmatched ? kUnreadable : kSuccess);
  if (several) {
    // With -q the summary appears only on failure, and then on standard error.
    if (!quiet) {
      PrintLine(std::cout, Summary(reports));
    } else if (status != kSuccess) {
      PrintLine(std::cerr, Summary(reports));
    }
  }
  std::cout.flush();
  return status;
}

}  // namespace qinstall::qar
