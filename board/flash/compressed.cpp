#include "board/flash/compressed.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "board/flash/image.h"

#ifdef QV_HAVE_XZ
#include <lzma.h>
#endif
#ifdef QV_HAVE_ZSTD
#include <zstd.h>
#endif

namespace qvflash {
namespace {

bool starts_with(std::span<const uint8_t> content, std::initializer_list<uint8_t> magic) {
  return content.size() >= magic.size() && std::equal(magic.begin(), magic.end(), content.begin());
}

// How to unpack it by hand, for the refusals.
const char* unpack_command(Compression compression) {
  switch (compression) {
    case Compression::gzip:
      return "gzip -d";
    case Compression::xz:
      return "xz -d";
    case Compression::zstd:
      return "zstd -d";
    case Compression::bzip2:
      return "bzip2 -d";
    case Compression::lz4:
      return "lz4 -d";
    case Compression::zip:
      return "unzip";
    case Compression::none:
      break;
  }
  return "";
}

// The output grows in steps up to limit + 1 bytes: one byte beyond the limit is enough
// to know the result is too large.
class Output {
 public:
  Output(uint64_t limit, size_t input_size, std::string file, Compression compression)
      : limit_(limit), file_(std::move(file)), compression_(compression) {
    bytes_.resize(static_cast<size_t>(
        std::min<uint64_t>(limit + 1, std::max<size_t>(input_size * 4, 65536))));
  }

  // Room for the next bytes; refuses when the limit is passed.
  std::span<uint8_t> room() {
    if (used_ > limit_)
      fail("decompressed, it is larger than " + std::to_string(limit_) +
           " bytes: no chip is that large");
    if (used_ == bytes_.size())
      bytes_.resize(static_cast<size_t>(std::min<uint64_t>(limit_ + 1, bytes_.size() * 2)));
    return {bytes_.data() + used_, bytes_.size() - used_};
  }
  void took(size_t count) { used_ += count; }
  std::vector<uint8_t> done() {
    room();  // the limit, once more
    bytes_.resize(used_);
    return std::move(bytes_);
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw ImageError(file_, 0, std::string(compression_name(compression_)) + " data: " + why);
  }

 private:
  uint64_t limit_;
  std::string file_;
  Compression compression_;
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
};

// Bytes after the last stream: only zeros are passed over, as gzip passes over them.
bool only_zeros(std::span<const uint8_t> rest) {
  return std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; });
}

std::vector<uint8_t> gunzip(std::span<const uint8_t> content, Output& out) {
  z_stream stream{};
  // 16 + 15: a gzip header and trailer around deflate data of any window.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) out.fail("zlib cannot start");
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  size_t at = 0;
  for (;;) {
    const size_t chunk = std::min<size_t>(content.size() - at, UINT32_MAX);
    stream.next_in = const_cast<Bytef*>(content.data() + at);
    stream.avail_in = static_cast<uInt>(chunk);
    const std::span<uint8_t> room = out.room();
    const size_t given = std::min<size_t>(room.size(), UINT32_MAX);
    stream.next_out = room.data();
    stream.avail_out = static_cast<uInt>(given);
    const int result = inflate(&stream, Z_NO_FLUSH);
    out.took(given - stream.avail_out);
    at += chunk - stream.avail_in;
    if (result == Z_STREAM_END) {
      // gzip -c a b > c.gz makes two members, which gzip -d unpacks one after the other.
      const std::span<const uint8_t> rest = content.subspan(at);
      if (rest.empty() || only_zeros(rest)) break;
      if (compression_of(rest) != Compression::gzip)
        out.fail("bytes follow its end that are no further gzip data");
      inflateReset(&stream);
      continue;
    }
    if (result != Z_OK && result != Z_BUF_ERROR)
      out.fail(std::string("damaged (zlib: ") + (stream.msg != nullptr ? stream.msg : "error") +
               ")");
    // All of the input taken, room left for output, and the stream not at its end.
    if (at == content.size() && stream.avail_out != 0)
      out.fail("it ends before its end: the file is cut short");
  }
  return out.done();
}

#ifdef QV_HAVE_XZ
std::vector<uint8_t> unxz(std::span<const uint8_t> content, Output& out) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // Streams one after the other, as xz -d reads them. The decoder's own memory is held
  // to what xz -9 needs, with room: a header that asks for more is refused.
  constexpr uint64_t kMemory = 256u << 20;
  if (lzma_stream_decoder(&stream, kMemory, LZMA_CONCATENATED) != LZMA_OK)
    out.fail("liblzma cannot start");
  struct End {
    lzma_stream* stream;
    ~End() { lzma_end(stream); }
  } end{&stream};
  stream.next_in = content.data();
  stream.avail_in = content.size();
  for (;;) {
    const std::span<uint8_t> room = out.room();
    stream.next_out = room.data();
    stream.avail_out = room.size();
    const lzma_ret result = lzma_code(&stream, stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    out.took(room.size() - stream.avail_out);
    if (result == LZMA_STREAM_END) break;
    if (result == LZMA_OK) continue;
    if (result == LZMA_MEMLIMIT_ERROR)
      out.fail("it needs more than " + std::to_string(kMemory >> 20) + " MiB to unpack");
    if (result == LZMA_BUF_ERROR) out.fail("it ends before its end: the file is cut short");
    if (result == LZMA_OPTIONS_ERROR) out.fail("it uses options liblzma does not read");
    out.fail("damaged (liblzma error " + std::to_string(static_cast<int>(result)) + ")");
  }
  return out.done();
}
#endif

#ifdef QV_HAVE_ZSTD
std::vector<uint8_t> unzstd(std::span<const uint8_t> content, Output& out) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) out.fail("libzstd cannot start");
  struct End {
    ZSTD_DStream* stream;
    ~End() { ZSTD_freeDStream(stream); }
  } end{stream};
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  size_t pending = 1;  // 0 once a frame is whole; the last one must be
  while (in.pos < in.size || pending != 0) {
    const std::span<uint8_t> room = out.room();
    ZSTD_outBuffer buffer{room.data(), room.size(), 0};
    const size_t before = in.pos;
    pending = ZSTD_decompressStream(stream, &buffer, &in);
    out.took(buffer.pos);
    if (ZSTD_isError(pending) != 0)
      out.fail(std::string("damaged (libzstd: ") + ZSTD_getErrorName(pending) + ")");
    // All input taken, the frame not whole, and no output room left unused: cut short.
    if (pending != 0 && in.pos == in.size && in.pos == before && buffer.pos < buffer.size)
      out.fail("it ends before its end: the file is cut short");
  }
  return out.done();
}
#endif

}  // namespace

const char* compression_name(Compression compression) {
  switch (compression) {
    case Compression::gzip:
      return "gzip";
    case Compression::xz:
      return "xz";
    case Compression::zstd:
      return "zstd";
    case Compression::bzip2:
      return "bzip2";
    case Compression::lz4:
      return "lz4";
    case Compression::zip:
      return "zip";
    case Compression::none:
      break;
  }
  return "";
}

Compression compression_of(std::span<const uint8_t> content) {
  // gzip's two magic bytes, then deflate (8) and flags whose top three bits are 0.
  if (starts_with(content, {0x1F, 0x8B, 0x08}) && content.size() >= 4 && (content[3] & 0xE0) == 0)
    return Compression::gzip;
  if (starts_with(content, {0xFD, '7', 'z', 'X', 'Z', 0x00})) return Compression::xz;
  if (starts_with(content, {0x28, 0xB5, 0x2F, 0xFD})) return Compression::zstd;
  // "BZh", the block size 1 to 9, then a block's magic (the digits of pi) or the end's
  // (those of the square root of pi), as an empty file has.
  if (starts_with(content, {'B', 'Z', 'h'}) && content.size() >= 10 && content[3] >= '1' &&
      content[3] <= '9') {
    const std::span<const uint8_t> block = content.subspan(4);
    if (starts_with(block, {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) ||
        starts_with(block, {0x17, 0x72, 0x45, 0x38, 0x50, 0x90}))
      return Compression::bzip2;
  }
  if (starts_with(content, {0x04, 0x22, 0x4D, 0x18})) return Compression::lz4;
  if (starts_with(content, {'P', 'K', 0x03, 0x04})) return Compression::zip;
  return Compression::none;
}

bool can_decompress(Compression compression) {
#ifdef QV_HAVE_XZ
  constexpr bool kXz = true;
#else
  constexpr bool kXz = false;
#endif
#ifdef QV_HAVE_ZSTD
  constexpr bool kZstd = true;
#else
  constexpr bool kZstd = false;
#endif
  return compression == Compression::gzip || (compression == Compression::xz && kXz) ||
         (compression == Compression::zstd && kZstd);
}

std::vector<uint8_t> decompress(std::span<const uint8_t> content, Compression compression,
                                uint64_t limit, const std::string& file) {
  const std::string name = compression_name(compression);
  const std::string by_hand = std::string("unpack it first (") + unpack_command(compression) +
                              "); --format raw writes the file's bytes as they are";
  if (compression == Compression::zip)
    throw ImageError(file, 0, "a zip archive, not an image: " + by_hand);
  if (!can_decompress(compression)) {
    const bool known = compression == Compression::xz || compression == Compression::zstd;
    throw ImageError(
        file, 0,
        name + "-compressed, which " +
            (known ? "this build of qvflash-cli cannot read (built without " + name + ")"
                   : std::string("qvflash-cli does not read")) +
            ": " + by_hand);
  }
  Output out(limit, content.size(), file, compression);
  std::vector<uint8_t> result;
  switch (compression) {
    case Compression::gzip:
      result = gunzip(content, out);
      break;
#ifdef QV_HAVE_XZ
    case Compression::xz:
      result = unxz(content, out);
      break;
#endif
#ifdef QV_HAVE_ZSTD
    case Compression::zstd:
      result = unzstd(content, out);
      break;
#endif
    default:
      break;
  }
  if (result.empty()) out.fail("it holds no bytes: no logic image");
  if (const Compression inner = compression_of(result); inner != Compression::none)
    out.fail(std::string("it holds ") + compression_name(inner) +
             " data, compressed twice: unpack it first");
  return result;
}

}  // namespace qvflash
