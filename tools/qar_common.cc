#include "tools/qar_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/cp437.h"

namespace qinstall::qar {

void Complain(std::string_view text) { std::cerr << "qar: " << text << '\n'; }

void Complain(std::string_view file, std::string_view reason) {
  std::cerr << "qar: " << file << ": " << reason << '\n';
}

std::string SystemReason() { return std::strerror(errno); }

int UsageError(std::string_view subcommand, std::string_view text) {
  Complain(text);
  std::cerr << "Try 'qar " << subcommand << (subcommand.empty() ? "" : " ") << "--help'.\n";
  return kUsage;
}

std::size_t HostSource::Read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t count = read(fd_, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    failed_ = true;
    return 0;
  }
}

HostFile::HostFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) Complain(path, SystemReason());
}

HostFile::~HostFile() {
  if (fd_ >= 0) close(fd_);
}

std::string Shown(std::string_view memberName) { return Cp437ToUtf8(memberName); }

std::string FormatStamp(std::uint16_t date, std::uint16_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9),
                (date >> 5) & 0x0Fu, date & 0x1Fu, time >> 11, (time >> 5) & 0x3Fu,
                (time & 0x1Fu) * 2);
  return text;
}

std::string DescribeDamage(const Damage& damage) {
  std::string text;
  const auto add = [&text](std::string_view what) {
    if (!text.empty()) text += "; ";
    text += what;
  };
  if (damage.badBlock) add("a compressed block does not decode");
  if (damage.cutBlock) add("the archive ends inside a block");
  if (damage.overlongBlock) add("a block is longer than 65001 bytes; reading stopped there");
  if (damage.unreadable) add("a read of the archive failed; reading stopped there");
  return text;
}

}  // namespace qinstall::qar
