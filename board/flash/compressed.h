// Images kept compressed (app.bin.gz, app.hex.xz): known by their first bytes, never by
// their name, and unpacked before the format of what they hold is told. gzip is always
// read; xz and zstd where the build has liblzma and libzstd (QV_WITH_XZ, QV_WITH_ZSTD),
// and refused by name where it has not. Other compressions and archives are refused by
// name: their bytes are never an image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qvflash {

enum class Compression { none, gzip, xz, zstd, bzip2, lz4, zip };

// "gzip", "xz", "zstd", "bzip2", "lz4", "zip"; "" for none.
const char* compression_name(Compression compression);

// The compression content is in, by its magic bytes; none for anything else.
Compression compression_of(std::span<const uint8_t> content);

// Whether this build decompresses it.
bool can_decompress(Compression compression);

// The content decompressed: every stream of it, at most limit bytes. Refused
// (ImageError, naming file, line 0): a compression this build does not read, damaged or
// cut short data, bytes after it, an empty result, a result beyond limit (decompression
// stops there, so that a small file that unpacks to gigabytes costs no more than limit),
// and a result that is itself compressed.
std::vector<uint8_t> decompress(std::span<const uint8_t> content, Compression compression,
                                uint64_t limit, const std::string& file);

}  // namespace qvflash
