// wsprintfA and wvsprintfA on a bounded writer of our own. Every log line of the tool
// goes through here, so the common paths are kept cheap: runs of plain text are copied
// with one memcpy, numbers are converted two digits at a time, and a string argument is
// measured no further than the output could ever show.
#include "platform/format/format.h"

#include <cstddef>
#include <cstring>

namespace {

// Characters the output can hold; the terminating zero takes the last byte.
constexpr std::size_t kCapacity = WSPRINTF_LIMIT - 1;

// Widths and precisions beyond the output are all alike; saturating here keeps the
// arithmetic on them from overflowing. It must stay above kCapacity: a field wider than
// the output still pushes the whole value out of sight.
constexpr std::size_t kFieldLimit = 1u << 20;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes into the caller's buffer and drops whatever does not fit.
class BoundedOutput {
 public:
  explicit BoundedOutput(char* begin) : m_begin(begin), m_cursor(begin), m_end(begin + kCapacity) {}

  std::size_t Room() const { return static_cast<std::size_t>(m_end - m_cursor); }

  // Most prefixes and paddings are empty; they cost no call to the C library.
  void Append(const char* text, std::size_t length) {
    if (length == 0) return;
    if (length > Room()) length = Room();
    std::memcpy(m_cursor, text, length);
    m_cursor += length;
  }

  // Copies the format's plain text up to the next '%' or its end and returns where it
  // stopped. The runs between conversions are short: a byte loop beats measuring the
  // run first and copying it after.
  const char* AppendText(const char* text) {
    while (m_cursor != m_end && *text != '%' && *text != '\0') *m_cursor++ = *text++;
    return text;
  }

  void Fill(char c, std::size_t count) {
    if (count == 0) return;
    if (count > Room()) count = Room();
    std::memset(m_cursor, c, count);
    m_cursor += count;
  }

  // Terminates the text and returns its length.
  int Finish() {
    *m_cursor = '\0';
    return static_cast<int>(m_cursor - m_begin);
  }

 private:
  char* m_begin;
  char* m_cursor;
  char* m_end;
};

struct Conversion {
  bool leftAlign = false;
  bool zeroPad = false;
  bool alternate = false;
  std::size_t width = 0;
  bool hasPrecision = false;
  std::size_t precision = 0;
};

// Text of a field, padded to the width; '0' pads only numbers.
void PutField(BoundedOutput& out, const Conversion& conversion, const char* text,
              std::size_t length) {
  const std::size_t padding = conversion.width > length ? conversion.width - length : 0;
  if (!conversion.leftAlign) out.Fill(' ', padding);
  out.Append(text, length);
  if (conversion.leftAlign) out.Fill(' ', padding);
}

void PutNumber(BoundedOutput& out, const Conversion& conversion, unsigned long magnitude,
               bool negative, char kind) {
  // 20 decimal digits hold any 64-bit magnitude; built from the right.
  char digits[24];
  char* const digitsEnd = digits + sizeof(digits);
  char* first = digitsEnd;
  if (kind == 'x' || kind == 'X') {
    const char* const hex = kind == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    for (unsigned long rest = magnitude; rest != 0; rest >>= 4) *--first = hex[rest & 0xF];
  } else {
    unsigned long rest = magnitude;
    while (rest >= 100) {
      const unsigned long pair = rest % 100;
      rest /= 100;
      first -= 2;
      std::memcpy(first, kDigitPairs + 2 * pair, 2);
    }
    if (rest >= 10) {
      first -= 2;
      std::memcpy(first, kDigitPairs + 2 * rest, 2);
    } else if (rest != 0) {
      *--first = static_cast<char>('0' + rest);
    }
  }
  // Zero has no digits yet; it shows one unless an explicit precision of 0 hides it.
  if (magnitude == 0 && !(conversion.hasPrecision && conversion.precision == 0)) *--first = '0';
  const std::size_t digitCount = static_cast<std::size_t>(digitsEnd - first);

  char prefix[2];
  std::size_t prefixLength = 0;
  if (negative) {
    prefix[prefixLength++] = '-';
  } else if (conversion.alternate && magnitude != 0 && (kind == 'x' || kind == 'X')) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = kind;
  }
  std::size_t zeros = conversion.hasPrecision && conversion.precision > digitCount
                          ? conversion.precision - digitCount
                          : 0;
  const std::size_t length = prefixLength + zeros + digitCount;
  std::size_t padding = conversion.width > length ? conversion.width - length : 0;
  // As in C, a precision turns the '0' flag off, and '-' overrules it.
  if (conversion.zeroPad && !conversion.leftAlign && !conversion.hasPrecision) {
    zeros += padding;
    padding = 0;
  }

  if (!conversion.leftAlign) out.Fill(' ', padding);
  out.Append(prefix, prefixLength);
  out.Fill('0', zeros);
  out.Append(first, digitCount);
  if (conversion.leftAlign) out.Fill(' ', padding);
}

// Reads a decimal number, saturating at kFieldLimit.
std::size_t ReadCount(const char*& cursor) {
  std::size_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    value = value * 10 + static_cast<std::size_t>(*cursor - '0');
    if (value > kFieldLimit) value = kFieldLimit;
    ++cursor;
  }
  return value;
}

std::size_t Saturate(long value) {
  return static_cast<unsigned long>(value) > kFieldLimit ? kFieldLimit
                                                         : static_cast<std::size_t>(value);
}

}  // namespace

int wvsprintfA(LPSTR lpOutput, LPCSTR lpFormat, va_list arglist) {
  if (lpOutput == nullptr) return 0;
  BoundedOutput out(lpOutput);
  if (lpFormat == nullptr) return out.Finish();

  const char* cursor = lpFormat;
  while (*cursor != '\0' && out.Room() != 0) {
    if (*cursor != '%') {
      cursor = out.AppendText(cursor);
      continue;
    }

    const char* const start = cursor++;
    Conversion conversion;
    for (;; ++cursor) {
      if (*cursor == '-') {
        conversion.leftAlign = true;
      } else if (*cursor == '0') {
        conversion.zeroPad = true;
      } else if (*cursor == '#') {
        conversion.alternate = true;
      } else {
        break;
      }
    }
    // The original family has no '*'; it is taken as C takes it, a width or precision
    // from the arguments, so that a caller checked by the compiler against printf gets
    // what it was told.
    if (*cursor == '*') {
      const long width = va_arg(arglist, int);
      if (width < 0) conversion.leftAlign = true;
      conversion.width = Saturate(width < 0 ? -width : width);
      ++cursor;
    } else {
      conversion.width = ReadCount(cursor);
    }
    if (*cursor == '.') {
      ++cursor;
      conversion.hasPrecision = true;
      if (*cursor == '*') {
        const int precision = va_arg(arglist, int);
        conversion.hasPrecision = precision >= 0;
        conversion.precision = Saturate(precision);
        ++cursor;
      } else {
        conversion.precision = ReadCount(cursor);
      }
    }
    const char size = (*cursor == 'h' || *cursor == 'l') ? *cursor++ : '\0';

    switch (*cursor) {
      case 'd':
      case 'i': {
        long value;
        if (size == 'l') {
          value = va_arg(arglist, long);
        } else if (size == 'h') {
          value = static_cast<short>(va_arg(arglist, int));
        } else {
          value = va_arg(arglist, int);
        }
        // The magnitude of the most negative value only fits unsigned.
        const unsigned long magnitude =
            value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        PutNumber(out, conversion, magnitude, value < 0, 'd');
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long value;
        if (size == 'l') {
          value = va_arg(arglist, unsigned long);
        } else if (size == 'h') {
          value = static_cast<unsigned short>(va_arg(arglist, unsigned int));
        } else {
          value = va_arg(arglist, unsigned int);
        }
        PutNumber(out, conversion, value, false, *cursor);
        break;
      }
      case 'c': {
        // A size prefix changes nothing for characters and strings.
        const char c = static_cast<char>(va_arg(arglist, int));
        PutField(out, conversion, &c, 1);
        break;
      }
      case 's': {
        const char* text = va_arg(arglist, const char*);
        if (text == nullptr) text = "(null)";
        // The string is measured no further than can matter: past the width no padding
        // is left to work out, and past the room nothing more is shown. A precision
        // bounds it too, and then the text need not end in a zero at all.
        std::size_t bound = conversion.width > out.Room() ? conversion.width : out.Room();
        if (conversion.hasPrecision && conversion.precision < bound) bound = conversion.precision;
        PutField(out, conversion, text, ::strnlen(text, bound));
        break;
      }
      case '%':
        out.Append("%", 1);
        break;
      default:
        // Not a conversion of this family (or the format ends inside one): the text from
        // the '%' on is shown as it stands and no argument is taken for it.
        out.Append(start, static_cast<std::size_t>(cursor - start));
        continue;
    }
    ++cursor;
  }
  return out.Finish();
}

int wsprintfA(LPSTR lpOutput, LPCSTR lpFormat, ...) {
  va_list args;
  va_start(args, lpFormat);
  const int length = wvsprintfA(lpOutput, lpFormat, args);
  va_end(args);
  return length;
}
