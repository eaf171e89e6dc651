// A virtual machine's disk in a container format (qcow2, VDI, VMDK, VHD,
// VHDX), read and written through QEMU's block layer.
//
// QEMU's own code rather than parsers of ours: these formats are large
// (allocation tables, refcounts, journals, snapshots) and QEMU's block layer
// is the well-kept engine that reads and writes every one of them, as the
// VMs themselves do. A `qemu-nbd` of the run's own serves the disk on a
// Unix socket in a private directory (no root, no kernel NBD device, no
// mount) and libnbd is the client. The socket activation is ours rather than
// libnbd's so that the server gets a session of its own (a Ctrl-C or hang-up
// meant for the program never ends it before the program's last write), its
// messages go to a file the refusal can quote rather than onto the screen,
// and it is handed each file of the disk already open, with its format
// named: nothing is probed and no name is looked up twice.
//
// The server lives no longer than the program: when the program ends, even
// by SIGKILL, the socket closes, and qemu-nbd, finding its only client gone,
// writes out its caches, closes the disk and exits; as it would wait for a
// client that died in the handshake, it is also sent SIGTERM (its parent-
// death signal), on which it closes the disk the same way. Requests are made
// one at a time, each answered once QEMU has it, so the volume's order of
// writes is the order QEMU applies them in; SyncData is an NBD flush.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "files/drives/disk_format.h"
#include "files/drives/image_file.h"

struct nbd_handle;

namespace qinstall::drives {

// libnbd's calls, from the library loaded when such a disk is opened.
struct NbdLibrary;

class ContainerImage : public ImageStore {
 public:
  // The disk whose files are `layers` (SniffDisk's: the disk first), or null
  // with `why` saying what was found. A disk whose file is not writable is
  // opened to read.
  static std::unique_ptr<ContainerImage> Open(const std::vector<DiskLayer>& layers,
                                              std::string& why);
  ~ContainerImage() override;
  ContainerImage(const ContainerImage&) = delete;
  ContainerImage& operator=(const ContainerImage&) = delete;

  std::uint64_t Size() const override { return size_; }
  bool Writable() const override { return writable_; }
  ResultCode ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override;
  ResultCode WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  ResultCode SyncData() override;

 private:
  ContainerImage(std::unique_ptr<NbdLibrary> library, nbd_handle* nbd, pid_t server,
                 std::uint64_t size, bool writable, std::uint64_t largestRequest);

  std::unique_ptr<NbdLibrary> library_;
  nbd_handle* nbd_;
  pid_t server_;
  std::uint64_t size_;
  bool writable_;
  std::uint64_t largestRequest_;
};

}  // namespace qinstall::drives
