/*
 * Lists the files a virtual disk is made of by matching a few signature bytes and following qcow2
 * backing names from one file to the next. SniffDisk empties the list and starts SniffLayer at
 * depth 0; SniffLayer opens one file, settles its format, appends it and calls itself for the
 * backing file it names. The list therefore runs from the disk down to its deepest base. A failure
 * part of the way leaves the layers found so far in the list, so the returned bool decides whether
 * it may be used.
 */
#include "files/drives/disk_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

namespace qinstall::drives {
namespace {

// QEMU follows a chain of backing files much deeper than any VM's snapshots
// go; a loop of names would go on for ever.
constexpr int kDeepestChain = 16;
// The length of the head and tail reads, and also the unit in which a VMDK header counts its
// descriptor's place and length.
constexpr std::size_t kSector = 512;

// Owns one descriptor for its lifetime, so the file whose type is checked is the same one that is
// read, even if the path is renamed meanwhile. Copying is deleted because two owners would close
// the descriptor twice.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool Opened() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  // Reads what is there of `bytes` at `offset` (zeroes past the end).
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    // Cleared first, so a file shorter than a sector gives zeroes in the missing bytes rather than
    // leftovers.
    std::fill(bytes.begin(), bytes.end(), 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got =
          ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      // A signal before any byte arrived is no error; the same piece is asked for again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      // The end of the file still counts as success; only a failed pread returns false.
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
};

// The qcow2 and VHD fields read here are big-endian, those of VMDK and VDI little-endian. Each
// byte is widened before its shift, as a plain int would overflow with a top byte of 0x80 or more.
std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint64_t Be64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Be32(p)) << 32 | Be32(p + 4);
}
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}
std::uint64_t Le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Le32(p + 4)) << 32 | Le32(p);
}
bool Starts(const std::uint8_t* p, std::string_view magic) {
  return std::memcmp(p, magic.data(), magic.size()) == 0;
}

// A name QEMU would read as something other than a local file: its JSON
// options, or a protocol ("nbd:", "fat:", "http:") before any slash.
bool NamesAProtocol(std::string_view name) {
  // "nbd:disk" is a protocol because the colon comes first; "dir/a:b" is a path because the slash
  // does, and "base.img" has neither.
  if (name.starts_with("json:")) return true;
  const std::size_t stop = name.find_first_of(":/");
  return stop != std::string_view::npos && name[stop] == ':';
}

// The backing file's name as QEMU finds it: relative to the overlay's
// directory.
std::string Resolve(const std::string& overlay, const std::string& name) {
  // `name` must not be empty, which the caller has tested. With the overlay "/vm/a.qcow2",
  // "base.img" becomes "/vm/base.img"; an overlay path without a slash leaves the name as it is.
  if (name.front() == '/') return name;
  const std::size_t slash = overlay.rfind('/');
  return slash == std::string::npos ? name : overlay.substr(0, slash + 1) + name;
}

// What the VMDK embedded descriptor says of a parent disk.
bool VmdkHasParent(const ReadOnlyFile& file, const std::uint8_t* header) {
  const std::uint64_t offset = Le64(header + 28) * kSector;
  // The length comes from the header, so it is capped at 64 KiB before memory is taken for it: 20
  // sectors give 10240 bytes, a million give 65536.
  const std::uint64_t size = std::min<std::uint64_t>(Le64(header + 36) * kSector, 64 * 1024);
  if (offset == 0 || size == 0) return false;
  std::string text(size, '\0');
  if (!file.ReadAt(offset, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) {
    return false;
  }
  const std::size_t at = text.find("parentCID=");
  if (at == std::string::npos) return false;
  // Skips the ten characters of "parentCID=" and takes eight digits; all f's mean that there is no
  // parent.
  const std::string_view value = std::string_view(text).substr(at + 10, 8);
  return value != "ffffffff" && value != "FFFFFFFF";
}

bool SniffLayer(const std::string& path, int depth, std::vector<DiskLayer>& layers,
                std::string& why) {
  // What was found, of the disk itself or of a backing file.
  const std::string which = depth == 0 ? "" : "its backing file " + path + " ";
  // `which` begins a message with a verb of its own, `is` one that only names what was found. Both
  // are empty for the disk itself.
  const std::string is = depth == 0 ? "" : which + "is ";
  ReadOnlyFile file(path);
  struct stat info {};
  if (!file.Opened() || fstat(file.Descriptor(), &info) != 0) {
    why = (depth == 0 ? "cannot open it: " : which + "cannot be opened: ") +
          std::string(std::strerror(errno));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = is + "not a regular file";
    return false;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::array<std::uint8_t, kSector> head{};
  std::array<std::uint8_t, kSector> tail{};
  // The tail is read only when a whole sector exists, since `size - kSector` would wrap round for
  // a smaller file; it then stays zeroed and matches no signature.
  if (!file.ReadAt(0, head) || (size >= kSector && !file.ReadAt(size - kSector, tail))) {
    why = which + "cannot be read: " + std::string(std::strerror(errno));
    return false;
  }
  // Content that matches no signature below keeps this format.
  DiskLayer layer{path, DiskFormat::kRaw};
  std::string backing;
  if (Starts(head.data(), "QFI\xfb")) {
    if (Be32(head.data() + 4) == 1) {
      why = is + "a qcow disk of version 1, which this program does not open " +
            "(qemu-img convert -O qcow2 makes a qcow2 disk of it)";
      return false;
    }
    layer.format = DiskFormat::kQcow2;
    // Version 3 marks data kept in another file among its incompatible
    // features; a crafted header could name any file there.
    if (Be32(head.data() + 4) >= 3 && (Be64(head.data() + 72) & 0x4) != 0) {
      why = is + "a qcow2 disk whose data lies in another file, which this program " +
            "does not open";
      return false;
    }
    const std::uint64_t nameAt = Be64(head.data() + 8);
    const std::uint32_t nameBytes = Be32(head.data() + 16);
    if (nameAt != 0 && nameBytes != 0) {
      // The offset is compared with the size before the subtraction, which therefore cannot wrap.
      // In a file of 1000 bytes, a name at 900 may have 100 bytes but not 101.
      if (nameBytes > 1023 || nameAt > size || nameBytes > size - nameAt) {
        why = is + "a qcow2 disk with a damaged header (its backing file's name lies " +
              "outside it)";
        return false;
      }
      backing.resize(nameBytes);
      if (!file.ReadAt(
              nameAt, std::span(reinterpret_cast<std::uint8_t*>(backing.data()), backing.size()))) {
        why = which + "cannot be read: " + std::string(std::strerror(errno));
        return false;
      }
      // Opening the path would stop at a NUL, so the name checked and the name opened would
      // differ.
      if (backing.find('\0') != std::string::npos) {
        why = is + "a qcow2 disk with a damaged header (a NUL in its backing file's name)";
        return false;
      }
    }
  } else if (Le32(head.data() + 0x40) == 0xbeda107f) {
    layer.format = DiskFormat::kVdi;
  } else if (Starts(head.data(), "KDMV")) {
    if (VmdkHasParent(file, head.data())) {
      why = is + "a VMDK differencing disk (it reads through a parent disk), which " +
            "this program does not open";
      return false;
    }
    layer.format = DiskFormat::kVmdk;
  } else if (Starts(head.data(), "# Disk DescriptorFile") || Starts(head.data(), "COWD")) {
    why = is + "a VMDK disk whose data lies in other files, which this program does " +
          "not open (qemu-img convert -O vmdk makes a single-file VMDK disk of it)";
    return false;
  } else if (Starts(head.data(), "conectix") ||
             (size >= kSector && Starts(tail.data(), "conectix"))) {
    // A fixed VHD has its footer only in the last sector, while a dynamic one also keeps a copy at
    // the front, which is preferred here.
    const std::uint8_t* footer = Starts(head.data(), "conectix") ? head.data() : tail.data();
    if (Be32(footer + 60) == 4) {
      why = is + "a VHD differencing disk (it reads through a parent disk), which this " +
            "program does not open";
      return false;
    }
    layer.format = DiskFormat::kVpc;
  } else if (Starts(head.data(), "vhdxfile")) {
    layer.format = DiskFormat::kVhdx;
  } else if (Starts(head.data(), "QED\0")) {
    why = is + "a QED disk, which this program does not open";
    return false;
  }
  layers.push_back(layer);
  if (backing.empty()) return true;
  if (NamesAProtocol(backing)) {
    why = is + "a qcow2 disk whose backing file is named '" + backing +
          "', which is no plain file name";
    return false;
  }
  // The disk has depth 0, so a file at depth 15 that names another is refused and the list never
  // exceeds 16 files.
  if (depth + 1 >= kDeepestChain) {
    why = "a chain of more than " + std::to_string(kDeepestChain) + " backing files";
    return false;
  }
  // Resolved against this layer's path, not the first disk's, as each overlay names its backing
  // file relative to itself.
  return SniffLayer(Resolve(path, backing), depth + 1, layers, why);
}

}  // namespace

// The switch has no default, so a compiler can warn of a format added without a name; the last
// return serves only values outside the enumeration.
std::string_view DriverName(DiskFormat format) {
  switch (format) {
    case DiskFormat::kRaw: return "raw";
    case DiskFormat::kQcow2: return "qcow2";
    case DiskFormat::kVdi: return "vdi";
    case DiskFormat::kVmdk: return "vmdk";
    case DiskFormat::kVpc: return "vpc";
    case DiskFormat::kVhdx: return "vhdx";
  }
  return "raw";
}

bool SniffDisk(const std::string& path, std::vector<DiskLayer>& layers, std::string& why) {
  layers.clear();
  return SniffLayer(path, 0, layers, why);
}

}  // namespace qinstall::drives
