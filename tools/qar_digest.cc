/*
 * Computes SHA-256 step by step over one OpenSSL context that the object owns: construction
 * readies it, Update feeds it in any number of calls, and Hex finishes the digest and readies the
 * context again.
 */
#include "tools/qar_digest.h"

#include <openssl/evp.h>

#include <new>

namespace qinstall::qar {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  Reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::Reset() {
  // Only memory can make the initialisation of a built-in digest fail.
  if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  // A finished context must be initialised again before it can take more data.
  Reset();
  return text;
}

}  // namespace qinstall::qar
