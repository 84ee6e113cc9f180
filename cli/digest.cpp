/*
 * Hands the command line's digests to the flash code's own sha256_hex.
 */
#include "cli/digest.h"

#include "board/flash/digest.h"

namespace qvcli {

std::string sha256_hex(std::span<const uint8_t> data) { return qvflash::sha256_hex(data); }

}  // namespace qvcli
