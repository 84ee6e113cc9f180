// Images as users have them: raw bytes placed at an offset, or Intel HEX and Motorola
// S-record text, which carry their own addresses. Either way an image is a set of
// address ranges; the bytes between them (holes) are not the image's, and a write
// leaves the chip's own bytes there.
//
// The readers are our own and small on purpose: they refuse every fault of a file with
// its line and the reason, and never end the process, whatever the file holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvflash {

enum class ImageFormat { raw, ihex, srec };

// "raw", "ihex", "srec": the names --format takes and the report gives.
const char* format_name(ImageFormat format);
std::optional<ImageFormat> format_from_name(std::string_view name);

// [start, end): end is the first address after the range.
struct AddressRange {
  uint64_t start = 0;
  uint64_t end = 0;

  uint64_t length() const { return end - start; }
  bool contains(uint64_t address) const { return address >= start && address < end; }
  bool operator==(const AddressRange&) const = default;
};

struct ImageRange {
  uint32_t start = 0;
  std::vector<uint8_t> bytes;

  uint64_t end() const { return uint64_t{start} + bytes.size(); }
};

// A fault of an image file. line is 1-based; 0 when the fault is not on one line (a raw
// image too long for the chip, a file without data). what() is the one line to show:
// "t.hex:12: checksum 0x3C, the record's bytes need 0x3D".
class ImageError : public std::runtime_error {
 public:
  ImageError(std::string file, int line, const std::string& reason);
  const std::string& file() const { return file_; }
  int line() const { return line_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string file_;
  int line_;
  std::string reason_;
};

struct Image {
  ImageFormat format = ImageFormat::raw;
  // Ascending, disjoint and never touching: records that continue one another are one
  // range. A parsed image holds at least one byte.
  std::vector<ImageRange> ranges;
  // The line of the record that holds the highest address (0 for raw), so that an image
  // that does not fit the chip is refused at the line that reaches beyond it.
  int highest_line = 0;
  // The compression the file was in ("gzip", "xz", "zstd"; empty for none): the image is
  // what it held.
  std::string compression;

  // One past the highest address the image covers.
  uint64_t end() const { return ranges.empty() ? 0 : ranges.back().end(); }
  uint64_t byte_count() const;
  // The image's bytes written over chip, which holds the chip's own bytes from address
  // 0; only bytes inside limit are written. chip must reach the image's end or limit's.
  void overlay(std::span<uint8_t> chip, AddressRange limit = {0, uint64_t{1} << 32}) const;
  // The parts of the ranges inside limit, in ascending order.
  std::vector<AddressRange> covered(AddressRange limit = {0, uint64_t{1} << 32}) const;
};

// The format the content is in: HEX when its first line that is not blank has the shape
// of an Intel HEX record, S-record when of an S-record; else, for content that is text
// (no stretch of binary bytes: a stray NUL, DEL or Latin-1 letter is text), the format
// of its first line that is a record (its reader then refuses the lines before it); raw
// otherwise. Lines end at LF, CR LF or CR; records may be lower case and be followed by
// a comment. The extension plays no part. A UTF-8 byte-order mark in front of the text
// is passed over, here and by the readers.
ImageFormat detect_format(std::span<const uint8_t> content);
// The format to read the content in: forced, else detected; HEX or S-record text saved
// as UTF-16 (with or without a byte-order mark), which detection would take for a raw
// image, is refused (ImageError).
ImageFormat format_of_content(std::span<const uint8_t> content, std::optional<ImageFormat> forced,
                              const std::string& file);

// The readers. file names the file in the errors. A file without one data byte is
// refused, and so is any fault of any line, before anything is returned. An S-record
// file may end with a count record that agrees in place of an end record, as srec_cat
// writes one without a start address.
Image parse_ihex(std::string_view text, const std::string& file);
Image parse_srec(std::string_view text, const std::string& file);
// content placed at offset; refused when it would reach beyond 4 GiB.
Image raw_image(std::span<const uint8_t> content, uint32_t offset, const std::string& file);
// The same, the bytes moved into the image's one range rather than copied.
Image raw_image(std::vector<uint8_t>&& content, uint32_t offset, const std::string& file);

// The image of a file's content: of the format forced, else of the format detected.
// offset places a raw image; a HEX or S-record image carries its own addresses, so an
// offset other than 0 is refused for it.
Image read_image_content(std::span<const uint8_t> content, std::optional<ImageFormat> forced,
                         uint32_t offset, const std::string& file);

// Refuses (ImageError) an image that reaches beyond a chip of chip_size bytes, naming
// the chip and, for HEX and S-record, the line that reaches beyond it.
void check_fits(const Image& image, uint64_t chip_size, const std::string& chip_name,
                const std::string& file);

// "0x8000", "4096", "64K", "64KiB", "1M", "1MiB" as a number of bytes; K and M are
// 1024 and 1048576. Nothing when the text is not one of these or exceeds 64 bits.
std::optional<uint64_t> parse_size(std::string_view text);

// "START:END" (END is the first address after the region) or "START+LENGTH", each part
// as parse_size takes it. An empty region, one whose end comes before its start, or one
// beyond 4 GiB is refused: the error text says why, and region is left as it was.
std::string parse_region(std::string_view text, AddressRange& region);

}  // namespace qvflash
