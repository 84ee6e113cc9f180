#include "cli/digest.h"

#include <system_error>

#include "board/flash/libcrypto.h"

namespace qvcli {

std::string sha256_hex(std::span<const uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const qvflash::Libcrypto& crypto = qvflash::libcrypto();
  if (crypto.Digest(data.data(), data.size(), digest, &length, crypto.sha256(), nullptr) != 1)
    return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

std::future<std::string> digest_later(std::span<const uint8_t> data) {
  try {
    return std::async(std::launch::async, [data] { return sha256_hex(data); });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): the digest is taken when it is asked for.
    return std::async(std::launch::deferred, [data] { return sha256_hex(data); });
  }
}

}  // namespace qvcli
