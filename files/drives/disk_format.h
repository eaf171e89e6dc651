// What kind of disk a host file is, told by its content, never by its name:
// a raw image (the bytes are the disk) or one of the container formats that
// virtual machines keep their disks in, which QEMU's block layer reads.
//
// Our own code, and kept small on purpose: it reads only the magic bytes of
// each format and, for a qcow2 overlay, the name of its backing file, so that
// QEMU is handed every file of the disk by us with its format named, and
// never probes a format, follows a file name we did not check, or reaches a
// protocol (json:, nbd:, fat:) through a crafted header. A container's other
// structures are QEMU's to read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qinstall::drives {

enum class DiskFormat { kRaw, kQcow2, kVdi, kVmdk, kVpc, kVhdx };

// QEMU's name of the format's driver ("raw", "qcow2", "vdi", "vmdk", "vpc",
// "vhdx").
std::string_view DriverName(DiskFormat format);

// One file of a disk: the disk itself, or a backing file it reads through.
struct DiskLayer {
  std::string path;  // as QEMU would find it: relative names resolved
  DiskFormat format = DiskFormat::kRaw;
};

// The files of the disk at `path`, the disk first and each backing file
// after the one naming it. False, with `why` saying what was found, for a
// file that cannot be read or a container this program does not open (a
// differencing disk other than a qcow2 overlay, one whose data lies in other
// files, a backing file named as anything but a plain regular file).
bool SniffDisk(const std::string& path, std::vector<DiskLayer>& layers, std::string& why);

}  // namespace qinstall::drives
