#include "cli/digest.h"

#include <system_error>

#include "board/flash/digest.h"

namespace qvcli {

std::string sha256_hex(std::span<const uint8_t> data) { return qvflash::sha256_hex(data); }

std::future<std::string> digest_later(std::span<const uint8_t> data) {
  try {
    return std::async(std::launch::async, [data] { return sha256_hex(data); });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): the digest is taken when it is asked for.
    return std::async(std::launch::deferred, [data] { return sha256_hex(data); });
  }
}

}  // namespace qvcli
