/*
 * Turns the bytes of an image file into a qvflash::Image, unpacking them first where needed, and
 * checks the --region text against the chip's size and the model in a file's name against the
 * board. Refusals leave as a RunError: kUsage for a bad option, kFileError for a bad image or the
 * wrong model. No state is kept between calls; image_record describes an Image, such as
 * image_of_file returns, as JSON.
 */
#include "cli/image_options.h"

#include <algorithm>
#include <cctype>

#include "board/board_types.h"
#include "board/flash/compressed.h"
#include "board/flash/digest.h"
#include "cli/files.h"
#include "cli/status.h"

namespace qvcli {
namespace {

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, so a char, which may be signed, goes
  // through unsigned char first.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

// Uses content up: compressed bytes are replaced by what they unpack to, and a raw image's bytes
// are moved from. A caller that needs the file's own size or digest must take it before the call.
qvflash::Image image_of_file(std::vector<uint8_t>& content, const std::string& path,
                             const std::string& format, const std::string& offset) {
  std::optional<qvflash::ImageFormat> forced;
  if (!format.empty()) forced = qvflash::format_from_name(format);  // the parser checked it
  uint32_t at = 0;
  if (!offset.empty()) {
    const std::optional<uint64_t> value = qvflash::parse_size(offset);
    // 4294967295 passes and 4294967296 is refused, so the cast to 32 bits below loses nothing.
    if (!value || *value >= uint64_t{1} << 32)
      throw RunError{kUsage, "--offset: \"" + offset + "\" is no address", "usage"};
    at = static_cast<uint32_t>(*value);
  }
  try {
    // A compressed file is what it holds, read as any file is; only --format raw takes
    // its bytes as they are. The decompressed content is held to what a file may be.
    std::string compression;
    // Without --format, forced is empty and compares unequal to raw, so the content is still
    // examined for compression.
    if (forced != qvflash::ImageFormat::raw) {
      if (const qvflash::Compression packed = qvflash::compression_of(content);
          packed != qvflash::Compression::none) {
        content = qvflash::decompress(content, packed, kLargestImage, path);
        compression = qvflash::compression_name(packed);
      }
    }
    // Must follow the unpacking: the format is that of the content inside, not of its compressed
    // wrapping.
    const qvflash::ImageFormat detected = qvflash::format_of_content(content, forced, path);
    // An explicit --offset 0 looks the same as none here, so it is accepted with every format.
    if (at != 0 && detected != qvflash::ImageFormat::raw)
      throw RunError{kUsage,
                     path + ": --offset places a raw image; this " +
                         (detected == qvflash::ImageFormat::ihex ? "Intel HEX" : "S-record") +
                         " file carries its own addresses",
                     "usage"};
    qvflash::Image image = detected == qvflash::ImageFormat::raw
                               ? qvflash::raw_image(std::move(content), at, path)
                               : qvflash::read_image_content(content, detected, at, path);
    image.compression = std::move(compression);
    return image;
  } catch (const qvflash::ImageError& error) {
    // Only ImageError is translated; the RunError for --offset above keeps its kUsage status.
    throw RunError{kFileError, error.what(), "bad_image"};
  }
}

std::optional<qvflash::AddressRange> region_of(const std::string& text, uint64_t chip_size) {
  if (text.empty()) return std::nullopt;
  qvflash::AddressRange region;
  const std::string problem = qvflash::parse_region(text, region);
  if (!problem.empty()) throw RunError{kUsage, "--region: " + problem, "usage"};
  // The end may equal chip_size: with 524288 bytes, a region ending at 524288 passes and one
  // ending at 524289 is refused.
  if (region.end > chip_size)
    throw RunError{
        kUsage,
        "--region " + text + " reaches beyond the chip's " + std::to_string(chip_size) + " bytes",
        "usage"};
  return region;
}

std::string image_model(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A compressed image keeps its model's extension in front of the compression's:
  // logic.QVGR0220B.gz is for a QVGR0220B as logic.QVGR0220B is.
  if (dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash)) {
    const std::string packed = upper(path.substr(dot + 1));
    if (packed == "GZ" || packed == "XZ" || packed == "ZST" || packed == "ZSTD")
      dot = path.find_last_of('.', dot - 1);
  }
  // logic.gz has no second dot, and in v1.2/logic.gz the one found belongs to the folder: neither
  // names a model.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  // In logic.QVGR0220B.gz dot is now 5 and the next one 15, so 9 characters are taken. With no
  // later dot the count is huge and substr stops at the end.
  const std::string extension = upper(path.substr(dot + 1, path.find('.', dot + 1) - dot - 1));
  return qvflash::is_model_name(extension) ? extension : std::string();
}

// A name without a model passes unchecked. The comparison is exact and image_model gives upper
// case, so board_model must be upper case too.
void check_model(const std::string& path, const std::string& board_model, int board_index) {
  const std::string model = image_model(path);
  if (model.empty() || model == board_model) return;
  throw RunError{kFileError,
                 path + " is an image for a " + model + " board; board " +
                     std::to_string(board_index) + " is a " + board_model +
                     " (--any-model writes it all the same); nothing was written",
                 "wrong_model"};
}

Json image_record(const std::string& path, uint64_t file_size, const qvflash::Image& image) {
  Json ranges = Json::array();
  // A raw image's one range is the file's bytes, whose digest is computed beside the
  // board's work and given later.
  const bool raw = image.format == qvflash::ImageFormat::raw;
  for (const qvflash::ImageRange& range : image.ranges)
    ranges.push_back({{"start", range.start},
                      {"length", range.bytes.size()},
                      {"sha256", raw ? std::string() : qvflash::sha256_hex(range.bytes)}});
  return {{"path", path},
          {"format", qvflash::format_name(image.format)},
          {"compression", image.compression.empty() ? Json() : Json(image.compression)},
          {"size", file_size},
          {"sha256", ""},
          {"ranges", ranges}};
}

}  // namespace qvcli
