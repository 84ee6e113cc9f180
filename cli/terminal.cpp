/*
 * Works out what standard error can show and shapes text to suit it. The facts about the terminal
 * are gathered once by terminal_facts() and handed to can_redraw() and use_color(), which ask
 * nothing of the environment themselves. The width is cached in two atomics that a signal handler
 * and terminal_width() share. Cutting, wrapping and the choice of a progress line all rest on
 * display_width(), which counts code points rather than bytes.
 */
#include "cli/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qvcli {
namespace {

// Set by SIGWINCH (and at start): the next terminal_width() asks the terminal again.
std::atomic<bool> g_width_changed{true};
std::atomic<int> g_width{80};

// Only raises the flag: the ioctl and the getenv wait for the next terminal_width(), outside the
// signal handler.
void on_window_change(int /*signal*/) { g_width_changed.store(true); }

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

std::optional<ColorChoice> parse_color_choice(const std::string& word) {
  if (word == "auto") return ColorChoice::automatic;
  if (word == "always") return ColorChoice::always;
  if (word == "never") return ColorChoice::never;
  return std::nullopt;
}

std::optional<ProgressChoice> parse_progress_choice(const std::string& word) {
  if (word == "auto") return ProgressChoice::automatic;
  if (word == "bar") return ProgressChoice::bar;
  if (word == "plain") return ProgressChoice::plain;
  if (word == "json") return ProgressChoice::json;
  if (word == "none") return ProgressChoice::none;
  return std::nullopt;
}

TerminalFacts terminal_facts() {
  TerminalFacts facts;
  facts.is_terminal = ::isatty(STDERR_FILENO) != 0;
  const char* term = std::getenv("TERM");
  facts.dumb = term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0;
  facts.no_color = set_and_not_empty("NO_COLOR");
  return facts;
}

bool can_redraw(const TerminalFacts& facts) { return facts.is_terminal && !facts.dumb; }

bool use_color(ColorChoice choice, const TerminalFacts& facts) {
  switch (choice) {
    case ColorChoice::always:
      return true;
    case ColorChoice::never:
      return false;
    case ColorChoice::automatic:
      break;
  }
  // An explicit always or never has returned by now, so NO_COLOR and the terminal's abilities
  // matter to automatic alone.
  return can_redraw(facts) && !facts.no_color;
}

int terminal_width() {
  // The flag is cleared before the terminal is asked, so a resize that arrives during the
  // measurement raises it again and the next call measures anew. Clearing it afterwards could lose
  // that resize.
  if (g_width_changed.exchange(false)) {
    int width = 0;
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col;
    if (width == 0) {
      const char* columns = std::getenv("COLUMNS");
      // atoi gives 0 for text that is no number, which ends in the default of 80 below, as a
      // negative value does.
      if (columns != nullptr) width = std::atoi(columns);
    }
    // A width too small for anything useful is taken as the smallest that holds a head.
    g_width.store(width > 0 ? std::max(width, 20) : 80);
  }
  return g_width.load();
}

// Without this call terminal_width() keeps its first measurement, since nothing else raises the
// flag again.
void watch_terminal_width() {
  struct sigaction action {};
  action.sa_handler = on_window_change;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // a resize must not interrupt a read of a worker's pipe
  ::sigaction(SIGWINCH, &action, nullptr);
}

std::string paint(const std::string& text, Tone tone, bool color) {
  if (!color || tone == Tone::plain) return text;
  // Plain has returned above, so the last branch is bad alone.
  const char* code = tone == Tone::good ? "32" : tone == Tone::warn ? "33" : "31";
  return std::string("\033[") + code + "m" + text + "\033[0m";
}

// A word not listed here counts as bad, so a new result word that means success or a warning has
// to be added to its list or it shows in red.
Tone tone_of(const std::string& result) {
  if (result == "ok" || result == "written" || result == "verified" || result == "equal" ||
      result == "blank")
    return Tone::good;
  if (result == "differs" || result == "interrupted" || result == "dry run") return Tone::warn;
  if (result.empty()) return Tone::plain;
  return Tone::bad;
}

size_t display_width(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      // A CSI sequence ends at its final byte, 0x40 to 0x7E.
      i += 2;
      // Stops on the final byte itself; the outer loop's ++i then steps past it. An unfinished
      // sequence runs to the end of the text and adds no width.
      while (i < text.size() && (static_cast<unsigned char>(text[i]) < 0x40 ||
                                 static_cast<unsigned char>(text[i]) > 0x7E))
        ++i;
      continue;
    }
    if ((byte & 0xC0) != 0x80) ++width;  // continuation bytes belong to the code point before
  }
  return width;
}

std::string fit_text(const std::string& text, int width) {
  if (width <= 0) return {};
  // Text that already fits is returned untouched, its colour sequences included.
  if (display_width(text) <= static_cast<size_t>(width)) return text;
  // Cut at a code point, and keep SGR sequences whole so that a colour is still reset.
  std::string out;
  size_t used = 0;
  bool coloured = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) < 0x40 ||
                                   static_cast<unsigned char>(text[end]) > 0x7E))
        ++end;
      coloured = true;
      i = end;
      continue;
    }
    if ((byte & 0xC0) != 0x80) {
      // Checked only where a new code point starts, so the continuation bytes of the last one that
      // fits have already been copied. With width 1, a two-byte letter is kept whole and the cut
      // falls before the next character.
      if (used == static_cast<size_t>(width)) break;
      ++used;
    }
    out += text[i];
  }
  if (coloured) out += "\033[0m";
  return out;
}

std::string wrap_words(const std::string& text, int width, const std::string& indent) {
  // With an indent of two, a width of 10 or less returns the text unbroken.
  if (width <= static_cast<int>(indent.size()) + 8) return text;  // no room to break
  std::string out;
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    // Steps over the blank; after the last word this lies past the end of the text and ends the
    // loop.
    start = end + 1;
    const std::string lead = out.empty() ? "" : indent;
    const size_t limit = static_cast<size_t>(width) - display_width(lead);
    // The 1 is the blank that would join the word to the line. The first line has no indent in
    // front, so its limit is the full width.
    if (!line.empty() && display_width(line) + 1 + display_width(word) > limit) {
      if (!out.empty()) out.append("\n").append(indent);
      out += line;
      line.clear();
    }
    while (display_width(word) > static_cast<size_t>(width) - indent.size()) {
      const std::string head = fit_text(word, width - static_cast<int>(indent.size()));
      if (!out.empty()) out.append("\n").append(indent);
      out += head;
      word.erase(0, head.size());
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += (out.empty() ? "" : "\n" + indent) + line;
  return out;
}

std::string error_line(const std::string& text, bool color) {
  std::string line = "qvflash-cli: " + text;
  // Redirected output stays on one line. On a terminal the last column is left free, and the
  // colour is put on after wrapping, so a single pair of sequences encloses all the lines.
  if (::isatty(STDERR_FILENO) != 0) line = wrap_words(line, terminal_width() - 1, "  ");
  return paint(line, Tone::bad, color);
}

std::string progress_bar(double fraction, int cells) {
  if (cells <= 0) return {};
  fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
  // Rounded down, so the bar is full only when the fraction reaches 1: 0.42 of 10 cells fills 4,
  // and 0.99 fills 9.
  const int filled = static_cast<int>(fraction * cells);
  // Appended in place: GCC 12 at -O3 warns falsely (-Wrestrict) about a short literal put
  // in front of a temporary string.
  std::string bar;
  bar.reserve(static_cast<size_t>(cells) + 2);
  bar += '[';
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(cells - filled), '.');
  bar += ']';
  return bar;
}

std::string fit_progress(const ProgressParts& parts, int width) {
  // The two blanks belong to the optional part, so a missing bar or rate leaves no gap. The amount
  // brings its own leading blank.
  const std::string bar = parts.bar.empty() ? "" : "  " + parts.bar;
  const std::string rate = parts.rate.empty() ? "" : "  " + parts.rate;
  const std::string candidates[] = {
      parts.head + bar + parts.amount + rate,
      parts.head + bar + parts.amount,
      parts.head + parts.amount,
  };
  // The candidates run from longest to shortest, so the first that fits keeps the most.
  for (const std::string& line : candidates)
    if (display_width(line) <= static_cast<size_t>(width)) return line;
  return fit_text(candidates[2], width);
}

}  // namespace qvcli
