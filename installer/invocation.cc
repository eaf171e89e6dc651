/*
 * Turns the command-line words into one record of mode, answers and options, or into a refusal
 * text, and holds the usage texts that go with it. The words are copied into a mutable argv,
 * getopt_long walks it, and a switch stores each value. The mode is chosen only after the walk,
 * since it depends on all the words together. The scan runs on getopt's process-wide variables,
 * which are reset before each walk. Answer values are stored as typed, with no check of their
 * content here.
 */
#include "installer/invocation.h"

#include <getopt.h>

#include <cstring>

namespace qinstall {

// The extern declaration in the header gives this external linkage; a const at namespace scope
// would otherwise stay private to its file. The option names are kept in step by hand: a change to
// kOptions or to the switch needs one here too.
const char* const kUsage =
    "usage: qinstall [OPTION]...      run the installer\n"
    "       qinstall -E ARCHIVE       the extract-only mode: one archive unpacked here\n"
    "\n"
    "Named answers (an unattended install; every question the run asks needs one):\n"
    "  --source PATH                  the source path (the distribution)\n"
    "  --target PATH                  the target path (the directory to install into)\n"
    "  --create-target yes|no         create the target path when it is missing\n"
    "  --velonix yes|no               install Velonix\n"
    "  --config-sys in-place|copy     update CONFIG.SYS in place, or write the updated\n"
    "                                 copy into the target directory\n"
    "  --answers FILE                 read answers from FILE (key = value lines);\n"
    "                                 options on the command line take precedence\n"
    "  --dry-run                      change nothing; print what the install would do\n"
    "  --record FILE                  after the run, write its answers to FILE\n"
    "  -h, --help                     show this text\n"
    "      --version                  show the version\n"
    "\n"
    "Drives are host directories or FAT disk images, a virtual machine's disk too,\n"
    "named by QINSTALL_DRIVE_A .. QINSTALL_DRIVE_Z (QINSTALL_PARTITION_X picks a\n"
    "partition of an image); with none set, A: is the working directory and C: is\n"
    "${XDG_DATA_HOME:-$HOME/.local/share}/qinstall/C. QINSTALL_CURRENT=X:\\DIR makes\n"
    "that drive and directory current. QINSTALL_BOOT_DRIVE names the boot drive (C\n"
    "when unset), QINSTALL_PROFILE the profile (the file of the program groups).\n"
    "With standard input not a terminal, keys are read from it and screen\n"
    "snapshots are written to standard output. See qinstall(1).\n"
    "\n"
    "Exit status:\n"
    "  0    the run ended normally\n"
    "  1    a member file could not be created or written, or memory was refused\n"
    "  2    the extract-only mode found no archive it could open\n"
    "  3    input ended while an answer was awaited, or the snapshots could not be\n"
    "       written (their reader went away)\n"
    "  4    the host cannot run it: no usable terminal (smaller than 80 by 25, or\n"
    "       without cursor addressing), a drive image in use or that is no sound\n"
    "       FAT12 or FAT16 volume, a virtual machine's disk without qemu-nbd or\n"
    "       libnbd, a QINSTALL_CURRENT directory that does not exist, a first\n"
    "       run's drive C: that cannot be made\n"
    "  5    the run ended normally, but an archive was damaged (kept, not erased)\n"
    "  6    the run reached its end, but a step failed: an archive not copied or\n"
    "       not unpacked, CONFIG.SYS not updated, the program group not\n"
    "       registered, the answers not recorded (6 wins over 5)\n"
    "  64   the command line or the named answers were refused before anything\n"
    "       changed\n"
    "  130  Ctrl-C ended the program\n";

// Has no newline at its end, unlike kUsage: main prints this through ErrorLine, which adds one,
// and kUsage through fputs, which does not.
const char* const kUsageLine =
    "usage: qinstall [OPTION]... | qinstall -E ARCHIVE (qinstall --help)";

// Values already here win, so main calls this on the command line's answers with the file's as
// `other`. An empty string, as from "--source=", counts as set and also keeps the file's value
// out.
void NamedAnswers::FillFrom(const NamedAnswers& other) {
  if (!source) source = other.source;
  if (!target) target = other.target;
  if (!createTarget) createTarget = other.createTarget;
  if (!velonix) velonix = other.velonix;
  if (!configSys) configSys = other.configSys;
}

namespace {

// The values start above every unsigned char, so no long option can be mistaken for 'E', 'h' or
// getopt's own ':' and '?'. The refusal of an unwanted value compares with kSource, so it must
// stay the lowest.
enum LongOnly : int {
  kSource = 256,
  kTarget,
  kCreateTarget,
  kVelonix,
  kConfigSys,
  kAnswers,
  kRecord,
  kDryRun,
  kVersion,
};

// With a null third field getopt_long returns the fourth, which the switch tests; the zero row
// ends the table. An unambiguous prefix is accepted too, such as "--dry" for --dry-run, so a new
// name can make a short form ambiguous.
constexpr option kOptions[] = {
    {"source", required_argument, nullptr, kSource},
    {"target", required_argument, nullptr, kTarget},
    {"create-target", required_argument, nullptr, kCreateTarget},
    {"velonix", required_argument, nullptr, kVelonix},
    {"config-sys", required_argument, nullptr, kConfigSys},
    {"answers", required_argument, nullptr, kAnswers},
    {"record", required_argument, nullptr, kRecord},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The option as the person wrote it, for a refusal.
std::string Spelled(const char* word) {
  std::string spelled = word ? word : "";
  // Cuts at the first '=', so "--dry-run=yes" is named as "--dry-run" in the refusal.
  if (const std::size_t equals = spelled.find('='); equals != std::string::npos) {
    spelled.resize(equals);
  }
  return spelled;
}

}  // namespace

ParsedInvocation ParseInvocation(const std::vector<std::string>& parameters) {
  ParsedInvocation parsed;
  Invocation& line = parsed.line;

  // getopt_long works on a mutable argv; it may reorder the pointers.
  std::vector<std::string> words;
  words.reserve(parameters.size() + 1);
  words.emplace_back("qinstall");
  words.insert(words.end(), parameters.begin(), parameters.end());
  std::vector<char*> argv;
  // The pointers are taken only once `words` is full: growing it later could move the strings and
  // leave argv dangling. optarg points into the same strings, and the assignments below copy it.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  optind = 0;  // a fresh scan, also when called more than once
  opterr = 0;  // refusals are worded here
  std::optional<std::string> extract;
  std::vector<std::string> bareWords;
  bool help = false, version = false;
  for (;;) {
    // The leading ':' makes a missing value come back as ':' instead of '?', so the two refusals
    // can be worded apart.
    const int option = getopt_long(argc, argv.data(), ":E:e:h", kOptions, nullptr);
    if (option == -1) break;
    // The last word read: on a refusal, the refused option itself.
    const char* taken = argv[optind - 1];
    switch (option) {
      case 'E':
      case 'e': extract = optarg; break;
      case 'h': help = true; break;
      case kVersion: version = true; break;
      case kSource: line.answers.source = optarg; break;
      case kTarget: line.answers.target = optarg; break;
      case kCreateTarget: line.answers.createTarget = optarg; break;
      case kVelonix: line.answers.velonix = optarg; break;
      case kConfigSys: line.answers.configSys = optarg; break;
      case kAnswers: line.answersFile = optarg; break;
      case kRecord: line.recordFile = optarg; break;
      case kDryRun: line.dryRun = true; break;
      case ':':
        // "-E" without a name is no extract-only mode: a word like any other.
        if (optopt == 'E' || optopt == 'e') {
          bareWords.push_back(taken);
          break;
        }
        parsed.error = "qinstall: option " + Spelled(taken) + " needs a value";
        return parsed;
      default: {
        // An unknown short letter is in optopt, and its word may hold several letters, as in
        // "-hx", so the letter alone is named. An unknown long option leaves optopt at 0, and the
        // word is used.
        const std::string spelled = optopt > 0 && optopt < 128
                                        ? std::string("-") + static_cast<char>(optopt)
                                        : Spelled(taken);
        // For "--dry-run=yes" optopt is kDryRun, 263, which is not below 256, so the text says
        // that the option takes no value.
        parsed.error = optopt >= kSource ? "qinstall: option " + spelled + " takes no value"
                                         : "qinstall: unknown option " + spelled;
        return parsed;
      }
    }
  }
  for (int i = optind; i < argc; ++i) bareWords.push_back(argv[i]);

  if (help) {
    line.mode = Invocation::Mode::kHelp;
  } else if (version) {
    // With a bare word beside it, as in "-E A.QAR more", the mode stays kInstall and the archive
    // name is dropped.
    line.mode = Invocation::Mode::kVersion;
  } else if (extract && bareWords.empty()) {
    if (line.Named() || line.dryRun || line.recordFile) {
      parsed.error = "qinstall: -E takes no other option";
      return parsed;
    }
    line.mode = Invocation::Mode::kExtract;
    line.archive = *extract;
  }
  // An answers file named on the command line is enough here; main reads it only after this parse.
  if (line.dryRun && !line.Named()) {
    parsed.error = "qinstall: --dry-run needs the answers of the run (--source, --target, ...)";
  }
  return parsed;
}

}  // namespace qinstall
