// What qar pack and qar add share: the options that say how members are
// coded, the files checked before anything is written, and a file packed
// as a member.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "package/archive.h"
#include "package/block_packer.h"
#include "tools/qar_common.h"

namespace qinstall::qar {

struct PackRequest {
  std::string archive;
  std::vector<std::string> files;  // FILE or FILE=NAME
  PackOptions options;
  bool shortNames = false;
  bool quiet = false;
  bool salvage = false;  // add: edit a damaged archive, keeping its sound members
  unsigned jobs = 0;
};

// A file to pack and its member name (code page 437, upper-cased, 8.3).
struct Source {
  std::string path;
  std::string name;
  bool replaces = false;  // add: it takes the place of a member of its name
};

// The options pack and add take ("auto", "best", ...), for their specs.
std::vector<option> PackOptionTable(bool salvage);
inline constexpr char kPackShortOptions[] = "qj:";

// Parses the command line of pack or add; a status when it should end the
// command.
std::optional<int> ParsePackRequest(const CommandSpec& commandSpec, Arguments arguments,
                                    PackRequest& request);

// Every file checked before anything is written: it exists, is a regular
// file, fits the size field, and has an 8.3 name no other file has: the one
// given as FILE=NAME, its own, or with --short-names one derived from it
// that is neither another file's nor one of `reserved` (upper-cased names
// the archive holds). Nothing, with the status, when one fails.
std::optional<std::vector<Source>> CheckSources(const PackRequest& request,
                                                const std::set<std::string>& reserved, int& status);

// The total size of the files, for the progress meter.
std::uint64_t TotalSize(const std::vector<Source>& sources);

// Packs one file as a member into `packer`; false, with the status, when it
// failed (the file could not be read or changed meanwhile, or a write
// failed, which the writer reports).
bool PackMember(const Source& source, const PackRequest& request, std::vector<std::uint8_t>& chunk,
                BlockPacker& packer, ProgressMeter& meter, std::uint64_t& done, int& status);

}  // namespace qinstall::qar
