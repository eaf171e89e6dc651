// qar pack: files into a package archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cp437.h"
#include "base/dos_time.h"
#include "base/fixed_string.h"
#include "base/short_name.h"
#include "files/file_replacement.h"
#include "files/file_system.h"
#include "files/host_attributes.h"
#include "files/host_io.h"
#include "package/block_packer.h"
#include "tools/qar_common.h"
#include "tools/qar_pack.h"

namespace qinstall::qar {

namespace {

// Turns host files into a package archive in two stages: the command line becomes a request whose
// operands are all checked and named, and only then is the output opened and filled. Pack hands
// PackMember one source at a time, and PackMember feeds header, blocks and end block to a
// BlockPacker in that order. Lines that report packed sizes are queued on the packer as callbacks,
// because the sizes are not known when the blocks are handed over. A status passed by reference
// carries the exit code, and an archive file is committed only after the packer has finished
// without error.
constexpr std::string_view kPackHelp =
    "Usage: qar pack [OPTION]... ARCHIVE FILE[=NAME]...\n"
    "Writes ARCHIVE, a package archive of the FILEs, in the order given ('-'\n"
    "as ARCHIVE writes it to standard output; 'A:\\NEW.QAR' into the drive\n"
    "that QINSTALL_DRIVE_A maps, a host directory or a disk image).\n"
    "\n"
    "Each member is named by its file's name upper-cased, which must have an\n"
    "8.3 form (up to 8 characters, optionally a dot and up to 3 more); FILE=NAME\n"
    "gives it another (a file whose own name holds '=' is given this way). A\n"
    "file without a name, or with one that another file has, is refused before\n"
    "anything is written. The archive is a new file that takes its name only\n"
    "when complete, so a failed pack leaves no half archive and the old one\n"
    "stays; a device, a FIFO or a link to anything but a file is not replaced.\n"
    "Each block of up to 65001 bytes is compressed when that makes it smaller\n"
    "and stored otherwise.\n"
    "\n"
    "  --auto          binary or ASCII literal coding per block, whichever is\n"
    "                  smaller (the default)\n"
    "  --binary        binary literal coding for every block\n"
    "  --ascii         ASCII literal coding for every block\n"
    "  --dict SIZE     dictionary size 1024, 2048 or 4096 (the default)\n"
    "  --store         store every block without compression\n"
    "  --best          the smallest output, whatever it costs in time (each block\n"
    "                  also tries every dictionary size unless --dict is given)\n"
    "  --short-names   give a file whose name has no 8.3 form one: its first six\n"
    "                  characters, ~1 (~2, ...), the extension cut to three\n"
    "  -q, --quiet     print only problems\n"
    "  -j, --jobs=N    compress on N threads (default: one per core); the\n"
    "                  archive is the same whatever N is\n"
    "  --help          this text\n";

// Codes for the options without a short letter. ParsePackRequest handles them in one switch with
// 'q' and 'j', so they count up from kLongOnly and must not meet a character code used there.
enum PackOption : int {
  kAuto = kLongOnly,
  kShortNames,
  kBinary,
  kAscii,
  kDictionary,
  kStore,
  kBest,
  kSalvage,
};

constexpr option kSalvageOption{"salvage", no_argument, nullptr, kSalvage};

// The long options are left empty here; Pack copies this spec and sets them from PackOptionTable
// before it parses.
constexpr CommandSpec kPackSpec{"pack", kPackHelp, kPackShortOptions, {}};

}  // namespace

// With `salvage` false the table has no --salvage entry at all, which is how Pack calls it.
std::vector<option> PackOptionTable(bool salvage) {
  std::vector<option> table = {
      {"auto", no_argument, nullptr, kAuto},
      {"binary", no_argument, nullptr, kBinary},
      {"ascii", no_argument, nullptr, kAscii},
      {"dict", required_argument, nullptr, kDictionary},
      {"store", no_argument, nullptr, kStore},
      {"best", no_argument, nullptr, kBest},
      {"short-names", no_argument, nullptr, kShortNames},
      {"quiet", no_argument, nullptr, 'q'},
      kJobsOption,
  };
  if (salvage) table.push_back(kSalvageOption);
  return table;
}

// Fills `request` as it goes, so after a returned status the request may be half set and is not to
// be used. An empty result means that parsing succeeded and the command should go on.
std::optional<int> ParsePackRequest(const CommandSpec& commandSpec, Arguments arguments,
                                    PackRequest& request) {
  SubcommandLine line;
  if (const std::optional<int> status = ParseSubcommandLine(commandSpec, arguments, line)) {
    return status;
  }
  const std::string command(commandSpec.name);
  // Collected first and judged after the loop, so that the order of the options does not matter:
  // --best --dict 1024 and --dict 1024 --best give the same request.
  bool store = false;
  bool best = false;
  bool dictionaryGiven = false;
  // Options apply in the order given, so of several literal codings the last one wins: --binary
  // --ascii packs as ASCII.
  for (const ParsedOption& given : line.options) {
    switch (given.code) {
      case kAuto: request.options.literals = PackOptions::Literals::kAuto; break;
      case kBinary: request.options.literals = PackOptions::Literals::kBinary; break;
      case kAscii: request.options.literals = PackOptions::Literals::kAscii; break;
      case kStore: store = true; break;
      case kBest: best = true; break;
      case kShortNames: request.shortNames = true; break;
      case kSalvage: request.salvage = true; break;
      case 'q': request.quiet = true; break;
      case 'j':
        if (!ParseJobs(command, given.value, request.jobs)) return kUsage;
        break;
      case kDictionary: {
        const std::string& value = given.value;
        unsigned size = 0;
        // The whole value must be a number: "4096k" stops at the 'k' and leaves `end` short of the
        // end, an empty value or one too large for unsigned sets `error`, and 3000 parses but is
        // not one of the three sizes.
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
        if (error != std::errc() || end != value.data() + value.size() ||
            (size != 1024 && size != 2048 && size != 4096)) {
          return UsageError(command,
                            "dictionary size must be 1024, 2048 or 4096, not '" + value + "'");
        }
        request.options.dictionarySize = size;
        // Noted apart from the size, since --dict 4096 names the default and the number alone
        // would not show that it was asked for. With --best it keeps the search to that one size.
        dictionaryGiven = true;
        break;
      }
    }
  }
  if (store && best) return UsageError(command, "--store and --best exclude each other");
  request.options.store = store;
  if (best) {
    request.options.effort = Effort::kBest;
    // The smallest output: each block also gets the dictionary that suits it.
    if (!dictionaryGiven) request.options.dictionarySize = PackOptions::kAnyDictionary;
  }
  // The first operand is the archive and the rest are files, so a single operand leaves nothing to
  // pack.
  if (line.operands.size() < 2) {
    return UsageError(command, "an archive and at least one file are needed");
  }
  request.archive = line.operands[0];
  request.files.assign(line.operands.begin() + 1, line.operands.end());
  return std::nullopt;
}

namespace {

// The 8.3 form of a name (UTF-8), upper-cased, or nothing.
std::optional<std::string> DosName(std::string_view name) {
  // Converted before it is checked, so the 8.3 limits count code page 437 characters and not UTF-8
  // bytes: an e with an acute accent is two bytes in UTF-8 but one here.
  const std::optional<std::string> converted = Utf8ToCp437(name);
  if (!converted) return std::nullopt;
  std::string upper = UpperCased(*converted);
  if (!IsShortName(upper)) return std::nullopt;
  return upper;
}

// The part after the last slash, or the whole path without one: "dir/a.txt" gives "a.txt". The
// result is a view into the argument, which must outlive it.
std::string_view BaseName(std::string_view hostPath) {
  const std::size_t slash = hostPath.rfind('/');
  return slash == std::string_view::npos ? hostPath : hostPath.substr(slash + 1);
}

// A name's characters as an 8.3 name may hold them: code page 437,
// upper-cased, blanks and dots left out, anything else a name cannot hold
// made '_'.
std::string ShortNameCharacters(std::string_view utf8) {
  std::string out;
  for (std::size_t at = 0; at < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    // The lead byte tells how many bytes the character has. Converting one character at a time
    // means that one without a code page 437 form costs a single '_' and not the whole name. A
    // stray continuation byte counts as one, so the loop always moves on, and substr cuts a
    // sequence that the name's end breaks off.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::optional<std::string> converted = Utf8ToCp437(utf8.substr(at, length));
    at += length;
    for (const char c : converted ? UpperCased(*converted) : std::string("_")) {
      if (c == ' ' || c == '.') continue;
      out += IsArchiveNameCharacter(static_cast<unsigned char>(c)) ? c : '_';
    }
  }
  return out;
}

// The first free name of the form STEM~N.EXT for a host name without an 8.3
// form: the first six characters (fewer once N has two digits), the
// extension cut to three.
std::string DeriveShortName(std::string_view hostName,
                            const std::map<std::string, std::string>& taken,
                            const std::set<std::string>& reserved) {
  // A dot in first place does not start an extension: ".profile" is all stem and becomes PROFIL~1.
  const std::size_t dot = hostName.rfind('.');
  const bool hasExtension = dot != std::string_view::npos && dot != 0;
  std::string stem = ShortNameCharacters(hasExtension ? hostName.substr(0, dot) : hostName);
  const std::string extension =
      hasExtension ? ShortNameCharacters(hostName.substr(dot + 1)).substr(0, 3) : "";
  // A name of blanks and dots alone leaves no characters, and the result would otherwise begin
  // with the '~'.
  if (stem.empty()) stem = "_";
  // For "long file name.jpeg" the stem is LONGFILENAME and the extension JPE, so n = 1 gives
  // LONGFI~1.JPE. At n = 10 the tail takes three characters and leaves five for the stem:
  // LONGF~10.JPE.
  for (unsigned n = 1;; ++n) {
    const std::string tail = "~" + std::to_string(n);
    std::string name = stem.substr(0, std::min<std::size_t>(6, 8 - tail.size())) + tail;
    if (!extension.empty()) name += "." + extension;
    if (!taken.contains(name) && !reserved.contains(name)) return name;
  }
}

}  // namespace

// Works in two passes: the first checks the operands and records the names that files have of
// their own, the second derives names for the others. A bad operand does not stop the first pass,
// so one run reports the problems of all of them. `status` must come in as kSuccess, because
// anything else after the first pass counts as a failure.
std::optional<std::vector<Source>> CheckSources(const PackRequest& request,
                                                const std::set<std::string>& reserved,
                                                int& status) {
  const auto fail = [&status](int why) { status = Worse(status, why); };
  std::vector<Source> sources;
  // Runs parallel to `sources`: entry i says whether source i still needs a derived name.
  std::vector<bool> derive;
  std::map<std::string, std::string> taken;  // archive name -> host path
  for (const std::string& operand : request.files) {
    // Split at the last '=', so "a=b=C.TXT" is the file "a=b" under the name C.TXT. An operand
    // that begins with its only '=' is taken as a plain path.
    const std::size_t equals = operand.rfind('=');
    const bool named = equals != std::string::npos && equals != 0;
    const std::string path = named ? operand.substr(0, equals) : operand;
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file passes the check below and is
    // packed as that file.
    if (stat(path.c_str(), &info) != 0) {
      Complain(path, SystemReason());
      fail(kUnreadable);
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      Complain(path, "not a regular file");
      fail(kUnreadable);
      continue;
    }
    // The member header holds the size in 32 bits; 4294967295 bytes is the largest that fits.
    if (static_cast<std::uint64_t>(info.st_size) > 0xFFFFFFFFu) {
      Complain(path, "larger than an archive member can be (4 GiB)");
      fail(kUnreadable);
      continue;
    }
    const std::string_view wanted =
        named ? std::string_view(operand).substr(equals + 1) : BaseName(path);
    const std::optional<std::string> name = DosName(wanted);
    // --short-names helps only a file that goes by its own name. A name given as FILE=NAME is
    // refused when it does not fit, since it was asked for literally.
    if (!name && (named || !request.shortNames)) {
      Complain(named ? operand : path,
               "the name has no 8.3 form (up to 8 characters, a dot, up to 3)" +
                   std::string(named ? "" : "; give one as FILE=NAME or use --short-names"));
      fail(kUsage);
      continue;
    }
    if (name) {
      // emplace leaves an existing entry alone and returns it, which gives the message the path
      // that holds the name. `reserved` is not looked at here: a file may have the name of a
      // reserved member, and only derived names avoid those.
      if (const auto [at, inserted] = taken.emplace(*name, path); !inserted) {
        Complain(path, "its archive name " + Shown(*name) + " is taken by " + at->second);
        fail(kUsage);
        continue;
      }
    }
    // The name stays empty until the second pass when one must be derived.
    sources.push_back({path, name.value_or("")});
    derive.push_back(!name);
  }
  if (status != kSuccess) return std::nullopt;
  // Derived names come last, so that none takes a name a file has of its own.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!derive[i]) continue;
    sources[i].name = DeriveShortName(BaseName(sources[i].path), taken, reserved);
    // Entered at once so that the next derived name avoids it: "long name one.txt" and "long name
    // two.txt" become LONGNA~1.TXT and LONGNA~2.TXT, in the order given.
    taken.emplace(sources[i].name, sources[i].path);
    if (!request.quiet) {
      // With the archive going to standard output, a line printed there would end up inside it.
      PrintLine(request.archive == "-" ? std::cerr : std::cout,
                sources[i].path + " -> " + Shown(sources[i].name));
    }
  }
  return sources;
}

// A file that can no longer be examined counts as nothing here and raises no complaint; the sum
// only sets the meter's scale, and PackMember reports the file when its turn comes.
std::uint64_t TotalSize(const std::vector<Source>& sources) {
  std::uint64_t total = 0;
  for (const Source& source : sources) {
    struct stat info {};
    if (stat(source.path.c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

namespace {

// Where the archive's bytes go: a file that takes its name when complete, or
// standard output.
using ArchiveWriter = std::function<bool(std::span<const std::uint8_t>)>;

}  // namespace

// Sends one member to the packer: header, blocks, end block. `status` is set ahead to the code
// that the next plain `return false` should carry, and becomes kSuccess only at the very end.
// `chunk` is lent by the caller for reuse and its size is the block size; `done` runs on across
// members to drive the meter.
bool PackMember(const Source& source, const PackRequest& request, std::vector<std::uint8_t>& chunk,
                BlockPacker& packer, ProgressMeter& meter, std::uint64_t& done, int& status) {
  const HostFile file(source.path);
  status = kUnreadable;
  if (!file.IsOpen()) return false;
  struct stat info {};
  // Taken from the open descriptor and not from the path, so the header describes the very file
  // that is read, even if the path has come to name another one since CheckSources.
  if (fstat(file.Descriptor(), &info) != 0) {
    Complain(source.path, SystemReason());
    return false;
  }
  // From here a failing packer call returns without touching the status, so it must already say
  // that writing failed; the read errors below set their own.
  status = kUnwritable;
  MemberHeader header;
  header.attribute = AttributeOfMode(info.st_mode);
  PackDosTime(info.st_mtime, header.date, header.time);
  header.size = static_cast<std::uint32_t>(info.st_size);
  header.name = source.name;

  std::vector<std::uint8_t> out;
  AppendMemberHeader(header, out);
  if (!packer.Bytes(out)) return false;
  // The member's packed size is what goes out between its header and its
  // end block; the blocks may still be in the workers' hands here.
  const auto start = std::make_shared<std::uint64_t>();
  packer.Then([&packer, start] { *start = packer.Written(); });
  // Read up to the size the header holds and no further: a file that keeps
  // growing would never end. One that grew or shrank meanwhile is refused at
  // once, since the member would not be the file as it was at any moment.
  HostSource input(file.Descriptor());
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto changed = [&source, &status] {
    Complain(source.path, "changed while it was packed");
    status = kUnreadable;
    return false;
  };
  std::uint64_t total = 0;
  while (total < size) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - total));
    const std::size_t count = ReadFully(input, std::span(chunk).first(wanted));
    // Tested before the count, because a failed read can also come up short and would then be
    // reported as a changed file.
    if (input.Failed()) {
      Complain(source.path, SystemReason());
      status = kUnreadable;
      return false;
    }
    struct stat now {};
    if (count < wanted || fstat(file.Descriptor(), &now) != 0 ||
        static_cast<std::uint64_t>(now.st_size) != size) {
      return changed();
    }
    if (!packer.Block(std::span(chunk).first(count))) return false;
    total += count;
    done += count;
    meter.Update(done);
  }
  // Grown past the size it had: one byte more tells.
  std::uint8_t beyond = 0;
  if (ReadFully(input, std::span(&beyond, 1)) != 0) return changed();
  if (!request.quiet) {
    // Queued after the last block and before the end block, so Written() less `start` covers the
    // blocks alone. The name, the total and the replaced flag are copied since they end with this
    // call; the packer, the meter and the request are held by reference and must live until the
    // callback has run.
    packer.Then([&packer, &meter, &request, start, name = Shown(source.name), total,
                 replaces = source.replaces] {
      meter.Clear();
      // With the archive on standard output, what is said goes to standard error.
      PrintLine(request.archive == "-" ? std::cerr : std::cout,
                name + "  " + std::to_string(total) + " -> " +
                    std::to_string(packer.Written() - *start) + " bytes" +
                    (replaces ? ", replacing the member of that name" : ""));
    });
  }
  out.clear();
  AppendEndBlock(out);
  if (!packer.Bytes(out)) return false;
  status = kSuccess;
  return true;
}

std::string_view PackHelp() { return kPackHelp; }

// The order matters: usage errors and bad sources end the command before an archive is opened, so
// they leave the target untouched.
int Pack(Arguments arguments) {
  PackRequest request;
  const std::vector<option> options = PackOptionTable(false);
  CommandSpec commandSpec = kPackSpec;
  commandSpec.longOptions = options;
  if (const std::optional<int> status = ParsePackRequest(commandSpec, arguments, request)) {
    return *status;
  }
  if (request.archive == "-" && isatty(STDOUT_FILENO)) {
    return UsageError("pack", "standard output is a terminal; the archive is not written there");
  }
  int status = kSuccess;
  // The reserved set is empty because a new archive holds no members whose names a derived one
  // could hit.
  const std::optional<std::vector<Source>> sources = CheckSources(request, {}, status);
  if (!sources) return status;

  ProgressMeter meter(TotalSize(*sources), !request.quiet);
  std::uint64_t done = 0;
  std::vector<std::uint8_t> chunk(kBlockCapacity);
  // Both kinds of output share this; they differ only in the writer. The packer lives for one
  // call, and `status` says why when the result is false.
  const auto packAll = [&](const ArchiveWriter& write) {
    BlockPacker packer(request.options, WorkerCount(request.jobs), write);
    for (const Source& source : *sources) {
      if (!PackMember(source, request, chunk, packer, meter, done, status)) {
        packer.Finish();  // the members before it are reported as they were packed
        return false;
      }
    }
    // Finish is also where a late write failure shows up: PackMember may have returned true for
    // every member by then, so the status has to be set here.
    if (packer.Finish()) return true;
    status = kUnwritable;
    return false;
  };
  if (request.archive == "-") {
    const bool packed = packAll([](std::span<const std::uint8_t> bytes) {
      if (WriteAll(STDOUT_FILENO, bytes) == ResultCode::kOk) return true;
      Complain("standard output", SystemReason());
      return false;
    });
    return packed ? kSuccess : status;
  }
  // Declared before the archive that is given it, so it is destroyed after it.
  Drives drives;
  PendingArchive archive(request.archive, drives);
  if (!archive.IsOpen()) return kUnwritable;
  if (!packAll([&archive](std::span<const std::uint8_t> bytes) { return archive.Write(bytes); })) {
    return status;
  }
  // Reached only when every member was packed and the packer finished.
  return archive.Commit() ? kSuccess : kUnwritable;
}

}  // namespace qinstall::qar
