// The decompression of images on any bytes: the first byte picks gzip, xz or zstd and
// the rest follows that format's magic bytes, so that the fuzzer reaches the libraries'
// decoders at once. It must either refuse the data, naming the file, or give at most the
// limit's bytes; and end, whatever the data (a loop that waits for progress that never
// comes is a timeout).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/flash/compressed.h"
#include "board/flash/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<uint8_t> kMagic[] = {
      {0x1F, 0x8B, 0x08}, {0xFD, '7', 'z', 'X', 'Z', 0x00}, {0x28, 0xB5, 0x2F, 0xFD}};
  std::vector<uint8_t> content = kMagic[data[0] % 3];
  content.insert(content.end(), data + 1, data + size);
  const qvflash::Compression compression = qvflash::compression_of(content);
  if (compression == qvflash::Compression::none) return 0;  // gzip's flags byte said no
  constexpr uint64_t kLimit = 1 << 20;
  try {
    const std::vector<uint8_t> out = qvflash::decompress(content, compression, kLimit, "f");
    if (out.empty() || out.size() > kLimit) {
      std::fprintf(stderr, "compressed_fuzz: %zu bytes given\n", out.size());
      std::abort();
    }
  } catch (const qvflash::ImageError& error) {
    if (error.file() != "f" || error.line() != 0) {
      std::fprintf(stderr, "compressed_fuzz: %s\n", error.what());
      std::abort();
    }
  }
  return 0;
}
