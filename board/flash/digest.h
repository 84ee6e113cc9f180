// SHA-256 digests and base64 text for the backups, the reports and the journal, by
// Nettle (GnuTLS's low-level cryptographic library). It is linked, not loaded: a few
// dozen relocations at start, and its SHA-256 uses the processor's SHA instructions where
// it has them (about 0.4 ms for 512 KiB).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qvflash {

// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::span<const uint8_t> data);

// Standard base64 with padding, no line breaks.
std::string base64(std::span<const uint8_t> data);

// nullopt for text that is no base64 of exactly size bytes.
std::optional<std::vector<uint8_t>> from_base64(const std::string& text, size_t size);

}  // namespace qvflash
