// The image options of qvflash-cli: how a file becomes an image (--format, --offset),
// which part of the chip a command works on (--region), and which board an image is
// for (its extension, unless --any-model). The commands of cli/board_run.* call these
// before the board is opened, or right after it is identified, before anything on it
// is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "board/flash/image.h"
#include "cli/json.h"

namespace qvcli {

// The file's bytes as an image: of --format when given (raw, ihex, srec), else of the
// format its content has, a raw one placed at --offset. A gzip, xz or zstd file is what
// it holds (content becomes that), unless --format raw; another compression is refused. A fault of
// the file throws RunError with status 4 and the file's line and reason; an offset for a format
// with addresses of its own, status 2. A raw image's bytes move into the image, leaving content
// empty; any other's stay.
qvflash::Image image_of_file(std::vector<uint8_t>& content, const std::string& path,
                             const std::string& format, const std::string& offset);

// --region as given; nothing when it was not. A region beyond chip_size throws RunError
// with status 2.
std::optional<qvflash::AddressRange> region_of(const std::string& text, uint64_t chip_size);

// The model name an image file is for: its extension, when that is a model name the tool
// knows (upper or lower case alike); empty otherwise.
std::string image_model(const std::string& path);

// Refuses (RunError, status 4) an image for another model than the board's, naming both.
void check_model(const std::string& path, const std::string& board_model, int board_index);

// The report's image: path, format, compression (null for none), size and digest of the
// content (of what a compressed file holds; the digest empty: given later), and its
// ranges, each with start, length and the SHA-256 of its bytes (a raw image's one range:
// the file's digest, given later).
Json image_record(const std::string& path, uint64_t file_size, const qvflash::Image& image);

}  // namespace qvcli
