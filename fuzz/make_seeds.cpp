// Writes the seed corpora of the fuzz targets: make_seeds <folder> makes
// <folder>/format_fuzz, config_fuzz, board_fuzz, ihex_fuzz, srec_fuzz and compressed_fuzz,
// each with a few inputs that reach the targets' main paths, so that fuzzing starts from
// meaningful ground instead of from nothing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void Write(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Raw(const std::string& format) {
  Bytes bytes{1};
  bytes.insert(bytes.end(), format.begin(), format.end());
  return bytes;
}

void FormatSeeds(const fs::path& folder) {
  // Raw formats: the tool's own lines and the corners of the family.
  Write(folder, "raw-file-select", Raw("FILE SELECT : %s \r\n"));
  Write(folder, "raw-offsets", Raw(" Running OFFSET : %06Xh / %06Xh"));
  Write(folder, "raw-mixed", Raw("%d|%-5i|%05u|%#x|%X|%c|%.3s|%%|%ld|%hu|%*d|%.*s"));
  Write(folder, "raw-unknown", Raw("%f %p %lld %q %"));
  Write(folder, "raw-long", Raw(std::string(1500, 'L')));
  // Described formats: piece bytes as format_fuzz.cpp reads them.
  Write(folder, "described-number", {0, 1, 0, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0x2A});
  Write(folder, "described-string", {0, 2, 6, 1, 7, 0, 5, 'h', 'e', 'l', 'l', 'o'});
  Write(folder, "described-wide",
        {0, 0, 250, 1, 3, 3, 5, 201, 0, 0, 4, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
}

void ConfigSeeds(const fs::path& folder) {
  Write(folder, "empty", Text(""));
  Write(folder, "one-board", Text("[[board]]\ntype = 4\nchip = \"SST39SF040\"\n"));
  Write(folder, "search", Text("[search]\nresult = 0\ncount = 4294967295\n"));
  Write(
      folder, "faults",
      Text("[[board]]\nposition = 2\ntype = 3\nversion = -1\nchip = \"Am29F040B\"\nprogram_us = 5\n"
           "[board.faults]\nrefuse_open = false\n"
           "stuck_at_0 = [{ address = 7, mask = 0x08 }]\n"
           "stuck_at_1 = [{ address = 100, count = 4, mask = 0x80 }]\n"
           "weak = [{ address = 5, fails = 2 }]\n"
           "write_fails_at = 12\ndisappear_after = 300\nerase_busy_ms = 250\n"));
  Write(folder, "boards",
        Text("[[board]]\ntype = 0\nchip = \"MX29F040\"\nfile = \"board0.bin\"\n"
             "[[board]]\ntype = 1\nchip = \"SST39SF010A\"\n"
             "[[board]]\nposition = 15\ntype = 7\nchip = \"SST39SF020A\"\n"));
  Write(folder, "bad-key", Text("[[board]]\ncolour = \"red\"\n"));
  Write(folder, "bad-syntax", Text("[[board]\ntype = = 4\n"));
}

void Append16(Bytes& bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value));
}
void Append32(Bytes& bytes, uint32_t value) {
  Append16(bytes, value >> 16);
  Append16(bytes, value & 0xFFFF);
}

// Operation codes of board_fuzz.cpp: open board k is 8 * k, then close, identify,
// erase, program, verify, revision, and a new image.
enum : uint8_t {
  kOpen = 0,
  kClose = 1,
  kIdentify = 2,
  kErase = 3,
  kProgram = 4,
  kVerify = 5,
  kRevision = 6
};

Bytes Board(const Bytes& operations, uint32_t imageSize, const Bytes& lies) {
  Bytes bytes{static_cast<uint8_t>(operations.size() - 1)};
  bytes.insert(bytes.end(), operations.begin(), operations.end());
  Append16(bytes, imageSize);
  bytes.push_back(7);  // pattern: i * 7 + 3
  bytes.push_back(3);
  bytes.insert(bytes.end(), lies.begin(), lies.end());
  return bytes;
}

void BoardSeeds(const fs::path& folder) {
  const Bytes autoRun = {kOpen, kIdentify, kRevision, kVerify, kErase, kProgram, kVerify, kClose};
  Write(folder, "honest-auto-run", Board(autoRun, 300, {}));
  Write(folder, "second-board",
        Board({kOpen + 8, kIdentify, kErase, kProgram, kVerify, kOpen, kVerify}, 150, {}));
  Write(folder, "no-board-open", Board({kErase, kProgram, kVerify, kOpen + 24, kProgram}, 40, {}));
  // Call numbers below count from the start: an open takes a search, two detail calls,
  // the open and two access calls (six), the identification eight more.
  Bytes readLie;
  Append16(readLie, 6 + 8 + 6 + 2 * 20 + 2);  // the read-back of byte 20
  Append32(readLie, 0x12345678);
  Write(folder, "read-back-lie", Board(autoRun, 100, readLie));
  Bytes searchLie;
  Append16(searchLie, 1);
  Append32(searchLie, 128);
  Append32(searchLie, 0xFFFFFFFF);  // a count far above four
  searchLie.insert(searchLie.end(), {7, 200, 1, 5});
  Write(folder, "search-lie", Board({kOpen, kOpen + 8, kIdentify, kVerify}, 10, searchLie));
  Bytes openRefused;
  Append16(openRefused, 4);
  Append32(openRefused, 2);
  Write(folder, "open-refused", Board({kOpen, kProgram, kOpen}, 10, openRefused));
  Bytes eraseRefused;
  Append16(eraseRefused, 6 + 6);
  Append32(eraseRefused, 1);
  Write(folder, "erase-refused", Board({kOpen, kErase, kErase}, 10, eraseRefused));
}

}  // namespace

// Files with every record type, holes, out-of-order records and a bad checksum.
void ImageSeeds(const fs::path& folder_ihex, const fs::path& folder_srec) {
  Write(folder_ihex, "types",
        Text(":0400000001020304F2\n:020000021000EC\n:0100040007F4\n:0400000300000000F9\n"
             ":020000040002F8\n:03FFFE00080910DF\n:0400000500000100F6\n:00000001FF\n"));
  Write(folder_ihex, "unordered", Text(":020102000304F4\n:020100000102FA\n:00000001FF\n"));
  Write(folder_ihex, "bad-checksum", Text(":020000000102FA\n:00000001FF\n"));
  Write(folder_srec, "types",
        Text("S0050000686929\nS10512340102B1\nS2050A000003ED\nS307123456780405DB\n"
             "S5030003F9\nS70500000000FA\n"));
  Write(folder_srec, "s2-s8", Text("S20500001009E1\nS604000001FA\nS804000000FB\n"));
  Write(folder_srec, "bad-count", Text("S10500000102F7\nS5030002FA\nS9030000FC\n"));
}

// A small HEX file compressed by gzip -n, xz and zstd, each after its selector byte
// and without the magic bytes, which compressed_fuzz.cpp puts in front.
void CompressedSeeds(const fs::path& folder) {
  const char* const names[] = {"gzip", "xz", "zstd"};
  const Bytes streams[] = {
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xB3, 0x32, 0x30, 0x31, 0x80,
       0x00, 0x43, 0x03, 0x23, 0x03, 0x63, 0x03, 0x13, 0x37, 0x23, 0x2E, 0x2B, 0x98,
       0x88, 0x9B, 0x1B, 0x17, 0x00, 0xC6, 0x79, 0x81, 0x2C, 0x20, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x04, 0xE6, 0xD6, 0xB4, 0x46, 0x02, 0x00, 0x21, 0x01, 0x16, 0x00, 0x00,
       0x00, 0x74, 0x2F, 0xE5, 0xA3, 0xE0, 0x00, 0x1F, 0x00, 0x19, 0x5D, 0x00, 0x1D, 0x0C,
       0x02, 0xDC, 0xA0, 0x35, 0x9C, 0xC6, 0xFB, 0x9D, 0x35, 0x60, 0xD8, 0xFC, 0xF4, 0xE2,
       0x88, 0x79, 0x14, 0x32, 0xC3, 0xEC, 0x47, 0x98, 0x00, 0x00, 0x00, 0x00, 0x00, 0x85,
       0xAA, 0xE3, 0x09, 0xE5, 0x01, 0x48, 0xCE, 0x00, 0x01, 0x35, 0x20, 0x55, 0x57, 0xD9,
       0xB9, 0x1F, 0xB6, 0xF3, 0x7D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x59, 0x5A},
      {0x02, 0x04, 0x58, 0xE5, 0x00, 0x00, 0xA0, 0x3A, 0x30, 0x34, 0x30, 0x31, 0x30,
       0x32, 0x30, 0x33, 0x30, 0x34, 0x46, 0x32, 0x0A, 0x3A, 0x30, 0x31, 0x46, 0x46,
       0x0A, 0x02, 0x00, 0x60, 0xA4, 0x01, 0x10, 0x01, 0x94, 0x78, 0x1B, 0xE7},
  };
  for (int i = 0; i < 3; ++i) Write(folder, names[i], streams[i]);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  FormatSeeds(root / "format_fuzz");
  ConfigSeeds(root / "config_fuzz");
  BoardSeeds(root / "board_fuzz");
  ImageSeeds(root / "ihex_fuzz", root / "srec_fuzz");
  CompressedSeeds(root / "compressed_fuzz");
  return 0;
}
