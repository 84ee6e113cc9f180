#include "cli/console.h"

#include <cstdio>

namespace qvcli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);  // at most ten a second
constexpr int kBarWidth = 24;

}  // namespace

std::string human_bytes(double bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof(text), "%.0f B", bytes);
  } else if (bytes < 1024.0 * 1024) {
    std::snprintf(text, sizeof(text), "%.4g KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof(text), "%.4g MiB", bytes / (1024.0 * 1024));
  }
  return text;
}

void Console::error(const std::string& line) {
  if (open_line_) {
    std::fputc('\n', stderr);
    open_line_ = false;
  }
  std::fprintf(stderr, "qvflash-cli: %s%s\n", prefix_.c_str(), line.c_str());
}

void Console::note(const std::string& line) {
  if (mode_ == ConsoleMode::quiet) return;
  std::fprintf(stderr, "%s%s\n", prefix_.c_str(), line.c_str());
}

void Console::begin_step(const std::string& name, uint64_t total) {
  step_ = name;
  total_ = total;
  done_ = 0;
  started_ = Clock::now();
  drawn_ = Clock::time_point{};
  if (mode_ == ConsoleMode::terminal) draw(false);
}

void Console::progress(uint64_t done) {
  done_ = done;
  if (mode_ != ConsoleMode::terminal) return;
  const Clock::time_point now = Clock::now();
  if (now - drawn_ < kRedrawInterval) return;
  drawn_ = now;
  draw(false);
}

void Console::draw(bool final) {
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  const double fraction =
      total_ == 0 ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '.');
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  std::string left = "--";
  if (final) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f s", seconds);
    left = text;
  } else if (rate > 0 && total_ >= done_) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s left", static_cast<double>(total_ - done_) / rate);
    left = text;
  }
  // \r and clear to the end of the line: the bar is redrawn over itself.
  std::fprintf(stderr, "\r\033[K%s%-12s [%s] %3d%%  %s/%s  %s/s  %s", prefix_.c_str(),
               step_.c_str(), bar.c_str(), static_cast<int>(fraction * 100),
               human_bytes(static_cast<double>(done_)).c_str(),
               human_bytes(static_cast<double>(total_)).c_str(), human_bytes(rate).c_str(),
               left.c_str());
  std::fflush(stderr);
  open_line_ = !final;
}

void Console::end_step(const std::string& result) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
  switch (mode_) {
    case ConsoleMode::terminal:
      draw(true);
      std::fprintf(stderr, "  %s\n", result.c_str());
      open_line_ = false;
      break;
    case ConsoleMode::lines:
      if (total_ == 0) {
        std::fprintf(stderr, "%s%s: %.0f ms: %s\n", prefix_.c_str(), step_.c_str(), ms,
                     result.c_str());
      } else {
        std::fprintf(stderr, "%s%s: %s in %.0f ms: %s\n", prefix_.c_str(), step_.c_str(),
                     human_bytes(static_cast<double>(done_)).c_str(), ms, result.c_str());
      }
      break;
    case ConsoleMode::quiet:
      break;
  }
}

}  // namespace qvcli
