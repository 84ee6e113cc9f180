// The formatter's speed on the lines the tool writes, beside snprintf for scale.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/format/format.h"

namespace {

// Each line of the tool, once through wsprintfA and once through snprintf; the number
// changes from call to call as the tool's offsets and sizes do.
int FileSize(char* output, unsigned int value) {
  return wsprintfA(output, "FILE SELECT : %d BYTE \r\n", static_cast<int>(value));
}
int FileSizeByC(char* output, unsigned int value) {
  return std::snprintf(output, WSPRINTF_LIMIT, "FILE SELECT : %d BYTE \r\n",
                       static_cast<int>(value));
}
int Offset(char* output, unsigned int value) {
  return wsprintfA(output, " Running OFFSET : %06Xh / %06Xh", value, 0x80000u);
}
int OffsetByC(char* output, unsigned int value) {
  return std::snprintf(output, WSPRINTF_LIMIT, " Running OFFSET : %06Xh / %06Xh", value, 0x80000u);
}

template <int (*Line)(char*, unsigned int)>
void FormatLine(benchmark::State& state) {
  char output[WSPRINTF_LIMIT];
  unsigned int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Line(output, value += 1000));
    benchmark::ClobberMemory();
  }
}
BENCHMARK_TEMPLATE(FormatLine, FileSize);
BENCHMARK_TEMPLATE(FormatLine, FileSizeByC);
BENCHMARK_TEMPLATE(FormatLine, Offset);
BENCHMARK_TEMPLATE(FormatLine, OffsetByC);

// The log's copy of a formatted line: "%s" with a line of the given length. Past the
// limit the cost must stay flat: the text is measured no further than is shown.
void FormatCopy(benchmark::State& state) {
  const std::string line(static_cast<std::size_t>(state.range(0)), 'x');
  char output[WSPRINTF_LIMIT];
  for (auto _ : state) {
    benchmark::DoNotOptimize(wsprintfA(output, "%s", line.c_str()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FormatCopy)->Arg(40)->Arg(1000)->Arg(100000);

}  // namespace
