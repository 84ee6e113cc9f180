// wsprintfA and wvsprintfA: the printf subset of the original platform.
// %c %d %i %u %x %X %s %% with the flags '-', '0' and '#', a width, a precision for
// %s, and the 'l' and 'h' size prefixes; no floating point. At most 1024 bytes are
// written, the terminating zero included: longer output is cut at 1023 characters.
#pragma once

#include <cstdarg>

#include "platform/kernel/kernel.h"

constexpr int WSPRINTF_LIMIT = 1024;

// Formats into lpOutput, which must hold WSPRINTF_LIMIT bytes (or as many as the output
// can need), and returns the number of characters stored, the terminating zero excluded.
//
// Where the family leaves a choice, these are the answers:
// - '*' as a width or precision reads an int argument, as in C (a negative width means
//   '-', a negative precision none).
// - 'h' and 'l' read a short and a long, as in C; on %c and %s they change nothing.
// - '0' pads numbers only; %c and %s are padded with blanks. '#' adds 0x or 0X to a
//   non-zero %x or %X and changes nothing else. Flags and a width on %% are ignored.
// - A precision on a number is its least number of digits, as in C.
// - %s with a null pointer shows "(null)", cut by a precision like any other text.
// - Anything else after a '%' (an unknown letter such as %f or %p, "ll", a '%' at the end
//   of the format) is shown as it stands, from the '%' on, and takes no argument
//   ("%5q" shows "%5q"); '*' arguments read before it stay read.
// - A null lpOutput returns 0 and writes nothing; a null lpFormat stores "".
//
// The compiler checks calls to wsprintfA against the arguments as it checks printf.
//
//
// On Windows these are ours as well, not user32's: the log's lines are the same on both
// builds. The names are mapped so that the system's own calls reach them. The check is
// the Linux build's: there DWORD is unsigned int, on Windows unsigned long, which the
// check would flag for a %X although both are the same 32 bits to these functions.
#ifdef _WIN32
#define wvsprintfA QvWvsprintfA
#define wsprintfA QvWsprintfA
#define QV_FORMAT_CHECK(format_index, first_index)
#else
#define QV_FORMAT_CHECK(format_index, first_index) \
  __attribute__((format(printf, format_index, first_index)))
#endif
int wvsprintfA(LPSTR lpOutput, LPCSTR lpFormat, va_list arglist) QV_FORMAT_CHECK(2, 0);
int wsprintfA(LPSTR lpOutput, LPCSTR lpFormat, ...) QV_FORMAT_CHECK(2, 3);
