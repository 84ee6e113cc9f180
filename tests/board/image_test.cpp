// The image readers: every record type and fault by a table of small files, and Debian's
// srec_cat as the reference for what a file's bytes are.
#include "board/flash/image.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using qvflash::AddressRange;
using qvflash::Image;
using qvflash::ImageError;
using qvflash::ImageFormat;

// The span only points into the text, so the text must outlive it. A temporary string passed
// straight into a call is fine, because it lives until that whole expression ends.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One Intel HEX record with its right checksum.
std::string ihex(uint8_t type, uint16_t address, std::vector<uint8_t> data) {
  // The record's bytes in file order: data length, address high byte, address low byte, type. The
  // length is a single byte, so data may hold at most 255 bytes.
  std::vector<uint8_t> record = {static_cast<uint8_t>(data.size()),
                                 static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                 type};
  record.insert(record.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
  // The checksum makes all the record's bytes add up to 0 modulo 256. For ihex(0, 0, {1, 2}) the
  // sum is 02+00+00+00+01+02 = 0x05, so it is 0xFB and the line reads :020000000102FB. A sum of 0
  // gives 0x100, which the cast cuts to 0x00.
  record.push_back(static_cast<uint8_t>(0x100 - sum));
  std::string line = ":";
  // Two hex digits and the NUL that snprintf adds.
  char digits[3];
  for (uint8_t b : record) {
    std::snprintf(digits, sizeof(digits), "%02X", b);
    line += digits;
  }
  return line + "\n";
}

// One S-record of type 0 to 9 with address_bytes of address and its right checksum.
std::string srec(int type, uint32_t address, std::vector<uint8_t> data) {
  // Indexed by the record type, so type must be 0 to 9: S2, S6 and S8 carry three address bytes,
  // S3 and S7 four, the others two. For S5 and S6 the address field holds the number of data
  // records.
  static constexpr int kAddressBytes[10] = {2, 2, 3, 4, 2, 2, 3, 4, 3, 2};
  const int width = kAddressBytes[type];
  // The count covers everything after itself: address, data and checksum. An S1 record with two
  // data bytes says 2 + 2 + 1 = 5.
  std::vector<uint8_t> record = {static_cast<uint8_t>(width + data.size() + 1)};
  // Highest address byte first. Bits above the type's width are dropped without notice, so a row
  // must pick a type wide enough for its address.
  for (int i = width - 1; i >= 0; --i) record.push_back(static_cast<uint8_t>(address >> (8 * i)));
  record.insert(record.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
  // S-records take the complement of the sum, not its negative as Intel HEX does. For srec(1, 0,
  // {1, 2}) the sum is 05+00+00+01+02 = 0x08, and the checksum is 0xF7.
  record.push_back(static_cast<uint8_t>(~sum));
  std::string line = "S" + std::to_string(type);
  char digits[3];
  for (uint8_t b : record) {
    std::snprintf(digits, sizeof(digits), "%02X", b);
    line += digits;
  }
  return line + "\n";
}

// The end record: no data, address 0, type 1. Its bytes add up to 1, hence the checksum 0xFF.
const std::string kIhexEnd = ":00000001FF\n";

// Reads with the format forced, so detection plays no part here. The offset is 0, as HEX and
// S-records bring their own addresses, and "t" is the file name that the error checks below look
// for.
Image parse(ImageFormat format, const std::string& text) {
  return qvflash::read_image_content(bytes_of(text), format, 0, "t");
}

// One unbroken stretch of bytes an image should hold. A hole in the file shows as the gap between
// two of these.
struct Expected {
  uint32_t start;
  std::vector<uint8_t> bytes;
};

// Compares in order, so the expected ranges must be listed by rising address and already joined
// where they touch. The size check is an ASSERT because the loop indexes both lists; it leaves
// only this function, and the calling test goes on.
void expect_ranges(const Image& image, const std::vector<Expected>& expected) {
  ASSERT_EQ(image.ranges.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("range " + std::to_string(i));
    EXPECT_EQ(image.ranges[i].start, expected[i].start);
    EXPECT_EQ(image.ranges[i].bytes, expected[i].bytes);
  }
}

// A file that must be accepted: the format its content should be detected as, and the ranges it
// should give.
struct GoodFile {
  const char* name;
  ImageFormat format;
  std::string text;
  std::vector<Expected> ranges;
};

TEST(image_test, good_files_give_their_ranges_and_keep_their_holes) {
  // In the first row the segment record 0x1000 counts in units of 16 bytes, so address 4 lands at
  // 0x10000 + 4 = 0x10004. The linear record 0x0002 is the upper half of the address, so 0xFFFE
  // lands at 0x2FFFE, and its three bytes run on across the 64 KiB boundary to 0x30000. In the
  // second row the records share 0x101 and 0x102 with equal bytes, so they merge into one range.
  const std::vector<GoodFile> rows = {
      {"HEX: holes, segment and linear bases, both start records",
       ImageFormat::ihex,
       ihex(0, 0x0000, {1, 2, 3, 4}) + ihex(0, 0x0010, {5, 6}) + ihex(2, 0, {0x10, 0x00}) +
           ihex(0, 0x0004, {7}) + ihex(3, 0, {0, 0, 0, 0}) + ihex(4, 0, {0x00, 0x02}) +
           ihex(0, 0xFFFE, {8, 9, 10}) + ihex(5, 0, {0, 0, 1, 0}) + kIhexEnd,
       {{0x00000, {1, 2, 3, 4}}, {0x10, {5, 6}}, {0x10004, {7}}, {0x2FFFE, {8, 9, 10}}}},
      {"HEX: records that meet join, an equal overlap is one, out of order is sorted",
       ImageFormat::ihex,
       ihex(0, 0x0102, {3, 4}) + ihex(0, 0x0100, {1, 2}) + ihex(0, 0x0101, {2, 3}) + kIhexEnd,
       {{0x100, {1, 2, 3, 4}}}},
      {"HEX: lower-case digits, CRLF, blank lines and blanks around records",
       ImageFormat::ihex,
       "\r\n  :02000000abcd86\r\n\r\n\t:00000001ff  \r\n\n",
       {{0, {0xAB, 0xCD}}}},
      {"S-record: header, 16, 24 and 32-bit data, count, 32-bit end",
       ImageFormat::srec,
       srec(0, 0, {'h', 'i'}) + srec(1, 0x1234, {1, 2}) + srec(2, 0x0A0000, {3}) +
           srec(3, 0x12345678, {4, 5}) + srec(5, 3, {}) + srec(7, 0, {}),
       {{0x1234, {1, 2}}, {0x0A0000, {3}}, {0x12345678, {4, 5}}}},
      {"S-record: 24-bit count, S8 end, a blank last line",
       ImageFormat::srec,
       srec(2, 0x000010, {9}) + srec(6, 1, {}) + srec(8, 0, {}) + "\n",
       {{0x10, {9}}}},
      {"S-record: lower-case, CRLF",
       ImageFormat::srec,
       "S1050000aa55fb\r\nS9030000fc\r\n",
       {{0, {0xAA, 0x55}}}},
      {"HEX saved with a UTF-8 byte-order mark, as Windows editors save it",
       ImageFormat::ihex,
       "\xEF\xBB\xBF" + ihex(0, 0x0200, {1, 2}) + kIhexEnd,
       {{0x200, {1, 2}}}},
      {"S-record with the mark in front of a blank line",
       ImageFormat::srec,
       "\xEF\xBB\xBF\r\n" + srec(1, 0x0300, {3}) + srec(9, 0, {}),
       {{0x300, {3}}}},
      {"HEX with CR line ends alone, as old Macintosh tools end lines",
       ImageFormat::ihex,
       ":020000000102FB\r:020010000304E7\r:00000001FF\r",
       {{0, {1, 2}}, {0x10, {3, 4}}}},
      {"S-record in lower case, records and digits",
       ImageFormat::srec,
       "s00600004844521b\ns1050000aa55fb\ns9030000fc\n",
       {{0, {0xAA, 0x55}}}},
      {"HEX with a comment after every record",
       ImageFormat::ihex,
       ":020000000102FB ; reset vector\n:0100020003FA\t# third byte\n:00000001FF;end\n",
       {{0, {1, 2, 3}}}},
      {"S-record ended by its count record, as srec_cat writes it without a start address",
       ImageFormat::srec,
       srec(0, 0, {'h'}) + srec(1, 0x10, {1}) + srec(1, 0x11, {2}) + srec(5, 2, {}),
       {{0x10, {1, 2}}}},
      {"HEX between vertical tabs and form feeds",
       ImageFormat::ihex,
       "\f\n\v:020000000102FB\f\n:00000001FF\v\n",
       {{0, {1, 2}}}},
  };
  for (const GoodFile& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(qvflash::detect_format(bytes_of(row.text)), row.format);
    // An unexpected refusal is caught here, so that it fails this row with the reader's own
    // message and the remaining rows still run.
    try {
      const Image image = parse(row.format, row.text);
      EXPECT_EQ(image.format, row.format);
      expect_ranges(image, row.ranges);
    } catch (const ImageError& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// A file that must be refused. A line of 0 stands for a fault of the file as a whole, such as
// having no data records.
struct BadFile {
  const char* name;
  ImageFormat format;
  std::string text;
  int line;
  const char* reason;  // a part of the reason
};

TEST(image_test, every_fault_is_refused_with_its_line_and_reason) {
  const std::string data = ihex(0, 0, {1, 2});  // ":020000000102FB"
  const std::string s1 = srec(1, 0, {1, 2});    // "S10500000102F7"
  const std::string s9 = srec(9, 0, {});
  const std::vector<BadFile> rows = {
      {"HEX checksum", ImageFormat::ihex, ":020000000102FA\n" + kIhexEnd, 1,
       "checksum 0xFA, the record's bytes need 0xFB"},
      {"HEX length byte longer than the record", ImageFormat::ihex,
       data + ":030000000102FA\n" + kIhexEnd, 2, "has 2 data bytes, its length byte says 3"},
      {"HEX too short for a record", ImageFormat::ihex, ":0000\n" + kIhexEnd, 1, "too short"},
      {"HEX odd digits", ImageFormat::ihex, ":020000000102FB0\n" + kIhexEnd, 1, "odd number"},
      {"HEX not a hex digit", ImageFormat::ihex, ":0200000001G2FB\n" + kIhexEnd, 1,
       "'G' at column 12 is not a hex digit"},
      {"HEX line that is no record", ImageFormat::ihex, data + "; a comment\n" + kIhexEnd, 2,
       "not an Intel HEX record"},
      {"HEX without an end record", ImageFormat::ihex, data + data, 2, "without an end record"},
      {"HEX record after the end", ImageFormat::ihex, data + kIhexEnd + data, 3,
       "after the end record of line 2"},
      {"HEX unknown record type", ImageFormat::ihex, ihex(6, 0, {}) + kIhexEnd, 1,
       "record type 0x06 is not an Intel HEX record type"},
      {"HEX extended address of three bytes", ImageFormat::ihex, ihex(4, 0, {0, 1, 2}) + kIhexEnd,
       1, "extended linear address record has 2 data bytes"},
      {"HEX end record with data", ImageFormat::ihex, data + ihex(1, 0, {0}), 2,
       "an end record has 0 data bytes"},
      {"HEX overlap with other bytes", ImageFormat::ihex,
       ihex(0, 0x10, {1, 2, 3}) + ihex(0, 0x20, {0}) + ihex(0, 0x11, {2, 4}) + kIhexEnd, 3,
       "address 0x00012 gets 0x04 here and 0x03 in line 1"},
      {"HEX overlap, the later line first in address order", ImageFormat::ihex,
       ihex(0, 0x12, {3, 4}) + ihex(0, 0x10, {1, 2, 9}) + kIhexEnd, 2,
       "address 0x00012 gets 0x09 here and 0x03 in line 1"},
      {"HEX record past its 64 KiB segment", ImageFormat::ihex,
       ihex(2, 0, {0x10, 0}) + ihex(0, 0xFFFF, {1, 2}) + kIhexEnd, 2, "64 KiB segment"},
      {"HEX beyond 4 GiB", ImageFormat::ihex,
       ihex(4, 0, {0xFF, 0xFF}) + ihex(0, 0xFFFF, {1, 2}) + kIhexEnd, 2, "beyond the 4 GiB"},
      {"HEX without data", ImageFormat::ihex, ihex(4, 0, {0, 1}) + kIhexEnd, 0, "no data records"},
      {"S-record checksum", ImageFormat::srec, "S105000001020A\n" + s9, 1,
       "checksum 0x0A, the record's bytes need 0xF7"},
      {"S-record count longer than the record", ImageFormat::srec, "S10600000102F6\n" + s9, 1,
       "5 bytes after its count, the count says 6"},
      {"S-record count too small for the address", ImageFormat::srec, "S2030000FC\n" + s9, 1,
       "an S2 record needs at least 4"},
      {"S-record reserved S4", ImageFormat::srec, s1 + "S4030000FC\n" + s9, 2, "S4 is a reserved"},
      {"S-record line that is no record", ImageFormat::srec, s1 + "Sx\n" + s9, 2,
       "not an S-record"},
      {"S-record without an end record", ImageFormat::srec, s1 + srec(1, 2, {3}), 2,
       "without an end record"},
      {"S-record without an end record, a count record before its last data", ImageFormat::srec,
       s1 + srec(5, 1, {}) + srec(1, 2, {3}), 3, "without an end record"},
      {"HEX comment without a blank after the digits", ImageFormat::ihex,
       ":020000000102FBx\n" + kIhexEnd, 1, "'x' at column 16 is not a hex digit"},
      {"S-record after the end", ImageFormat::srec, s1 + s9 + s1, 3,
       "after the end record of line 2"},
      {"S-record count record that disagrees", ImageFormat::srec, s1 + srec(5, 2, {}) + s9, 2,
       "says 2 data records, the file has 1"},
      {"S-record overlap with other bytes", ImageFormat::srec, s1 + srec(3, 1, {7}) + s9, 2,
       "address 0x00001 gets 0x07 here and 0x02 in line 1"},
      {"S-record end record with data", ImageFormat::srec, s1 + srec(9, 0, {1}), 2,
       "an end record has no data bytes"},
      {"S-record without data", ImageFormat::srec, srec(0, 0, {'x'}) + s9, 0, "no data records"},
  };
  for (const BadFile& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      // The image is of no interest: returning at all is the failure, and the checks sit in the
      // handler.
      parse(row.format, row.text);
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& error) {
      EXPECT_EQ(error.file(), "t");
      EXPECT_EQ(error.line(), row.line) << error.what();
      // Only a part of the reason is compared, so the wording around it may change without
      // touching the table.
      EXPECT_NE(error.reason().find(row.reason), std::string::npos) << error.what();
      // The message opens with the file and line, as "t:2: ", or with "t: " alone when the fault
      // has no line.
      const std::string where = row.line > 0 ? "t:" + std::to_string(row.line) + ": " : "t: ";
      // Searching backwards from position 0 can match only at the very start, so this tests a
      // prefix. A match elsewhere in the message gives npos and fails.
      EXPECT_EQ(std::string(error.what()).rfind(where, 0), 0u) << error.what();
    }
  }
}

TEST(image_test, the_content_decides_the_format_and_a_forced_one_holds) {
  struct Row {
    const char* name;
    // A std::string, because some contents hold NUL bytes and must be built with an explicit
    // length. The 12 in the colon row counts the three characters ":10", the NUL and eight 0xFF
    // bytes.
    std::string content;
    ImageFormat format;
  };
  const std::vector<Row> rows = {
      {"HEX after blank lines", "\n\r\n" + kIhexEnd, ImageFormat::ihex},
      {"S-record", "S9030000FC\n", ImageFormat::srec},
      {"binary that starts with a colon", std::string(":10\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12),
       ImageFormat::raw},
      {"text that is no record", "Sx: hello world\n", ImageFormat::raw},
      // A line that does not belong in front of the records: the reader refuses it.
      {"HEX after a line of other text", "; made by a tool\r\n" + kIhexEnd, ImageFormat::ihex},
      {"S-record after a line of other text", "header\nS9030000FC\n", ImageFormat::srec},
      // A stray byte that no text holds does not make text binary; a stretch of them does.
      {"two control bytes in front of a record", std::string("\x01\x02\n", 3) + kIhexEnd,
       ImageFormat::ihex},
      {"a record in binary", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\n", 9) + kIhexEnd,
       ImageFormat::raw},
      {"a record cut short", ":0000\n", ImageFormat::raw},
      {"a record in text padded as XMODEM pads it", "hi\n" + kIhexEnd + std::string(100, '\x1A'),
       ImageFormat::ihex},
      {"an S-record after a line in another script",
       "# \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99\nS9030000FC\n",
       ImageFormat::srec},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(qvflash::detect_format(bytes_of(row.content)), row.format);
  }
  // A HEX file forced to be raw is its text, placed at the offset.
  const Image raw = qvflash::read_image_content(bytes_of(kIhexEnd), ImageFormat::raw, 0x100, "t");
  // The end record's text is 12 bytes with its newline, so the one range runs from 0x100 up to
  // 0x10C.
  expect_ranges(raw, {{0x100, {kIhexEnd.begin(), kIhexEnd.end()}}});
  // Text forced to be HEX is refused at its first line.
  EXPECT_THROW(qvflash::read_image_content(bytes_of("hello\n"), ImageFormat::ihex, 0, "t"),
               ImageError);
  // HEX or S-record text saved as UTF-16 is refused at its first line, not taken for a
  // raw image; forced raw, it is its bytes.
  const auto utf16 = [](const std::string& text, bool little) {
    // The byte-order mark U+FEFF, low byte first or high byte first.
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    // Each character becomes two bytes, itself and a zero, with the zero last in little-endian
    // order. That is enough for the ASCII text of records: ':' becomes 3A 00 or 00 3A.
    for (const char c : text) {
      out += little ? c : '\0';
      out += little ? '\0' : c;
    }
    return out;
  };
  for (const std::string& text : {utf16(ihex(0, 0, {1}) + kIhexEnd, true),
                                  utf16("\r\n" + srec(1, 0, {1}) + srec(9, 0, {}), false)}) {
    try {
      qvflash::read_image_content(bytes_of(text), std::nullopt, 0, "t");
      ADD_FAILURE() << "UTF-16 records taken as an image";
    } catch (const ImageError& error) {
      EXPECT_EQ(error.line(), 1);
      EXPECT_NE(error.reason().find("UTF-16"), std::string::npos) << error.what();
    }
    // Forced raw, nothing is stripped or converted: the two bytes of the mark and all the zeros
    // count towards the size.
    EXPECT_EQ(qvflash::read_image_content(bytes_of(text), ImageFormat::raw, 0, "t")
                  .ranges.front()
                  .bytes.size(),
              text.size());
  }
  // Without a byte-order mark, as some tools save UTF-16, the same.
  for (const bool little : {true, false}) {
    // Cutting the first two bytes removes the mark, so the reader has only the pattern of zero
    // bytes to go by: after each character in one order, before it in the other.
    const std::string text = utf16(":020000000102FB\r\n" + kIhexEnd, little).substr(2);
    try {
      qvflash::read_image_content(bytes_of(text), std::nullopt, 0, "t");
      ADD_FAILURE() << "UTF-16 records without a mark taken as an image";
    } catch (const ImageError& error) {
      // The reason has to name the record format as well as the encoding, which shows that the
      // records were recognised through the zeros.
      EXPECT_NE(error.reason().find("Intel HEX text saved as UTF-16"), std::string::npos)
          << error.what();
    }
  }
  // UTF-16 that is no record text is a raw image like any other bytes.
  EXPECT_EQ(
      qvflash::read_image_content(bytes_of(utf16("hello\n", true)), std::nullopt, 0, "t").format,
      ImageFormat::raw);
  // A HEX file carries its own addresses: an offset for it is refused, not ignored.
  EXPECT_THROW(
      qvflash::read_image_content(bytes_of(ihex(0, 0, {1}) + kIhexEnd), std::nullopt, 0x1000, "t"),
      ImageError);
}

// Text that holds records, however it was saved, is read as its records or refused at a
// line with the reason: never taken for a raw image.
TEST(image_test, text_with_records_is_read_or_refused_never_raw) {
  // Unlike the tables above, a row here states no format: detection and reading run together, as
  // for a file whose format nobody forced.
  struct Row {
    const char* name;
    std::string text;
    std::vector<Expected> ranges;  // empty: refused at line, saying reason
    int line = 0;
    const char* reason = "";
  };
  // This record is :020010000102EB, 15 characters long, which is why the NUL put right behind it
  // is reported at column 16. Its bytes before the checksum add up to 0x15, and 0x100 - 0x15 =
  // 0xEB.
  const std::string data = ihex(0, 0x10, {1, 2});
  const std::vector<Row> rows = {
      {"a first line that is a comment in UTF-8",
       "# (c) M\xC3\xBCller\n" + data + kIhexEnd,
       {},
       1,
       "not an Intel HEX record"},
      {"the same in Latin-1",
       "# (c) M\xFCller\n" + data + kIhexEnd,
       {},
       1,
       "not an Intel HEX record"},
      {"a NUL after the first record",
       ":020010000102EB" + std::string(1, '\0') + "\n" + kIhexEnd,
       {},
       1,
       "0x00 at column 16 is not a hex digit"},
      {"a DEL on the first line", "\x7F" + data + kIhexEnd, {}, 1, "not an Intel HEX record"},
      {"a vertical tab and a form feed on the first line",
       "\v" + data + "\f" + kIhexEnd,
       {{0x10, {1, 2}}}},
      {"S-records in lower case after a Latin-1 header",
       "Kopf: \xC4nderung\n" + std::string("s1050000aa55fb\ns9030000fc\n"),
       {},
       1,
       "not an S-record"},
      {"CR line ends after a line of other text",
       "made by a tool\r:020010000102EB\r:00000001FF\r",
       {},
       1,
       "not an Intel HEX record"},
      {"CR line ends with a bad record",
       ":020010000102EB\r:020000000102FA\r:00000001FF\r",
       {},
       2,
       "checksum 0xFA"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      const Image image = qvflash::read_image_content(bytes_of(row.text), std::nullopt, 0, "t");
      EXPECT_NE(image.format, ImageFormat::raw);
      // Reaching this point means the text was accepted, which is right only for a row that lists
      // ranges.
      if (row.ranges.empty())
        ADD_FAILURE() << "accepted";
      else
        expect_ranges(image, row.ranges);
    } catch (const ImageError& error) {
      // A refusal is right only for a row without ranges. For a row that should have been read,
      // this prints why it was not.
      EXPECT_TRUE(row.ranges.empty()) << error.what();
      EXPECT_EQ(error.line(), row.line) << error.what();
      EXPECT_NE(error.reason().find(row.reason), std::string::npos) << error.what();
    }
  }
}

// Random images stay raw, also with a whole record on a line of their own in them: that
// a record's shape, length and checksum come together by chance is about 1e-13 in 512
// KiB, but a binary image may hold the text of one (a firmware that writes HEX). Binary
// bytes in a stretch of 8 or more, which a random image holds every 130 bytes or so, tell
// it from text.
TEST(image_test, random_images_stay_raw_with_a_record_in_them) {
  // The newline in front ends whatever random bytes come before, so the record stands at the start
  // of a line. The whole insert is 1 + 16 + 12 = 29 bytes.
  const std::string record = "\n" + ihex(0, 0x10, {1, 2}) + kIhexEnd;
  // One buffer serves all the seeds. Its size is a multiple of 4, so the word copies below fill it
  // exactly and leave nothing of the previous seed or its record.
  std::vector<uint8_t> image(512 * 1024);
  for (unsigned seed = 0; seed < 400; ++seed) {
    std::mt19937 random(seed);
    for (size_t i = 0; i < image.size(); i += 4) {
      const uint32_t word = random();
      std::memcpy(image.data() + i, &word, 4);
    }
    // Even seeds test plain random bytes, odd seeds the same kind of image with the record written
    // over a part of it. The position is kept below size minus record length, so the copy ends
    // inside the buffer.
    if (seed % 2 == 1) {
      const size_t at = random() % (image.size() - record.size());
      std::copy(record.begin(), record.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Stops at the first failure. The seed in the message is enough to build the same image again,
    // since mt19937 gives the same numbers for a seed everywhere.
    ASSERT_EQ(qvflash::format_of_content(image, std::nullopt, "t"), ImageFormat::raw)
        << "seed " << seed;
  }
}

TEST(image_test, an_image_beyond_the_chip_is_refused_at_the_line_that_reaches_it) {
  const Image hex = parse(ImageFormat::ihex, ihex(0, 0x7FF0, {1}) + ihex(0, 0xFFFF, {2}) +
                                                 ihex(0, 0x0000, {3}) + kIhexEnd);
  // The highest byte sits at 0xFFFF, so a chip of 0x10000 bytes is just large enough. One byte
  // less, as below, has 0xFFFE as its last address.
  EXPECT_NO_THROW(qvflash::check_fits(hex, 0x10000, "SST39SF010A", "t"));
  try {
    qvflash::check_fits(hex, 0xFFFF, "X", "t.hex");
    ADD_FAILURE() << "fits";
  } catch (const ImageError& error) {
    EXPECT_STREQ(error.what(),
                 "t.hex:2: the record reaches 0x0FFFF, beyond the X's 65535 bytes; "
                 "nothing was written");
  }
  // Sixteen bytes at 0xFFF0 end exactly at 0x10000, so again one size fits and the next smaller
  // does not. At 0xFFFFFFF8 they would end at 0x100000008, beyond 32-bit addresses, and raw_image
  // itself refuses them before there is a chip to compare with.
  const std::vector<uint8_t> data(16, 0);
  const Image raw = qvflash::raw_image(data, 0xFFF0, "t.bin");
  EXPECT_NO_THROW(qvflash::check_fits(raw, 0x10000, "X", "t.bin"));
  EXPECT_THROW(qvflash::check_fits(raw, 0xFFFF, "X", "t.bin"), ImageError);
  EXPECT_THROW(qvflash::raw_image(data, 0xFFFFFFF8, "t.bin"), ImageError);
}

TEST(image_test, overlay_writes_the_image_and_keeps_the_holes_and_the_limit) {
  const Image image =
      parse(ImageFormat::ihex, ihex(0, 0x0001, {1, 2}) + ihex(0, 0x0005, {5, 6, 7}) + kIhexEnd);
  // 0xEE occurs nowhere in the image, so each byte still holding it was left alone.
  std::vector<uint8_t> chip(8, 0xEE);
  image.overlay(chip);
  EXPECT_EQ(chip, (std::vector<uint8_t>{0xEE, 1, 2, 0xEE, 0xEE, 5, 6, 7}));
  // Filled afresh, or the bytes of the first overlay would hide what the limited one writes.
  chip.assign(8, 0xEE);
  // The limit includes its start and excludes its end. Of the image's ranges 1 to 3 and 5 to 8,
  // only addresses 2 and 5 lie within {2, 6}, so 1, 6 and 7 keep their 0xEE.
  image.overlay(chip, {2, 6});
  EXPECT_EQ(chip, (std::vector<uint8_t>{0xEE, 0xEE, 2, 0xEE, 0xEE, 5, 0xEE, 0xEE}));
  EXPECT_EQ(image.covered({2, 6}), (std::vector<AddressRange>{{2, 3}, {5, 6}}));
  // Holes do not count: 2 + 3 bytes. The end is one past the last byte, 7 + 1 = 8.
  EXPECT_EQ(image.byte_count(), 5u);
  EXPECT_EQ(image.end(), 8u);
}

TEST(image_test, sizes_and_regions_take_hex_and_binary_units) {
  // K and M are powers of 1024 and may follow hex digits too: 0x10K is 16 * 1024 = 16384. The last
  // rows test overflow in both steps. 18446744073709551616 is 2^64 and already too large as
  // digits, while 17592186044416 is 2^44, which fits until M multiplies it by 2^20.
  const std::vector<std::pair<const char*, std::optional<uint64_t>>> sizes = {
      {"4096", 4096},
      {"0x1000", 4096},
      {"0X1f", 31},
      {"4K", 4096},
      {"64KiB", 65536},
      {"1M", 1 << 20},
      {"2MiB", 2 << 20},
      {"0x10K", 16384},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"0x", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {"4KB", std::nullopt},
      {"1 K", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"17592186044416M", std::nullopt},
  };
  for (const auto& [text, value] : sizes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(qvflash::parse_size(text), value);
  }
  struct RegionRow {
    const char* text;
    AddressRange region;  // {0, 0}: refused
  };
  // A region is start:end, with the end excluded, or start+length, so 4K+4K and 0x1000:0x2000 are
  // the same. Empty and reversed regions are refused, as are ends beyond 32-bit addresses:
  // 0xFFFFFFFF+2 would end at 0x100000001.
  const std::vector<RegionRow> regions = {
      {"0x1000:0x2000", {0x1000, 0x2000}},
      {"4K+4K", {0x1000, 0x2000}},
      {"0:512K", {0, 0x80000}},
      {"0xFFFF0+16", {0xFFFF0, 0x100000}},
      {"0x2000:0x1000", {}},
      {"4K:4K", {}},
      {"4K+0", {}},
      {"4K", {}},
      {"1:2+3", {}},
      {"x:4", {}},
      {"0:0x100000001", {}},
      {"0xFFFFFFFF+2", {}},
  };
  for (const RegionRow& row : regions) {
    SCOPED_TRACE(row.text);
    // A value that no row expects, so the check below can tell that a refused text left the
    // caller's region untouched.
    AddressRange region{7, 8};
    const std::string error = qvflash::parse_region(row.text, region);
    // An end of 0 can mark the refused rows because an accepted region is never empty and so ends
    // above 0.
    if (row.region.end == 0) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(region, (AddressRange{7, 8}));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(region, row.region);
    }
  }
}

// srec_cat (Debian's srecord) as the reference. Its files are read by ours as the bytes
// it was given, and ours, converted by it, give the ranges ours read from the original.
class SrecCatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    folder_ =
        std::filesystem::path(::testing::TempDir()) / ("image_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before srec_cat opens it. Binary mode keeps the line ends as they are.
  static void write(const std::string& file, std::span<const uint8_t> data) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // srec_cat with these words; its warnings (records out of order, two start addresses)
  // are what some of the files are made to have, so they are shown only when it fails.
  void run(std::initializer_list<std::string> words) const {
    std::string command = "srec_cat";
    // The words are joined with blanks and split again by the shell, so one word may carry several
    // options, as "-motorola -address-length=4" does.
    for (const std::string& word : words) command.append(" ").append(word);
    const std::string said = path("srec_cat.txt");
    command.append(" 2>").append(said);
    // A failed ASSERT leaves only this function, so the calling test goes on to its own checks,
    // which then work on whatever output there is.
    ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << slurp(said);
  }

  std::filesystem::path folder_;
};

TEST_F(SrecCatTest, its_files_give_the_bytes_it_was_given) {
  // Three blocks with holes between them, one across a 64 KiB boundary, one high enough
  // for 32-bit addresses where the format has them.
  std::mt19937 random(20);
  struct Block {
    uint32_t start;
    std::vector<uint8_t> bytes;
  };
  // Listed by rising address with gaps between them, so they can be compared one for one with the
  // ranges read back. The second covers 0x0FF80 to 0x10180 and so crosses 0x10000; the third ends
  // at 0x80000.
  std::vector<Block> blocks = {{0x00100, {}}, {0x0FF80, {}}, {0x7FFC0, {}}};
  const size_t lengths[] = {300, 512, 64};
  std::string inputs;
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].bytes.resize(lengths[i]);
    for (uint8_t& b : blocks[i].bytes) b = static_cast<uint8_t>(random());
    const std::string file = path("block" + std::to_string(i) + ".bin");
    write(file, blocks[i].bytes);
    // A binary file has no addresses of its own, so srec_cat is told to move each one to its
    // block's start. The offset is written in decimal.
    inputs.append(file).append(" -binary -offset ").append(std::to_string(blocks[i].start));
    // Separates this input from the next one, and the last input from the start address option
    // appended to it below.
    inputs.append(" ");
  }
  // Without a start address srec_cat leaves out the S-record's end record and ends with
  // its count record: both are read.
  struct Output {
    const char* name;
    const char* options;
    ImageFormat format;
    bool plain = false;  // without a start address
  };
  const Output outputs[] = {
      {"HEX, linear addresses", "-intel", ImageFormat::ihex},
      {"HEX, segment addresses", "-intel -address-length=3", ImageFormat::ihex},
      {"S-record, S1 would not reach: S2", "-motorola -address-length=3", ImageFormat::srec},
      {"S-record, S3", "-motorola -address-length=4", ImageFormat::srec},
      {"S-record as srec_cat writes it plainly: a count, no end", "-motorola", ImageFormat::srec,
       true},
      {"the same, with S3", "-motorola -address-length=4", ImageFormat::srec, true},
  };
  for (const Output& output : outputs) {
    SCOPED_TRACE(output.name);
    const std::string file = path("out.txt");
    run({inputs + (output.plain ? "" : "-execution-start-address=0"), "-o", file, output.options});
    const std::string text = slurp(file);
    // The plain output's last record is its count.
    if (output.plain) {
      // The search starts before the final newline and goes backwards. Hex digits never include an
      // S, so the last one found opens the last record, and the two characters from there are its
      // type.
      EXPECT_EQ(text.substr(text.rfind('S', text.size() - 2), 2), "S5") << text;
    }
    EXPECT_EQ(qvflash::detect_format(bytes_of(text)), output.format);
    // No format is given, so the reader has to find it from srec_cat's output by itself.
    const Image image = qvflash::read_image_content(bytes_of(text), std::nullopt, 0, file);
    std::vector<Expected> expected;
    expected.reserve(blocks.size());
    for (const Block& block : blocks) expected.push_back({block.start, block.bytes});
    expect_ranges(image, expected);
  }
}

TEST_F(SrecCatTest, ours_converted_by_it_give_the_same_ranges) {
  // Every record type of both formats, holes and out-of-order records included.
  const std::string hex = ihex(0, 0x0010, {1, 2, 3}) + ihex(2, 0, {0x10, 0}) +
                          ihex(0, 0x0000, {4, 5}) + ihex(3, 0, {0, 0, 0, 0}) + ihex(4, 0, {0, 7}) +
                          ihex(0, 0x8000, {6}) + ihex(0, 0x0004, {7, 8}) +
                          ihex(5, 0, {0, 0, 0, 0}) + kIhexEnd;
  // The S5 record has to say 3, one for each of the S1, S2 and S3 data records; headers and end
  // records are not counted.
  const std::string s = srec(0, 0, {'q', 'v'}) + srec(1, 0x0040, {9, 9}) + srec(2, 0x020000, {1}) +
                        srec(3, 0x00070000, {2, 3}) + srec(5, 3, {}) + srec(7, 0, {});
  struct Row {
    const char* name;
    std::string text;
    const char* input;
  };
  const Row rows[] = {{"HEX", hex, "-intel"}, {"S-record", s, "-motorola"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The HEX text gives four ranges. Segment 0x1000 puts {4, 5} at 0x10000, and linear base 7
    // puts {6} at 0x78000 and then {7, 8} at 0x70004, so sorting has to swap those last two.
    const Image ours = qvflash::read_image_content(bytes_of(row.text), std::nullopt, 0, "t");
    const std::string in = path("in.txt");
    write(in, bytes_of(row.text));
    // Each text is converted to both formats, so HEX is also checked by way of S-records and the
    // other way round. Four address bytes reach every address used here.
    for (const char* to : {"-intel", "-motorola -address-length=4"}) {
      SCOPED_TRACE(to);
      const std::string out = path("converted.txt");
      run({in, row.input, "-o", out, to});
      const std::string converted = slurp(out);
      const Image theirs = qvflash::read_image_content(bytes_of(converted), std::nullopt, 0, out);
      // An ASSERT, as the loop below indexes both lists by the size of ours.
      ASSERT_EQ(theirs.ranges.size(), ours.ranges.size());
      for (size_t i = 0; i < ours.ranges.size(); ++i) {
        EXPECT_EQ(theirs.ranges[i].start, ours.ranges[i].start);
        EXPECT_EQ(theirs.ranges[i].bytes, ours.ranges[i].bytes);
      }
    }
  }
}

}  // namespace
