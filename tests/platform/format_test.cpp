// wsprintfA against the C library's snprintf for the subset they share, the cut at
// 1023 characters, and the choices documented in format.h where C has no answer.
#include "platform/format/format.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Bytes past the limit in the test buffers, all holding the sentinel: the formatter may
// touch none of them.
constexpr std::size_t kSlack = 16;
constexpr char kSentinel = '\x5A';

const std::string kText1000(1000, 'a');
const std::string kText1022(1022, 'b');
const std::string kText1023(1023, 'c');
const std::string kText1024(1024, 'd');
const std::string kText5000(5000, 'e');

struct ReferenceCase {
  const char* source;
  int (*ours)(char* output);
  int (*reference)(char* output, std::size_t size);
};

// One row: the same format and arguments through wsprintfA and through snprintf.
// clang-format off
#define ROW(...)                                                                             \
  ReferenceCase {                                                                            \
    #__VA_ARGS__, [](char* output) { return wsprintfA(output, __VA_ARGS__); },               \
        [](char* output, std::size_t size) { return std::snprintf(output, size, __VA_ARGS__); } \
  }
// clang-format on

const ReferenceCase kReferenceCases[] = {
    // The tool's own lines.
    ROW("FILE SELECT : %d BYTE \r\n", 3),
    ROW("FILE SELECT : %s \r\n", "/home/op/logic.GRB2A"),
    ROW(" Running OFFSET : %06Xh / %06Xh", 0x1F40u, 0x80000u),
    ROW(" ERROR   OFFSET : %06Xh / %06Xh", 0x7FFFFu, 0x80000u),
    ROW("CHIP's ID : %04X \r\n", 0xBFB7u),
    ROW("QvFile (*.Qv..)|*.%s|ALL FILE(*.*)|*.*||", "GRB2A"),
    ROW("plain text, no conversion"),
    ROW("%s", ""),
    // Integers at their edges.
    ROW("%d|%d|%d|%d", 0, -1, INT_MIN, INT_MAX),
    ROW("%i|%i", -42, 42),
    ROW("%u|%u|%u", 0u, 1u, UINT_MAX),
    ROW("%x|%X|%x", 0xDEADBEEFu, 0xDEADBEEFu, 0u),
#if LONG_MAX > INT_MAX  // a 64-bit long (Linux)
    ROW("%ld|%ld|%li", LONG_MIN, LONG_MAX, -1234567890123L),
    ROW("%lu|%lx|%lX", ULONG_MAX, ULONG_MAX, 0xABCDEF0123456789ul),
#else  // a 32-bit long (Windows)
    ROW("%ld|%ld|%li", LONG_MIN, LONG_MAX, -1234567890L),
    ROW("%lu|%lx|%lX", ULONG_MAX, ULONG_MAX, 0xABCDEF01ul),
#endif
    ROW("%hd|%hd|%hd", 70000, -32769, 32767),
    ROW("%hu|%hx|%hX", 70000, 0x12345, 0xFFFF),
    ROW("%d%d%d%d%d%d%d%d%d%d", 1, 22, 333, 4444, 55555, 666666, 7777777, 88888888, 999999999, 10),
    // Flags and widths.
    ROW("[%5d|%-5d|%05d]", 42, 42, 42),
    ROW("[%5d|%-5d|%05d]", -42, -42, -42),
    ROW("[%#x|%#X|%#x]", 255u, 255u, 0u),
    ROW("[%#010x|%#-10X|%08X]", 255u, 255u, 0xABCu),
    ROW("[%1d|%2d]", 123, 123),
    // Precision on numbers.
    ROW("[%.3d|%.3d|%.0d|%.0d]", 7, -7, 0, 1),
    ROW("[%5.3d|%-5.3d]", -7, 7),
    ROW("[%.0x|%#.0x|%.8X|%#.4x]", 0u, 0u, 0xABCu, 1u),
    ROW("[%.10u|%.d]", 12345u, 0),
    // Characters and strings.
    ROW("[%c|%3c|%-3c]", 'A', 'x', 'y'),
    ROW("[%c]", 0),
    ROW("[%c]", 200),
    ROW("[%10s|%-10s|%2s]", "abc", "abc", "abc"),
    ROW("[%.2s|%8.3s|%-8.3s|%.0s|%.9s]", "abcdef", "abcdef", "abcdef", "abcdef", "abcdef"),
    // Widths and precisions from the arguments.
    ROW("[%*d|%-*d|%*d]", 6, 42, 6, 42, -6, 42),
    ROW("[%.*s|%*.*s|%.*d]", 3, "abcdef", 8, 2, "abcdef", -1, 5),
    // Percent signs.
    ROW("100%%"),
    ROW("%%d %d%%", 5),
    // Near and at the limit: 1023 characters fit, the 1024th is cut.
    ROW("%1022d", 1),
    ROW("%1023d", 1),
    ROW("%1024d", 1),
    ROW("%-1100d|", 1),
    ROW("%5000s", "x"),
    ROW("x%1022s", "y"),
    ROW("x%1023s", "y"),
    ROW("%s", kText1022.c_str()),
    ROW("%s", kText1023.c_str()),
    ROW("%s", kText1024.c_str()),
    ROW("%s!", kText1023.c_str()),
    ROW("[%s|%s]", kText1000.c_str(), kText1000.c_str()),
    ROW("%.1500s", kText5000.c_str()),
    ROW("%s", kText5000.c_str()),
    ROW("%-2000s|", kText1000.c_str()),
    ROW("%*s", 1500, kText1000.c_str()),
    ROW("%s%d", kText1022.c_str(), 12345),
    ROW("%s%08X", kText1022.c_str(), 0xABCu),
};

#undef ROW

TEST(Format, MatchesTheCLibraryAndStaysInsideTheLimit) {
  for (const ReferenceCase& row : kReferenceCases) {
    SCOPED_TRACE(row.source);
    char ours[WSPRINTF_LIMIT + kSlack];
    std::memset(ours, kSentinel, sizeof(ours));
    const int stored = row.ours(ours);

    char reference[WSPRINTF_LIMIT];
    const int wanted = row.reference(reference, sizeof(reference));
    const int expected = wanted < WSPRINTF_LIMIT - 1 ? wanted : WSPRINTF_LIMIT - 1;

    ASSERT_EQ(stored, expected);
    EXPECT_EQ(std::string(ours, stored), std::string(reference, expected));
    EXPECT_EQ(ours[stored], '\0');
    for (std::size_t i = WSPRINTF_LIMIT; i < sizeof(ours); ++i)
      ASSERT_EQ(ours[i], kSentinel) << "byte " << i;
  }
}

// Formats through wvsprintfA with a format the compiler does not see, for the cases C
// leaves undefined and the compiler would rightly reject.
std::string Format(const char* format, ...) {
  char output[WSPRINTF_LIMIT + kSlack];
  std::memset(output, kSentinel, sizeof(output));
  va_list args;
  va_start(args, format);
  const int stored = wvsprintfA(output, format, args);
  va_end(args);
  EXPECT_EQ(output[WSPRINTF_LIMIT], kSentinel);
  EXPECT_EQ(static_cast<std::size_t>(stored), std::strlen(output));
  return std::string(output, static_cast<std::size_t>(stored));
}

// The same through vsnprintf, for formats that C defines but the compiler flags as
// redundant: the flags that lose to others.
void ExpectLikeC(const char* format, ...) {
  SCOPED_TRACE(format);
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char reference[WSPRINTF_LIMIT];
  const int wanted = std::vsnprintf(reference, sizeof(reference), format, copy);
  va_end(copy);
  char ours[WSPRINTF_LIMIT];
  const int stored = wvsprintfA(ours, format, args);
  va_end(args);
  ASSERT_EQ(stored, wanted);
  EXPECT_EQ(std::string(ours, stored), std::string(reference, wanted));
}

TEST(Format, LosingFlagsActAsInC) {
  ExpectLikeC("[%-05d|%0-5d|%-05X]", 7, -7, 0xABu);
  ExpectLikeC("[%05.3d|%05.0d|%08.3x|%#08.3x]", 7, 0, 0xAu, 0xAu);
}

TEST(Format, NullStringShowsNullCutLikeAnyText) {
  const char* nothing = nullptr;
  EXPECT_EQ(Format("[%s]", nothing), "[(null)]");
  EXPECT_EQ(Format("[%.3s|%8s|%-8s]", nothing, nothing, nothing), "[(nu|  (null)|(null)  ]");
}

TEST(Format, ChoicesWhereCHasNoAnswer) {
  EXPECT_EQ(Format("[%05s|%05c|%-05s]", "ab", 'c', "ab"), "[   ab|    c|ab   ]");
  EXPECT_EQ(Format("[%#d|%#u|%#s]", 5, 6u, "x"), "[5|6|x]");
  EXPECT_EQ(Format("[%ls|%hs|%lc|%hc]", "wide", "short", 'l', 'h'), "[wide|short|l|h]");
  EXPECT_EQ(Format("[%5%|%-05%]"), "[%|%]");
}

TEST(Format, MalformedConversionsShowAsWrittenAndTakeNoArgument) {
  // Each is followed by "|%d" with 7: the 7 must reach that %d.
  const struct {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%y|%d", "%y|7"},     {"%|%d", "%|7"},       {"%5|%d", "%5|7"}, {"%-08.3q|%d", "%-08.3q|7"},
      {"%lld|%d", "%lld|7"}, {"%hhd|%d", "%hhd|7"}, {"%f|%d", "%f|7"}, {"%p|%d", "%p|7"},
      {"%n|%d", "%n|7"},     {"%o|%d", "%o|7"},     {"%.|%d", "%.|7"}, {"%#|%d", "%#|7"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.format);
    EXPECT_EQ(Format(row.format, 7), row.expected);
  }
  EXPECT_EQ(Format("abc%"), "abc%");
  EXPECT_EQ(Format("abc%-5"), "abc%-5");
}

TEST(Format, OversizedFieldsSaturateWithoutOverflow) {
  EXPECT_EQ(Format("%99999999999999999999d", 1), std::string(WSPRINTF_LIMIT - 1, ' '));
  EXPECT_EQ(Format("%.99999999999999999999d", 1), std::string(WSPRINTF_LIMIT - 1, '0'));
  EXPECT_EQ(Format("%.99999999999999999999s|", "abc"), "abc|");
  EXPECT_EQ(Format("%*d|", INT_MIN, 1), "1" + std::string(WSPRINTF_LIMIT - 2, ' '));
  EXPECT_EQ(Format("[%.*s]", INT_MIN, "abc"), "[abc]");
}

TEST(Format, NullOutputOrFormat) {
  EXPECT_EQ(wsprintfA(nullptr, "%d", 5), 0);
  char output[8] = "xxxxxxx";
  const char* noFormat = nullptr;
  EXPECT_EQ(wsprintfA(output, noFormat), 0);
  EXPECT_EQ(output[0], '\0');
}

}  // namespace
