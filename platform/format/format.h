// wsprintfA and wvsprintfA: the printf subset of the original platform.
// %c %d %i %u %x %X %s %% with the flags '-', '0' and '#', a width, a precision for
// %s, and the 'l' and 'h' size prefixes; no floating point. At most 1024 bytes are
// written, the terminating zero included: longer output is cut at 1023 characters.
#pragma once

#include <cstdarg>

#include "platform/kernel/kernel.h"

constexpr int WSPRINTF_LIMIT = 1024;

int wvsprintfA(LPSTR lpOutput, LPCSTR lpFormat, va_list arglist);
int wsprintfA(LPSTR lpOutput, LPCSTR lpFormat, ...);
