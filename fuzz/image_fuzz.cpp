// The image readers on any bytes at all, built twice: ihex_fuzz (QV_FUZZ_IHEX) and
// srec_fuzz. A reader must either refuse the file, naming it and a line the file has, or
// give ranges that hold: ascending, disjoint, never touching, none empty, no more bytes
// than the text has digit pairs. What it gives is written back as records of the same
// format and read again, which must give the same ranges: whatever the reader accepted,
// it understood as a writer would mean it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "board/flash/image.h"

namespace {

using qvflash::Image;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "image_fuzz: %s\n", what);
    std::abort();
  }
}

void append_byte(std::string& text, uint8_t value, uint8_t& sum) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  text += kDigits[value >> 4];
  text += kDigits[value & 15];
  sum = static_cast<uint8_t>(sum + value);
}

// Data records of at most 16 bytes, never across a 64 KiB boundary, each block of 64 KiB
// after an extended linear address record.
[[maybe_unused]] std::string write_ihex(const Image& image) {
  std::string text;
  uint32_t upper = 0;
  for (const qvflash::ImageRange& range : image.ranges) {
    for (size_t i = 0; i < range.bytes.size();) {
      const uint32_t address = range.start + static_cast<uint32_t>(i);
      if (address >> 16 != upper || text.empty()) {
        upper = address >> 16;
        uint8_t sum = 0;
        text += ':';
        for (uint8_t b : {uint8_t{2}, uint8_t{0}, uint8_t{0}, uint8_t{4},
                          static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)})
          append_byte(text, b, sum);
        append_byte(text, static_cast<uint8_t>(0x100 - sum), sum);
        text += '\n';
      }
      const size_t room = size_t{0x10000} - (address & 0xFFFF);
      const size_t length = std::min({size_t{16}, range.bytes.size() - i, room});
      uint8_t sum = 0;
      text += ':';
      append_byte(text, static_cast<uint8_t>(length), sum);
      append_byte(text, static_cast<uint8_t>(address >> 8), sum);
      append_byte(text, static_cast<uint8_t>(address), sum);
      append_byte(text, 0, sum);
      for (size_t k = 0; k < length; ++k) append_byte(text, range.bytes[i + k], sum);
      append_byte(text, static_cast<uint8_t>(0x100 - sum), sum);
      text += '\n';
      i += length;
    }
  }
  return text + ":00000001FF\n";
}

[[maybe_unused]] std::string write_srec(const Image& image) {
  std::string text;
  for (const qvflash::ImageRange& range : image.ranges) {
    for (size_t i = 0; i < range.bytes.size(); i += 16) {
      const uint32_t address = range.start + static_cast<uint32_t>(i);
      const size_t length = std::min<size_t>(16, range.bytes.size() - i);
      uint8_t sum = 0;
      text += "S3";
      append_byte(text, static_cast<uint8_t>(length + 5), sum);
      for (int shift = 24; shift >= 0; shift -= 8)
        append_byte(text, static_cast<uint8_t>(address >> shift), sum);
      for (size_t k = 0; k < length; ++k) append_byte(text, range.bytes[i + k], sum);
      append_byte(text, static_cast<uint8_t>(~sum), sum);
      text += '\n';
    }
  }
  return text + "S70500000000FA\n";
}

Image parse(std::string_view text) {
#ifdef QV_FUZZ_IHEX
  return qvflash::parse_ihex(text, "f");
#else
  return qvflash::parse_srec(text, "f");
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Lines end at LF, CR LF or a CR alone, as the readers count them.
  size_t lines = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
      ++lines;
  }
  // The detection takes any bytes; what it says of them, the reader of that format then
  // reads or refuses (and an UTF-16 text of records is refused), never ending the process.
  try {
    const qvflash::ImageFormat format = qvflash::format_of_content({data, size}, std::nullopt, "f");
    if (format != qvflash::ImageFormat::raw)
      (void)qvflash::read_image_content({data, size}, format, 0, "f");
  } catch (const qvflash::ImageError& error) {
    check(error.file() == "f", "the error names another file");
  }
  Image image;
  try {
    image = parse(text);
  } catch (const qvflash::ImageError& error) {
    check(error.file() == "f", "the error names another file");
    check(error.line() >= 0 && static_cast<size_t>(error.line()) <= lines,
          "the error names a line the file does not have");
    check(std::string_view(error.what()).starts_with("f"), "the message does not name the file");
    return 0;
  }
  check(!image.ranges.empty(), "an accepted file without ranges");
  check(image.highest_line > 0 && static_cast<size_t>(image.highest_line) <= lines,
        "the highest line is not a line of the file");
  uint64_t previous_end = 0;
  for (size_t i = 0; i < image.ranges.size(); ++i) {
    const qvflash::ImageRange& range = image.ranges[i];
    check(!range.bytes.empty(), "an empty range");
    check(i == 0 || range.start > previous_end, "ranges out of order, overlapping or touching");
    check(range.end() <= uint64_t{1} << 32, "a range beyond 4 GiB");
    previous_end = range.end();
  }
  check(image.byte_count() <= size / 2, "more bytes than the text has digit pairs");

#ifdef QV_FUZZ_IHEX
  const std::string again = write_ihex(image);
#else
  const std::string again = write_srec(image);
#endif
  Image reread;
  try {
    reread = parse(again);
  } catch (const qvflash::ImageError& error) {
    std::fprintf(stderr, "image_fuzz: the written image is refused: %s\n", error.what());
    std::abort();
  }
  check(reread.ranges.size() == image.ranges.size(), "written and read again: other ranges");
  for (size_t i = 0; i < image.ranges.size(); ++i) {
    check(reread.ranges[i].start == image.ranges[i].start &&
              reread.ranges[i].bytes == image.ranges[i].bytes,
          "written and read again: other bytes");
  }
  return 0;
}
