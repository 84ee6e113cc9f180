#include "board/flash/image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace qvflash {
namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;  // what 32 address bits reach

std::string hex_text(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string byte_text(unsigned value) { return hex_text(value, 2); }

// The texts below are built by appending rather than by putting a short literal in front
// of a temporary string: GCC 12 at -O3 warns falsely (-Wrestrict) about the latter.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out.append(text);
  out += '"';
  return out;
}

// FILE:LINE, or FILE alone for a fault of the whole file.
std::string place(const std::string& file, int line) {
  std::string out = file;
  if (line > 0) {
    out += ':';
    out += std::to_string(line);
  }
  return out;
}

// A table instead of branches: the readers look at every character of a file of
// megabytes, and this is the inner loop. kNotHex marks what is no hex digit.
constexpr uint8_t kNotHex = 0xFF;
constexpr std::array<uint8_t, 256> make_hex_table() {
  std::array<uint8_t, 256> table{};
  for (uint8_t& value : table) value = kNotHex;
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['A' + i] = static_cast<uint8_t>(10 + i);
    table['a' + i] = static_cast<uint8_t>(10 + i);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kHexValue = make_hex_table();

// Vertical tab and form feed are blanks too: editors and old tools leave them in text.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_hex(char c) { return kHexValue[static_cast<unsigned char>(c)] != kNotHex; }

// Text saved with a byte-order mark (Windows editors write one in front of UTF-8) reads
// as the same text: the mark is no part of the first line.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
std::string_view without_mark(std::string_view text) {
  if (text.substr(0, kUtf8Mark.size()) == kUtf8Mark) text.remove_prefix(kUtf8Mark.size());
  return text;
}

// One line of a text, without its line end and surrounding blanks.
struct Line {
  std::string_view text;
  int number = 0;
};

// The lines of a text. A line ends at LF, CR LF or a CR alone (old Macintosh tools), so
// that a file of CR line ends is as many lines as it shows, not one.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(without_mark(text)) { find_lf(); }

  bool next(Line& line) {
    if (position_ >= text_.size()) return false;
    // The next LF is looked for once and kept: a text of CR line ends has none for
    // megabytes, and looking again for every line would cost the square of its length.
    if (next_lf_ < position_) find_lf();
    size_t end = next_lf_;
    size_t after = end + 1;
    const void* cr = std::memchr(text_.data() + position_, '\r', end - position_);
    if (cr != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - text_.data());
      if (at + 1 != end) {  // a CR alone ends the line; a CR before the LF is the LF's
        end = at;
        after = at + 1;
      }
    }
    size_t first = position_;
    size_t last = end;
    while (first < last && is_blank(text_[first])) ++first;
    while (last > first && is_blank(text_[last - 1])) --last;
    line.text = text_.substr(first, last - first);
    line.number = ++number_;
    position_ = after;
    return true;
  }
  int lines_read() const { return number_; }

 private:
  void find_lf() {
    next_lf_ = text_.find('\n', position_);
    if (next_lf_ == std::string_view::npos) next_lf_ = text_.size();
  }

  std::string_view text_;
  size_t position_ = 0;
  size_t next_lf_ = 0;  // the LF at or after position_ (text_.size() if none is left)
  int number_ = 0;
};

// After a record's hex digits a line may go on with a comment, set off by a blank, ';',
// '#' or '/': annotated files have one after every record.
bool opens_comment(char c) { return is_blank(c) || c == ';' || c == '#' || c == '/'; }

// The end of the record's hex digits in a line, from first on: where its comment begins,
// or where the line ends.
size_t digits_end(std::string_view line, size_t first) {
  size_t end = first;
  while (end < line.size() && is_hex(line[end])) ++end;
  return end;
}

bool starts_srec(std::string_view line) {
  return line.size() >= 2 && (line[0] == 'S' || line[0] == 's') && line[1] >= '0' && line[1] <= '9';
}

// The format a line has the shape of: a record's start, then at least the digits of the
// shortest record (":00000001FF", "S9030000FC"), then nothing or a comment. Raw when
// it has not. A shape, not a checked record: a HEX file whose checksums are wrong is
// still HEX, and its reader says which line is wrong.
ImageFormat format_of_line(std::string_view line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  size_t first = 0;
  size_t shortest = 0;
  ImageFormat format = ImageFormat::raw;
  if (!line.empty() && line[0] == ':') {
    first = 1;
    shortest = 10;
    format = ImageFormat::ihex;
  } else if (starts_srec(line)) {
    first = 2;
    shortest = 8;
    format = ImageFormat::srec;
  } else {
    return ImageFormat::raw;
  }
  const size_t end = digits_end(line, first);
  if (end - first < shortest) return ImageFormat::raw;
  if (end < line.size() && !opens_comment(line[end])) return ImageFormat::raw;
  return format;
}

// The format of a text's first record line: of its first line that is not blank, or with
// any_line of whichever line is the first record.
ImageFormat format_of_lines(std::string_view text, bool any_line) {
  LineReader reader(text);
  Line line;
  while (reader.next(line)) {
    const ImageFormat format = format_of_line(line.text);
    if (format != ImageFormat::raw) return format;
    if (!any_line && !line.text.empty()) return ImageFormat::raw;
  }
  return ImageFormat::raw;
}

// A byte that no text holds: a control character other than the blanks and line ends,
// DEL, or a byte above 0x7F that is not part of a whole UTF-8 character. Returns how
// many bytes from at are text (a UTF-8 character is 2 to 4), 0 for a binary byte.
size_t text_length(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c == '\n' || is_blank(static_cast<char>(c))) return 1;
  if (c < 0xC2 || c > 0xF4) return 0;
  const size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Whether content is text: no stretch of kBinaryStretch binary bytes in a row. A text
// may hold a stray one (a NUL, a DEL, a Latin-1 letter in a comment); a binary image has
// stretches of them everywhere: of random bytes about 60 % are binary, and a stretch of
// 8 comes about once in 130 bytes. Padding of one byte repeated at the end (0x00, 0x1A
// as CP/M and XMODEM pad, 0xFF) is no part of the text and does not count.
constexpr size_t kBinaryStretch = 8;
bool is_text(std::string_view text) {
  size_t end = text.size();
  if (end > 0) {
    const char pad = text[end - 1];
    if (pad == '\0' || pad == '\x1A' || pad == '\xFF') {
      while (end > 0 && text[end - 1] == pad) --end;
    }
  }
  size_t stretch = 0;
  for (size_t at = 0; at < end;) {
    const size_t length = text_length(text, at);
    if (length == 0) {
      if (++stretch == kBinaryStretch) return false;
      ++at;
    } else {
      stretch = 0;
      at += length;
    }
  }
  return true;
}

// The format of content by its lines: of its first line that is not blank, when that is
// a record; else, for content that is text, of its first record line (the reader then
// refuses the lines before it); raw otherwise.
ImageFormat format_of_text(std::string_view text) {
  const ImageFormat first = format_of_lines(text, false);
  if (first != ImageFormat::raw || !is_text(text)) return first;
  return format_of_lines(text, true);
}

// UTF-16 text narrowed to bytes: ASCII as it is, a NUL as NUL, any other character as
// '?' (text, so that a comment in another script is not taken for binary). Only as much
// as it takes to see records: the first MiB of characters.
std::string narrowed(std::span<const uint8_t> content, size_t from, bool little) {
  std::string narrow;
  const size_t end = std::min(content.size(), from + (size_t{2} << 20));
  narrow.reserve((end - from) / 2);
  for (size_t at = from; at + 1 < end; at += 2) {
    const unsigned unit =
        little ? content[at] | (content[at + 1] << 8) : (content[at] << 8) | content[at + 1];
    narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return narrow;
}

// Whether content looks like UTF-16 without a byte-order mark: in its first bytes, most
// of the characters' high bytes are 0 and few of their low bytes, as in ASCII saved as
// UTF-16. Only a first look: the records decide.
bool looks_utf16(std::span<const uint8_t> content, bool little) {
  const size_t sample = std::min<size_t>(content.size(), 512) & ~size_t{1};
  if (sample < 4) return false;
  size_t high_zero = 0;
  size_t low_zero = 0;
  for (size_t at = 0; at < sample; at += 2) {
    high_zero += content[at + (little ? 1 : 0)] == 0 ? 1 : 0;
    low_zero += content[at + (little ? 0 : 1)] == 0 ? 1 : 0;
  }
  const size_t units = sample / 2;
  return high_zero * 2 > units && low_zero * 8 < units;
}

// Refuses HEX or S-record text saved as UTF-16, with or without a byte-order mark, which
// would otherwise go onto the chip as its bytes.
void refuse_utf16_records(std::span<const uint8_t> content, const std::string& file) {
  if (content.size() < 4) return;
  for (const bool little : {true, false}) {
    const bool marked = little ? content[0] == 0xFF && content[1] == 0xFE
                               : content[0] == 0xFE && content[1] == 0xFF;
    if (!marked && !looks_utf16(content, little)) continue;
    const ImageFormat format = format_of_text(narrowed(content, marked ? 2 : 0, little));
    if (format == ImageFormat::raw) continue;
    throw ImageError(file, 1,
                     std::string(format == ImageFormat::ihex ? "Intel HEX" : "S-record") +
                         " text saved as UTF-16, not an image: save it as "
                         "ASCII or UTF-8; --format raw writes the file's bytes as they are");
  }
}

// The bytes of a record's hex digits (after its first characters), into out. Refuses a
// character that is not a hex digit or an odd count of digits; a comment after the
// digits is passed over.
void decode_hex(const Line& line, size_t first, std::vector<uint8_t>& out,
                const std::string& file) {
  const size_t end = digits_end(line.text, first);
  if (end < line.text.size() && !opens_comment(line.text[end])) {
    const auto c = static_cast<unsigned char>(line.text[end]);
    const std::string shown =
        c >= 0x20 && c < 0x7F ? std::string{'\'', static_cast<char>(c), '\''} : byte_text(c);
    throw ImageError(file, line.number,
                     shown + " at column " + std::to_string(end + 1) + " is not a hex digit");
  }
  const std::string_view digits = line.text.substr(first, end - first);
  if (digits.size() % 2 != 0)
    throw ImageError(file, line.number, "an odd number of hex digits: a record is whole bytes");
  out.resize(digits.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(kHexValue[static_cast<unsigned char>(digits[2 * i])] << 4 |
                                  kHexValue[static_cast<unsigned char>(digits[2 * i + 1])]);
  }
}
// A record's data as the readers collect them: the bytes live in one buffer, so that a
// file of thousands of records costs no allocation a record.
struct Record {
  uint64_t start;
  uint32_t length;
  uint32_t offset;  // into the shared data buffer
  int line;
};

class RangeCollector {
 public:
  RangeCollector(std::string file, ImageFormat format) : file_(std::move(file)) {
    image_.format = format;
  }

  void add(uint64_t start, const uint8_t* bytes, uint32_t length, int line) {
    if (length == 0) return;
    if (start + length > kAddressSpace)
      throw ImageError(file_, line,
                       "the record reaches " + hex_text(start + length - 1, 8) +
                           ", beyond the 4 GiB that 32 address bits reach");
    records_.push_back({start, length, static_cast<uint32_t>(data_.size()), line});
    data_.insert(data_.end(), bytes, bytes + length);
    if (start + length > highest_end_) {
      highest_end_ = start + length;
      image_.highest_line = line;
    }
  }

  // The records as ranges: sorted by address, records that meet or overlap joined. Two
  // records that give one address different bytes are refused, naming both lines.
  Image finish() {
    if (records_.empty()) throw ImageError(file_, 0, "the file holds no data records");
    const auto by_address = [](const Record& a, const Record& b) {
      return a.start < b.start || (a.start == b.start && a.line < b.line);
    };
    // Files are nearly always written in address order; the sort is for those that are not.
    if (!std::is_sorted(records_.begin(), records_.end(), by_address))
      std::stable_sort(records_.begin(), records_.end(), by_address);
    for (const Record& record : records_) {
      const uint8_t* bytes = data_.data() + record.offset;
      const uint64_t end = record.start + record.length;
      if (image_.ranges.empty() || record.start > image_.ranges.back().end()) {
        image_.ranges.push_back(
            {static_cast<uint32_t>(record.start), {bytes, bytes + record.length}});
        continue;
      }
      ImageRange& range = image_.ranges.back();
      const uint64_t overlap_end = std::min(end, range.end());
      for (uint64_t a = record.start; a < overlap_end; ++a) {
        const uint8_t before = range.bytes[a - range.start];
        const uint8_t here = bytes[a - record.start];
        if (before != here) refuse_overlap(record, a, here);
      }
      if (end > range.end())
        range.bytes.insert(range.bytes.end(), bytes + (overlap_end - record.start),
                           bytes + record.length);
    }
    return std::move(image_);
  }

 private:
  // Only on the way out: which earlier record (in address order) gave this address a
  // byte of its own.
  [[noreturn]] void refuse_overlap(const Record& record, uint64_t address, uint8_t here) {
    // The range's byte came from the first record, in address order, that covers it.
    int other_line = 0;
    uint8_t other = 0;
    for (const Record& earlier : records_) {
      if (&earlier == &record) break;
      if (address >= earlier.start && address < earlier.start + earlier.length) {
        other_line = earlier.line;
        other = data_[earlier.offset + (address - earlier.start)];
        break;
      }
    }
    // Named at the later line of the two, as a reader of the file meets the conflict.
    const bool record_first = record.line < other_line;
    const int first_line = record_first ? record.line : other_line;
    const int second_line = record_first ? other_line : record.line;
    const uint8_t first_byte = record_first ? here : other;
    const uint8_t second_byte = record_first ? other : here;
    throw ImageError(file_, second_line,
                     "address " + hex_text(address, 5) + " gets " + byte_text(second_byte) +
                         " here and " + byte_text(first_byte) + " in line " +
                         std::to_string(first_line) + ": the records overlap with other bytes");
  }

  std::string file_;
  Image image_;
  std::vector<Record> records_;
  std::vector<uint8_t> data_;
  uint64_t highest_end_ = 0;
};

[[noreturn]] void refuse_after_end(const std::string& file, const Line& line, int end_line) {
  throw ImageError(file, line.number,
                   "a record after the end record of line " + std::to_string(end_line));
}

}  // namespace

ImageError::ImageError(std::string file, int line, const std::string& reason)
    : std::runtime_error(place(file, line) + ": " + reason),
      file_(std::move(file)),
      line_(line),
      reason_(reason) {}

const char* format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::ihex:
      return "ihex";
    case ImageFormat::srec:
      return "srec";
    case ImageFormat::raw:
      break;
  }
  return "raw";
}

std::optional<ImageFormat> format_from_name(std::string_view name) {
  for (ImageFormat format : {ImageFormat::raw, ImageFormat::ihex, ImageFormat::srec}) {
    if (name == format_name(format)) return format;
  }
  return std::nullopt;
}

uint64_t Image::byte_count() const {
  uint64_t count = 0;
  for (const ImageRange& range : ranges) count += range.bytes.size();
  return count;
}

std::vector<AddressRange> Image::covered(AddressRange limit) const {
  std::vector<AddressRange> parts;
  for (const ImageRange& range : ranges) {
    const uint64_t start = std::max<uint64_t>(range.start, limit.start);
    const uint64_t end = std::min(range.end(), limit.end);
    if (start < end) parts.push_back({start, end});
  }
  return parts;
}

void Image::overlay(std::span<uint8_t> chip, AddressRange limit) const {
  limit.end = std::min<uint64_t>(limit.end, chip.size());
  for (const ImageRange& range : ranges) {
    const uint64_t start = std::max<uint64_t>(range.start, limit.start);
    const uint64_t end = std::min(range.end(), limit.end);
    if (start >= end) continue;
    std::memcpy(chip.data() + start, range.bytes.data() + (start - range.start), end - start);
  }
}

ImageFormat detect_format(std::span<const uint8_t> content) {
  return format_of_text(
      without_mark({reinterpret_cast<const char*>(content.data()), content.size()}));
}

ImageFormat format_of_content(std::span<const uint8_t> content, std::optional<ImageFormat> forced,
                              const std::string& file) {
  if (forced) return *forced;
  refuse_utf16_records(content, file);
  return detect_format(content);
}

Image parse_ihex(std::string_view text, const std::string& file) {
  // Record types, numbered as the Intel HEX format numbers them.
  enum : uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegmentAddress = 0x02,  // base = value * 16, offsets wrap inside 64 KiB
    kStartSegmentAddress = 0x03,     // CS:IP of an 8086 start: nothing to write
    kExtendedLinearAddress = 0x04,   // the upper 16 bits of the address
    kStartLinearAddress = 0x05,      // EIP of a 386 start: nothing to write
  };
  RangeCollector ranges(file, ImageFormat::ihex);
  LineReader reader(text);
  Line line;
  std::vector<uint8_t> bytes;
  uint64_t base = 0;
  bool segment_base = false;
  int end_line = 0;
  while (reader.next(line)) {
    if (line.text.empty()) continue;
    if (line.text[0] != ':')
      throw ImageError(file, line.number, "not an Intel HEX record: it does not start with ':'");
    if (end_line != 0) refuse_after_end(file, line, end_line);
    decode_hex(line, 1, bytes, file);
    if (bytes.size() < 5)
      throw ImageError(file, line.number,
                       "the record is too short: length, address, type and checksum are 5 bytes");
    const unsigned length = bytes[0];
    if (bytes.size() != 5 + length)
      throw ImageError(file, line.number,
                       "the record has " + std::to_string(bytes.size() - 5) +
                           " data bytes, its length byte says " + std::to_string(length));
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    const auto wanted = static_cast<uint8_t>(0x100 - sum);
    if (bytes.back() != wanted)
      throw ImageError(
          file, line.number,
          "checksum " + byte_text(bytes.back()) + ", the record's bytes need " + byte_text(wanted));
    const unsigned offset = bytes[1] << 8 | bytes[2];
    const uint8_t type = bytes[3];
    const uint8_t* data = bytes.data() + 4;
    const auto need_length = [&](unsigned wanted_length, const char* what) {
      if (length != wanted_length)
        throw ImageError(file, line.number,
                         std::string(what) + " has " + std::to_string(wanted_length) +
                             " data bytes, this one " + std::to_string(length));
    };
    switch (type) {
      case kData:
        if (segment_base && offset + length > 0x10000)
          throw ImageError(file, line.number,
                           "the record runs past the end of its 64 KiB segment, where its "
                           "addresses would wrap");
        ranges.add(base + offset, data, length, line.number);
        break;
      case kEndOfFile:
        need_length(0, "an end record");
        end_line = line.number;
        break;
      case kExtendedSegmentAddress:
        need_length(2, "an extended segment address record");
        base = uint64_t{static_cast<unsigned>(data[0] << 8 | data[1])} << 4;
        segment_base = true;
        break;
      case kExtendedLinearAddress:
        need_length(2, "an extended linear address record");
        base = uint64_t{static_cast<unsigned>(data[0] << 8 | data[1])} << 16;
        segment_base = false;
        break;
      case kStartSegmentAddress:
        need_length(4, "a start segment address record");
        break;
      case kStartLinearAddress:
        need_length(4, "a start linear address record");
        break;
      default:
        throw ImageError(
            file, line.number,
            "record type " + byte_text(type) + " is not an Intel HEX record type (00 to 05)");
    }
  }
  if (end_line == 0)
    throw ImageError(file, std::max(reader.lines_read(), 1),
                     "the file ends without an end record (:00000001FF)");
  return ranges.finish();
}

Image parse_srec(std::string_view text, const std::string& file) {
  RangeCollector ranges(file, ImageFormat::srec);
  LineReader reader(text);
  Line line;
  std::vector<uint8_t> bytes;
  uint64_t data_records = 0;
  int end_line = 0;
  bool counted_last = false;  // the last record so far is a count record that agrees
  while (reader.next(line)) {
    if (line.text.empty()) continue;
    counted_last = false;
    if (!starts_srec(line.text))
      throw ImageError(file, line.number,
                       "not an S-record: it does not start with S and a digit (S0 to S9)");
    const int type = line.text[1] - '0';
    if (end_line != 0) refuse_after_end(file, line, end_line);
    if (type == 4) throw ImageError(file, line.number, "S4 is a reserved record type");
    decode_hex(line, 2, bytes, file);
    if (bytes.empty()) throw ImageError(file, line.number, "the record has no count byte");
    const unsigned count = bytes[0];
    if (bytes.size() != 1 + count)
      throw ImageError(file, line.number,
                       "the record has " + std::to_string(bytes.size() - 1) +
                           " bytes after its count, the count says " + std::to_string(count));
    // S0 header, S1/S5/S9: 16-bit addresses; S2/S6/S8: 24-bit; S3/S7: 32-bit.
    static constexpr int kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    const int address_bytes = kAddressBytes[type];
    if (count < static_cast<unsigned>(address_bytes) + 1)
      throw ImageError(file, line.number,
                       "the count byte says " + std::to_string(count) + ", an S" +
                           std::to_string(type) + " record needs at least " +
                           std::to_string(address_bytes + 1) + " (address and checksum)");
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    const auto wanted = static_cast<uint8_t>(~sum);
    if (bytes.back() != wanted)
      throw ImageError(
          file, line.number,
          "checksum " + byte_text(bytes.back()) + ", the record's bytes need " + byte_text(wanted));
    uint64_t address = 0;
    for (int i = 0; i < address_bytes; ++i) address = address << 8 | bytes[1 + i];
    const uint8_t* data = bytes.data() + 1 + address_bytes;
    const auto length = static_cast<uint32_t>(count - address_bytes - 1);
    switch (type) {
      case 0:  // the header: a name, nothing to write
        break;
      case 1:
      case 2:
      case 3:
        ranges.add(address, data, length, line.number);
        ++data_records;
        break;
      case 5:
      case 6:
        // The count of data records so far: a file that lost or doubled lines says so.
        if (length != 0)
          throw ImageError(file, line.number,
                           "a count record has no data bytes, this one " + std::to_string(length));
        if (address != (data_records & (type == 5 ? 0xFFFF : 0xFFFFFF)))
          throw ImageError(file, line.number,
                           "the count record says " + std::to_string(address) +
                               " data records, the file has " + std::to_string(data_records));
        counted_last = true;
        break;
      default:  // 7, 8, 9: the end, with the start address
        if (length != 0)
          throw ImageError(file, line.number,
                           "an end record has no data bytes, this one " + std::to_string(length));
        end_line = line.number;
        break;
    }
  }
  // srec_cat leaves the end record out unless it is given a start address, and ends with
  // the count record instead: a count that agrees as the last record says the file is
  // whole as well as an end record would.
  if (end_line == 0 && !counted_last)
    throw ImageError(file, std::max(reader.lines_read(), 1),
                     "the file ends without an end record (S7, S8 or S9) or a count record "
                     "(S5, S6) that gives its number of data records");
  return ranges.finish();
}

Image raw_image(std::span<const uint8_t> content, uint32_t offset, const std::string& file) {
  return raw_image(std::vector<uint8_t>(content.begin(), content.end()), offset, file);
}

Image raw_image(std::vector<uint8_t>&& content, uint32_t offset, const std::string& file) {
  if (content.empty()) throw ImageError(file, 0, "the file is empty");
  if (uint64_t{offset} + content.size() > kAddressSpace)
    throw ImageError(file, 0,
                     "at offset " + hex_text(offset, 5) + " the image reaches beyond 4 GiB");
  Image image;
  image.format = ImageFormat::raw;
  image.ranges.push_back({offset, std::move(content)});
  return image;
}

Image read_image_content(std::span<const uint8_t> content, std::optional<ImageFormat> forced,
                         uint32_t offset, const std::string& file) {
  const ImageFormat format = format_of_content(content, forced, file);
  if (format == ImageFormat::raw) return raw_image(content, offset, file);
  if (offset != 0)
    throw ImageError(file, 0,
                     std::string("an offset places a raw image; this ") +
                         (format == ImageFormat::ihex ? "Intel HEX" : "S-record") +
                         " file carries its own addresses");
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  return format == ImageFormat::ihex ? parse_ihex(text, file) : parse_srec(text, file);
}

void check_fits(const Image& image, uint64_t chip_size, const std::string& chip_name,
                const std::string& file) {
  if (image.end() <= chip_size) return;
  const std::string chip = chip_name + "'s " + std::to_string(chip_size) + " bytes";
  if (image.format == ImageFormat::raw) {
    const ImageRange& range = image.ranges.back();
    const std::string where = range.start == 0 ? "" : " from " + hex_text(range.start, 5);
    throw ImageError(file, 0,
                     std::to_string(range.bytes.size()) + " bytes" + where + " do not fit the " +
                         chip + "; nothing was written");
  }
  throw ImageError(file, image.highest_line,
                   "the record reaches " + hex_text(image.end() - 1, 5) + ", beyond the " + chip +
                       "; nothing was written");
}

std::optional<uint64_t> parse_size(std::string_view text) {
  uint64_t unit = 1;
  for (const auto& [suffix, factor] : {std::pair<std::string_view, uint64_t>{"KiB", 1024},
                                       {"MiB", 1024 * 1024},
                                       {"K", 1024},
                                       {"M", 1024 * 1024}}) {
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      unit = factor;
      text.remove_suffix(suffix.size());
      break;
    }
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const int digit = kHexValue[static_cast<unsigned char>(c)];
    if (digit >= base) return std::nullopt;  // kNotHex among them
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (value > UINT64_MAX / unit) return std::nullopt;
  return value * unit;
}

std::string parse_region(std::string_view text, AddressRange& region) {
  const size_t colon = text.find(':');
  const size_t plus = text.find('+');
  if ((colon == std::string_view::npos) == (plus == std::string_view::npos))
    return quoted(text) + " is not START:END or START+LENGTH";
  const bool has_length = plus != std::string_view::npos;
  const size_t split = has_length ? plus : colon;
  const std::optional<uint64_t> start = parse_size(text.substr(0, split));
  const std::optional<uint64_t> second = parse_size(text.substr(split + 1));
  if (!start || !second)
    return quoted(text) + ": addresses and lengths are numbers such as 4096, 0x1000, 4K or 1MiB";
  if (*start >= kAddressSpace || (has_length && *second > kAddressSpace))
    return "the region reaches beyond 4 GiB";
  const uint64_t end = has_length ? *start + *second : *second;
  if (end <= *start)
    return quoted(text) + " is an empty region" +
           (has_length ? "" : ": END is the first address after it");
  if (end > kAddressSpace) return "the region reaches beyond 4 GiB";
  region = {*start, end};
  return {};
}

}  // namespace qvflash
