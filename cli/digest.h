// SHA-256 digests of images, reads and backups, as lower-case hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qvcli {

std::string sha256_hex(std::span<const uint8_t> data);

}  // namespace qvcli
