// Writes the demonstration logic file: a 512 KiB image (the size of the emulator's
// default SST39SF040) with a recognisable pattern: each 256-byte page holds its own
// page number in the first two bytes, then a walking sequence.
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  constexpr unsigned kSize = 512 * 1024;
  std::vector<unsigned char> image(kSize);
  for (unsigned i = 0; i < kSize; ++i) {
    const unsigned page = i / 256;
    const unsigned inPage = i % 256;
    if (inPage == 0)
      image[i] = static_cast<unsigned char>(page >> 8);
    else if (inPage == 1)
      image[i] = static_cast<unsigned char>(page);
    else
      image[i] = static_cast<unsigned char>(inPage * 7 + page);
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size() ||
      std::fclose(file) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
