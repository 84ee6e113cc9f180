// SHA-256 digests of images, reads and backups, as lower-case hex.
#pragma once

#include <cstdint>
#include <future>
#include <span>
#include <string>

namespace qvcli {

std::string sha256_hex(std::span<const uint8_t> data);

// The digest computed on a second core while the board is worked: the driver is called
// from one thread only, and a SHA-256 of 512 KiB costs about as much as reading it. The
// data must outlive the future.
std::future<std::string> digest_later(std::span<const uint8_t> data);

}  // namespace qvcli
