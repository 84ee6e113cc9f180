// wsprintfA against the C library's snprintf.
//
// The input is read in one of two ways, chosen by its first byte:
// - Compared (even): the rest describes a format of the subset both share, piece by
//   piece, with the arguments for it; wsprintfA and snprintf (cut at the same 1024
//   bytes) must store the same text and answer the same length. The description never
//   leaves the common ground: no '0' on %c or %s, no '#' but on %x and %X, no size prefix
//   on %c or %s, no precision on %c, no flags on %%, no null string; those are the
//   family's own answers, which format.h documents and the unit tests check.
// - Raw (odd): the rest is the format itself, any bytes at all, with enough string
//   arguments for every conversion it can hold. Nothing to compare with; the formatter
//   must not crash, must end its text in a zero within the 1024 bytes, and must answer
//   that text's length.
// Either way the output buffer is exactly 1024 bytes on the heap, so that the address
// sanitizer stops a write one byte past the limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/format/format.h"

// The format strings are built at run time on purpose.
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

// Conversions that take arguments; each takes at most three (width, precision, value).
constexpr int kMostConversions = 4;
constexpr int kMostArguments = 6;
// Widths and precisions stay below what makes glibc's snprintf give up (EOVERFLOW) and
// well above the 1023 characters that are kept.
constexpr int kWidestField = 3000;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_used >= m_size; }
  uint8_t Byte() { return Empty() ? 0 : m_data[m_used++]; }
  uint32_t Word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
    return value;
  }
  uint64_t Long() { return static_cast<uint64_t>(Word()) << 32 | Word(); }
  // A field size from 0 to kWidestField, small ones far more often.
  int Field() {
    const uint8_t choice = Byte();
    if (choice < 200) return choice % 40;
    return static_cast<int>(Word() % (kWidestField + 1));
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_used = 0;
};

enum class ArgKind { Int, Long, Text };

struct Argument {
  ArgKind kind;
  long number;
  const char* text;
};

[[noreturn]] void Mismatch(const std::string& format, int ours, const char* ourText, int expected,
                           const char* expectedText) {
  std::fprintf(stderr, "format \"%s\": wsprintfA stored %d \"%.*s\", snprintf %d \"%.*s\"\n",
               format.c_str(), ours, ours, ourText, expected, expected, expectedText);
  std::abort();
}

// Calls both formatters with the arguments built so far. Each argument's type is known
// only at run time, so the call is spelled out for every sequence of types, one more
// argument at each level.
template <typename... Args>
void Compare(const std::string& format, Args... args) {
  auto ours = std::make_unique<char[]>(WSPRINTF_LIMIT);
  std::vector<char> expected(WSPRINTF_LIMIT);
  const int stored = wsprintfA(ours.get(), format.c_str(), args...);
  const int full = std::snprintf(expected.data(), expected.size(), format.c_str(), args...);
  if (full < 0) return;  // the C library refused (it never should within these bounds)
  const int kept = full < WSPRINTF_LIMIT - 1 ? full : WSPRINTF_LIMIT - 1;
  if (stored != kept ||
      std::memcmp(ours.get(), expected.data(), static_cast<size_t>(kept) + 1) != 0) {
    Mismatch(format, stored, ours.get(), kept, expected.data());
  }
}

template <typename... Args>
void Dispatch(const std::string& format, const std::vector<Argument>& arguments, size_t next,
              Args... args) {
  if constexpr (sizeof...(Args) < kMostArguments) {
    if (next < arguments.size()) {
      const Argument& argument = arguments[next];
      switch (argument.kind) {
        case ArgKind::Int:
          Dispatch(format, arguments, next + 1, args..., static_cast<int>(argument.number));
          return;
        case ArgKind::Long:
          Dispatch(format, arguments, next + 1, args..., argument.number);
          return;
        case ArgKind::Text:
          Dispatch(format, arguments, next + 1, args..., argument.text);
          return;
      }
    }
  }
  Compare(format, args...);
}

// Plain text for the format: anything but '%' and the terminating zero.
void AppendText(Input& input, std::string& format) {
  const uint8_t shape = input.Byte();
  if (shape >= 240) {
    // A long run, to push the output past its limit.
    format.append(static_cast<size_t>(shape - 239) * 150, static_cast<char>('A' + shape % 26));
    return;
  }
  for (int i = shape % 32; i > 0; --i) {
    char c = static_cast<char>(input.Byte());
    if (c == '%' || c == '\0') c = '.';
    format += c;
  }
}

void CompareDescribed(Input& input) {
  std::string format;
  std::vector<Argument> arguments;
  // The texts %s points at; reserved, so that the pointers stay valid.
  std::vector<std::string> texts;
  texts.reserve(kMostConversions);
  int conversions = 0;
  while (!input.Empty() && conversions < kMostConversions &&
         arguments.size() + 3 <= static_cast<size_t>(kMostArguments)) {
    const uint8_t piece = input.Byte();
    if (piece % 3 == 0) {
      AppendText(input, format);
      continue;
    }
    static const char kKinds[] = "diuxXcs%";
    const char kind = kKinds[input.Byte() % 8];
    if (kind == '%') {
      format += "%%";
      continue;
    }
    ++conversions;
    const bool number = kind != 'c' && kind != 's';
    const uint8_t flags = input.Byte();
    format += '%';
    if (flags & 1) format += '-';
    if ((flags & 2) && number) format += '0';
    if ((flags & 4) && (kind == 'x' || kind == 'X')) format += '#';
    const uint8_t fields = input.Byte();
    switch (fields % 3) {
      case 1:
        format += std::to_string(input.Field());
        break;
      case 2: {
        format += '*';
        const int width = input.Field();
        arguments.push_back({ArgKind::Int, (fields & 8) ? -width : width, nullptr});
        break;
      }
      default:
        break;
    }
    if (kind != 'c') {
      switch (fields / 3 % 4) {
        case 1:
          format += '.';
          break;
        case 2:
          format += '.' + std::to_string(input.Field());
          break;
        case 3: {
          format += ".*";
          const int precision = input.Field();
          arguments.push_back({ArgKind::Int, (fields & 16) ? -precision : precision, nullptr});
          break;
        }
        default:
          break;
      }
    }
    const uint8_t size = number ? input.Byte() % 3 : 0;
    if (size == 1) format += 'h';
    if (size == 2) format += 'l';
    format += kind;
    if (kind == 's') {
      std::string text;
      AppendText(input, text);
      texts.push_back(std::move(text));
      arguments.push_back({ArgKind::Text, 0, texts.back().c_str()});
    } else {
      const uint64_t bits = input.Long();
      arguments.push_back(
          {size == 2 ? ArgKind::Long : ArgKind::Int, static_cast<long>(bits), nullptr});
    }
  }
  Dispatch(format, arguments, 0);
}

void FormatRaw(const uint8_t* data, size_t size) {
  // At most eight conversions, so that the 24 arguments cover every one of them; the
  // formatter reads an int where a conversion wants one, which on this ABI is the low
  // half of the pointer, a value like any other.
  std::string format(reinterpret_cast<const char*>(data),
                     strnlen(reinterpret_cast<const char*>(data), size));
  int percents = 0;
  for (char& c : format) {
    if (c == '%' && ++percents > 8) c = '#';
  }
  static const char kText[] = "text";
  const char* t = kText;
  auto output = std::make_unique<char[]>(WSPRINTF_LIMIT);
  const int stored = wsprintfA(output.get(), format.c_str(), t, t, t, t, t, t, t, t, t, t, t, t, t,
                               t, t, t, t, t, t, t, t, t, t, t);
  if (stored < 0 || stored > WSPRINTF_LIMIT - 1 || output[static_cast<size_t>(stored)] != '\0') {
    std::fprintf(stderr, "format \"%s\": answered %d\n", format.c_str(), stored);
    std::abort();
  }
  if (percents == 0) {
    // Plain text comes back as it is, cut at the limit.
    const size_t kept = format.size() < WSPRINTF_LIMIT - 1 ? format.size() : WSPRINTF_LIMIT - 1;
    if (static_cast<size_t>(stored) != kept ||
        std::memcmp(output.get(), format.data(), kept) != 0) {
      std::fprintf(stderr, "plain text \"%s\" came back as \"%s\"\n", format.c_str(), output.get());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Input input(data + 1, size - 1);
    CompareDescribed(input);
  } else {
    FormatRaw(data + 1, size - 1);
  }
  return 0;
}
