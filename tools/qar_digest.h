// SHA-256, for the digests `qar list --json` and `--sha256` give: OpenSSL's
// libcrypto through its EVP interface, a well-kept implementation that the
// system already has, rather than one of our own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace qinstall::qar {

class Sha256 {
 public:
  // Memory refused to the digest is refused as anywhere (std::bad_alloc).
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::uint8_t> bytes);
  // The digest of everything since the start (or the last Hex) in lower-case
  // hexadecimal, as sha256sum writes it; the digest starts anew.
  std::string Hex();
  // Starts anew, dropping what was given.
  void Reset();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace qinstall::qar
