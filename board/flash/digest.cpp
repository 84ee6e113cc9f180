/*
 * Turns bytes into hex SHA-256 or base64 text through Nettle, and reads base64 back only when it
 * decodes to exactly the size the caller expects.
 */
#include "board/flash/digest.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>

namespace qvflash {

std::string sha256_hex(std::span<const uint8_t> data) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, data.size(), data.data());
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof(digest), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * SHA256_DIGEST_SIZE);
  for (const uint8_t byte : digest) {
    // High nibble first: 0x3A appends '3', then 'a'.
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::string base64(std::span<const uint8_t> data) {
  // Padding included, 4 bytes take 8 characters; the raw encoder fills them exactly and adds no
  // NUL.
  std::string text(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(text.data(), data.size(), data.data());
  return text;
}

std::optional<std::vector<uint8_t>> from_base64(const std::string& text, size_t size) {
  // Exactly the text of size bytes: the length, then every character and the padding
  // checked by the decoder.
  if (text.size() != BASE64_ENCODE_RAW_LENGTH(size)) return std::nullopt;
  // The extra byte keeps the buffer non-empty even for empty text.
  std::vector<uint8_t> bytes(BASE64_DECODE_LENGTH(text.size()) + 1);
  base64_decode_ctx context;
  base64_decode_init(&context);
  size_t length = bytes.size();
  // Sizes 4, 5 and 6 all encode to 8 characters, so the decoded length must match too.
  if (base64_decode_update(&context, &length, bytes.data(), text.size(), text.data()) != 1 ||
      base64_decode_final(&context) != 1 || length != size)
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace qvflash
