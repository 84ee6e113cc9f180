// What the terminal on standard error can show, decided once per run: whether to draw a
// bar in place, whether to colour, how wide a line may be. A bar and colour need a real
// terminal that is not TERM=dumb; colour also yields to NO_COLOR (no-color.org) unless
// the user asks for it with --color=always. Lines are fitted to the width, never
// wrapped: a wrapped line breaks the redraw in place, which moves up by lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvcli {

enum class ColorChoice { automatic, always, never };
// --progress: automatic is a bar on a terminal that can redraw, plain lines elsewhere.
enum class ProgressChoice { automatic, bar, plain, json, none };

// "auto" -> automatic ...; nullopt for a word that is no choice.
std::optional<ColorChoice> parse_color_choice(const std::string& word);
std::optional<ProgressChoice> parse_progress_choice(const std::string& word);

// What the environment says about standard error, taken apart so that the decisions are
// plain functions of it.
struct TerminalFacts {
  bool is_terminal = false;  // isatty(2)
  bool dumb = false;         // TERM unset, empty or "dumb"
  bool no_color = false;     // NO_COLOR set and not empty
};

TerminalFacts terminal_facts();

// The bar redraws in place with ESC[K and ESC[1A: only where the terminal can show them.
bool can_redraw(const TerminalFacts& facts);
bool use_color(ColorChoice choice, const TerminalFacts& facts);

// Columns of the terminal on standard error: TIOCGWINSZ, read again after a SIGWINCH;
// COLUMNS where the ioctl gives nothing; 80 where neither does.
int terminal_width();
// Installs the SIGWINCH handler that makes terminal_width() ask again.
void watch_terminal_width();

// SGR colours of the results.
enum class Tone { plain, good, warn, bad };
// text wrapped in the tone's colour, or text as it is without colour.
std::string paint(const std::string& text, Tone tone, bool color);
// The tone of a result word: ok -> good, differs/interrupted -> warn, failed -> bad.
Tone tone_of(const std::string& result);

// Characters a line takes on the terminal: UTF-8 code points, SGR sequences not counted.
size_t display_width(const std::string& text);

// A progress line in its parts, from most to least needed.
struct ProgressParts {
  std::string head;    // "board 0  program"
  std::string bar;     // "[#####.....]" (empty: no bar, e.g. a step without a total)
  std::string amount;  // " 42%  216 KiB/512 KiB"
  std::string rate;    // "48.2 KiB/s  6 s left"
};

// The line within width columns: first without the rate, then without the bar too, and
// if even head and amount do not fit, cut (never wrapped).
std::string fit_progress(const ProgressParts& parts, int width);
// text cut to width columns (a table row, a message).
std::string fit_text(const std::string& text, int width);
// text broken at blanks into lines of at most width columns, each after the first
// starting with indent; a word longer than a line is cut. Messages keep every word
// this way, where a progress line may lose its tail.
std::string wrap_words(const std::string& text, int width, const std::string& indent);
// An error line as standard error shows it: "qvflash-cli: " and the text, in red with
// colour, broken to the terminal's width where standard error is a terminal.
std::string error_line(const std::string& text, bool color);

// The bar itself, filled to fraction, inner width cells.
std::string progress_bar(double fraction, int cells);

}  // namespace qvcli
