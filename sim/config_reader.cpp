/*
 * Turns a TOML text into an EmulatorConfig, or into one message that names the source and, where
 * known, the line. Control runs from read_config_file, which checks and loads the file, to
 * read_config_text, which parses it, and then to a Reader that walks the tables from the root down
 * to the faults of a board. Each step answers false at the first thing it refuses, and the steps
 * above pass that straight up, so just one error is reported. The caller's configuration is
 * replaced only after the whole document has been accepted.
 */
#include "sim/config_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
// Read as it stands (no text-mode line ends), and not handed to child processes. Windows
// has no FIFOs to block on.
#define VSIM_READ_FLAGS (O_RDONLY | O_BINARY | O_NOINHERIT)
#else
// O_NONBLOCK: a FIFO named by mistake must not hang the tool at start-up.
#define VSIM_READ_FLAGS (O_RDONLY | O_CLOEXEC | O_NONBLOCK)
#endif

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <toml++/toml.h>

namespace vsim {
namespace {

#ifdef _WIN32
bool is_separator(char c) { return c == '/' || c == '\\'; }
// "C:\x", "C:/x", "\\server\share", and "\x" or "/x" (the root of the current drive).
bool absolute_path(const std::string& path) {
  // The size test has to come before path[2] is looked at. path[0] needs no such test, because
  // read_board refuses an empty name before it asks.
  return is_separator(path[0]) || (path.size() > 2 && path[1] == ':' && is_separator(path[2]));
}
#else
bool is_separator(char c) { return c == '/'; }
bool absolute_path(const std::string& path) { return path[0] == '/'; }
#endif

// Nothing the emulator needs comes near this; a larger file is something else named by
// mistake, and reading it whole would only cost memory.
constexpr off_t kLargestConfigFile = 1024 * 1024;

constexpr int64_t kLowest32 = INT32_MIN;    // a 32-bit value may be given signed (-1) ...
constexpr int64_t kHighest32 = UINT32_MAX;  // ... or unsigned (4294967295)
// One second, in microseconds; the limit for call_us is the same, and the one for erase_busy_ms is
// ten minutes. A larger number in the file is refused, not cut down to the limit.
constexpr uint32_t kLongestProgramUs = 1000000;
constexpr uint32_t kLongestCallUs = 1000000;
constexpr uint32_t kLongestEraseBusyMs = 600000;

// Walks one parsed document. The read_ methods each take a node and check its type, its keys and
// its values before storing them; the small helpers do the type and range checks. All of them
// follow one contract: true means the out argument is filled, false means error_ holds the reason.
class Reader {
 public:
  Reader(const std::string& source, const std::string& base_folder)
      : source_(source), base_folder_(base_folder) {}

  bool read(const toml::table& root, EmulatorConfig& out);
  const std::string& error() const { return error_; }

 private:
  // Stores the message and answers false, so that a check can end with "return fail(...)". The
  // result looks like "sim.toml:12: board.position must be 0 to 15, not 16", with the line taken
  // from the offending node.
  bool fail(const toml::source_region& where, const std::string& reason) {
    error_ = source_ + ":" + std::to_string(where.begin.line) + ": " + reason;
    return false;
  }

  bool check_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                  const char* where);
  bool integer(const toml::node& node, const std::string& name, int64_t lowest, int64_t highest,
               int64_t& out);
  // An integer that has to fit an unsigned 32-bit field, within the given limits, both included.
  bool count(const toml::node& node, const std::string& name, uint32_t lowest, uint32_t highest,
             uint32_t& out);
  bool value32(const toml::node& node, const std::string& name, uint32_t& out);
  bool string(const toml::node& node, const std::string& name, std::string& out);

  bool read_search(const toml::node& node, EmulatorConfig& out);
  bool read_board(const toml::node& node, uint32_t default_position, BoardConfig& board);
  bool read_faults(const toml::node& node, const ChipModel& chip, BoardFaults& faults);
  // An array of { address, count = 1, mask } with a mask of lowest_mask to 0xFF.
  template <typename Bits>
  bool read_cell_bits(const toml::node& node, const std::string& name, const ChipModel& chip,
                      uint32_t lowest_mask, std::vector<Bits>& out);
  bool read_weak(const toml::node& node, const ChipModel& chip, std::vector<WeakByte>& out);

  std::string source_;
  // Folder that relative contents files are joined to; empty leaves their names as written.
  std::string base_folder_;
  std::string error_;
};

// Refuses a table that holds any key outside the known list. Without this a misspelt key such as
// "progam_us" would be ignored and the default used in silence. A new setting therefore has to be
// added to the list of its table as well as read. An empty where, used for the root, leaves the "
// in ..." part out of the message.
bool Reader::check_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                        const char* where) {
  for (auto&& [key, node] : table) {
    bool found = false;
    for (std::string_view name : known) found = found || key.str() == name;
    if (!found) {
      std::string reason = "unknown key \"" + std::string(key.str()) + "\"";
      if (*where != '\0') reason += std::string(" in ") + where;
      return fail(key.source(), reason);
    }
  }
  return true;
}

bool Reader::integer(const toml::node& node, const std::string& name, int64_t lowest,
                     int64_t highest, int64_t& out) {
  // as_integer gives null for every other TOML type and converts nothing, so 4.0 and "4" are both
  // refused where 4 is accepted.
  const toml::value<int64_t>* value = node.as_integer();
  if (value == nullptr) return fail(node.source(), name + " must be an integer");
  if (value->get() < lowest || value->get() > highest) {
    return fail(node.source(), name + " must be " + std::to_string(lowest) + " to " +
                                   std::to_string(highest) + ", not " +
                                   std::to_string(value->get()));
  }
  out = value->get();
  return true;
}

bool Reader::count(const toml::node& node, const std::string& name, uint32_t lowest,
                   uint32_t highest, uint32_t& out) {
  int64_t value = 0;
  if (!integer(node, name, lowest, highest, value)) return false;
  // The limits are themselves unsigned 32-bit numbers, so a value that passed integer() loses
  // nothing in this cast.
  out = static_cast<uint32_t>(value);
  return true;
}

bool Reader::value32(const toml::node& node, const std::string& name, uint32_t& out) {
  int64_t value = 0;
  if (!integer(node, name, kLowest32, kHighest32, value)) return false;
  out = static_cast<uint32_t>(value);  // -1 and 4294967295 are the same 32-bit answer
  return true;
}

bool Reader::string(const toml::node& node, const std::string& name, std::string& out) {
  const toml::value<std::string>* value = node.as_string();
  if (value == nullptr) return fail(node.source(), name + " must be a string");
  out = value->get();
  return true;
}

bool Reader::read(const toml::table& root, EmulatorConfig& out) {
  if (!check_keys(root, {"search", "board"}, "")) return false;
  // Filled here and moved to out at the very end: a refusal halfway through the boards leaves the
  // caller's configuration as it was.
  EmulatorConfig config;
  if (const toml::node* search = root.get("search")) {
    if (!read_search(*search, config)) return false;
  }
  if (const toml::node* boards = root.get("board")) {
    const toml::array* list = boards->as_array();
    // Reached with a null list when the file says [board] with single brackets, which TOML reads
    // as one table. An array of plain values gets past this and is refused by read_board, element
    // by element.
    if (list == nullptr) {
      return fail(boards->source(), "board must be an array of tables, written [[board]]");
    }
    // A board without a position takes the one after the board before it in the file, not the
    // lowest free one: boards given as 3, none, 7, none land at 3, 4, 7 and 8.
    uint32_t next_position = 0;
    // Indexed by position without a further test, which relies on read_board letting through
    // nothing above 15.
    bool taken[16] = {};
    for (const toml::node& element : *list) {
      BoardConfig board;
      if (!read_board(element, next_position, board)) return false;
      if (taken[board.position]) {
        // A clash can also come from a position that was filled in: with boards at 1, 0 and then
        // one without a position, the third gets 1 again. It has no position key to point at, so
        // the error names the line of the board itself.
        const toml::node* where =
            element.as_table() ? element.as_table()->get("position") : nullptr;
        return fail(where ? where->source() : element.source(),
                    "board position " + std::to_string(board.position) + " is given twice");
      }
      taken[board.position] = true;
      next_position = board.position + 1;
      config.boards.push_back(std::move(board));
    }
  }
  out = std::move(config);
  return true;
}

bool Reader::read_search(const toml::node& node, EmulatorConfig& out) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return fail(node.source(), "search must be a table, written [search]");
  if (!check_keys(*table, {"result", "count"}, "[search]")) return false;
  if (const toml::node* result = table->get("result")) {
    if (!value32(*result, "search.result", out.search_result)) return false;
  }
  // Inside this block count is the node and hides the method of the same name. The value may be
  // any 32-bit number, also one that does not match the boards listed; when the key is absent,
  // search_count stays empty and the default applies.
  if (const toml::node* count = table->get("count")) {
    uint32_t value = 0;
    if (!value32(*count, "search.count", value)) return false;
    out.search_count = value;
  }
  return true;
}

bool Reader::read_board(const toml::node& node, uint32_t default_position, BoardConfig& board) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return fail(node.source(), "each board must be a table, written [[board]]");
  if (!check_keys(*table,
                  {"position", "type", "version", "chip", "id", "file", "program_us", "call_us",
                   "wait", "faults"},
                  "[[board]]")) {
    return false;
  }
  if (const toml::node* position = table->get("position")) {
    if (!count(*position, "board.position", 0, 15, board.position)) return false;
  } else if (default_position > 15) {
    // After a board at 15 the next default is 16. The board is refused even if lower positions are
    // free, since it has to name one of them.
    return fail(node.source(), "a board after position 15 needs a position, and there is none");
  } else {
    board.position = default_position;
  }
  if (const toml::node* type = table->get("type")) {
    if (!value32(*type, "board.type", board.type_code)) return false;
  }
  if (const toml::node* version = table->get("version")) {
    if (!value32(*version, "board.version", board.version)) return false;
  }
  // Has to be settled before the faults are read, because their addresses are checked against the
  // size of this chip. The order of the keys in the file does not matter: each is looked up by
  // name. Without a chip key the default row stays in place.
  if (const toml::node* chip = table->get("chip")) {
    std::string name;
    if (!string(*chip, "board.chip", name)) return false;
    board.chip = find_chip(name);
    if (board.chip == nullptr) {
      std::string known;
      for (const ChipModel& model : chip_table())
        known += std::string(known.empty() ? "" : ", ") + model.name;
      return fail(chip->source(), "unknown chip \"" + name + "\" (known: " + known + ")");
    }
  }
  if (const toml::node* id = table->get("id")) {
    uint32_t value = 0;
    // Two bytes, the manufacturer's in the high one: 0xBFB7 stands for manufacturer 0xBF and
    // device 0xB7.
    if (!count(*id, "board.id", 0, 0xFFFF, value)) return false;
    board.id = value;
  }
  if (const toml::node* file = table->get("file")) {
    if (!string(*file, "board.file", board.file)) return false;
    if (board.file.empty()) return fail(file->source(), "board.file must not be empty");
    if (board.file.find('\0') != std::string::npos) {
      return fail(file->source(), "board.file must not hold a zero byte");
    }
    // A relative name is taken from the configuration's folder, not from the folder the process
    // runs in: "flash.bin" in "boards/a.toml" becomes "boards/flash.bin". The separator is added
    // only when the folder does not end in one, so the root "/" gives "/flash.bin".
    if (!absolute_path(board.file) && !base_folder_.empty()) {
      board.file = base_folder_ + (is_separator(base_folder_.back()) ? "" : "/") + board.file;
    }
  }
  if (const toml::node* program_us = table->get("program_us")) {
    if (!count(*program_us, "board.program_us", 0, kLongestProgramUs, board.program_us))
      return false;
  }
  if (const toml::node* call_us = table->get("call_us")) {
    if (!count(*call_us, "board.call_us", 0, kLongestCallUs, board.call_us)) return false;
  }
  if (const toml::node* wait = table->get("wait")) {
    std::string style;
    if (!string(*wait, "board.wait", style)) return false;
    // Compared exactly, so "Sleep" is refused.
    if (style == "sleep") {
      board.wait = WaitStyle::Sleep;
    } else if (style == "spin") {
      board.wait = WaitStyle::Spin;
    } else {
      return fail(wait->source(),
                  "board.wait must be \"sleep\" or \"spin\", not \"" + style + "\"");
    }
  }
  if (const toml::node* faults = table->get("faults")) {
    if (!read_faults(*faults, *board.chip, board.faults)) return false;
  }
  return true;
}

bool Reader::read_faults(const toml::node& node, const ChipModel& chip, BoardFaults& faults) {
  const toml::table* table = node.as_table();
  if (table == nullptr)
    return fail(node.source(), "board.faults must be a table, written [board.faults]");
  if (!check_keys(*table,
                  {"refuse_open", "stuck_at_0", "stuck_at_1", "weak", "write_fails_at",
                   "disappear_after", "kill_at_call", "erase_busy_ms", "unstable"},
                  "[board.faults]")) {
    return false;
  }
  if (const toml::node* refuse = table->get("refuse_open")) {
    const toml::value<bool>* value = refuse->as_boolean();
    if (value == nullptr)
      return fail(refuse->source(), "board.faults.refuse_open must be true or false");
    faults.refuse_open = value->get();
  }
  if (const toml::node* stuck = table->get("stuck_at_0")) {
    // The 0 is the lowest mask accepted: an entry that sticks no bit is allowed here and has no
    // effect.
    if (!read_cell_bits(*stuck, "board.faults.stuck_at_0", chip, 0, faults.stuck_at_0))
      return false;
  }
  if (const toml::node* stuck = table->get("stuck_at_1")) {
    if (!read_cell_bits(*stuck, "board.faults.stuck_at_1", chip, 0, faults.stuck_at_1))
      return false;
  }
  if (const toml::node* unstable = table->get("unstable")) {
    // A mask of 0 would flip nothing: a fault that is not there.
    if (!read_cell_bits(*unstable, "board.faults.unstable", chip, 1, faults.unstable)) return false;
  }
  if (const toml::node* weak = table->get("weak")) {
    if (!read_weak(*weak, chip, faults.weak)) return false;
  }
  if (const toml::node* nth = table->get("write_fails_at")) {
    uint32_t value = 0;
    // Calls are numbered from 1, so 0 would name no call and is refused; the same goes for
    // kill_at_call.
    if (!count(*nth, "board.faults.write_fails_at", 1, UINT32_MAX, value)) return false;
    faults.write_fails_at = value;
  }
  if (const toml::node* calls = table->get("disappear_after")) {
    uint32_t value = 0;
    // A number of calls served, not the number of a call, so 0 is meaningful: the board serves
    // none after open.
    if (!count(*calls, "board.faults.disappear_after", 0, UINT32_MAX, value)) return false;
    faults.disappear_after = value;
  }
  if (const toml::node* nth = table->get("kill_at_call")) {
    uint32_t value = 0;
    if (!count(*nth, "board.faults.kill_at_call", 1, UINT32_MAX, value)) return false;
    faults.kill_at_call = value;
  }
  if (const toml::node* busy = table->get("erase_busy_ms")) {
    if (!count(*busy, "board.faults.erase_busy_ms", 0, kLongestEraseBusyMs, faults.erase_busy_ms)) {
      return false;
    }
  }
  return true;
}

// One body for StuckBits and UnstableBits, which works because both have address, count and mask
// fields. An empty array is accepted and adds nothing.
template <typename Bits>
bool Reader::read_cell_bits(const toml::node& node, const std::string& name, const ChipModel& chip,
                            uint32_t lowest_mask, std::vector<Bits>& out) {
  const toml::array* list = node.as_array();
  if (list == nullptr) {
    return fail(node.source(),
                name + " must be an array of tables, e.g. [{ address = 0, mask = 0x01 }]");
  }
  for (const toml::node& element : *list) {
    const toml::table* table = element.as_table();
    if (table == nullptr) {
      return fail(element.source(),
                  name + " must be an array of tables, e.g. [{ address = 0, mask = 0x01 }]");
    }
    if (!check_keys(*table, {"address", "count", "mask"}, name.c_str())) return false;
    const toml::node* address = table->get("address");
    const toml::node* mask = table->get("mask");
    if (address == nullptr || mask == nullptr) {
      return fail(element.source(), name + " needs an address and a mask");
    }
    // The members' own initialisers give count = 1, which stands when the entry names only an
    // address and a mask.
    Bits bits;
    uint32_t mask_value = 0;
    if (!count(*address, name + ".address", 0, chip.size - 1, bits.address)) return false;
    if (!count(*mask, name + ".mask", lowest_mask, 0xFF, mask_value)) return false;
    bits.mask = static_cast<uint8_t>(mask_value);
    if (const toml::node* cells = table->get("count")) {
      // The range must end within the chip, so the address has to be read first. On a chip of
      // 131072 bytes, address 131070 allows a count of 1 or 2. The subtraction cannot wrap or
      // reach 0, as the address is at most size - 1.
      if (!count(*cells, name + ".count", 1, chip.size - bits.address, bits.count)) return false;
    }
    // Entries are kept in file order and not compared with each other: two that cover the same
    // cell both go in.
    out.push_back(bits);
  }
  return true;
}

bool Reader::read_weak(const toml::node& node, const ChipModel& chip, std::vector<WeakByte>& out) {
  static const std::string name = "board.faults.weak";
  const toml::array* list = node.as_array();
  if (list == nullptr)
    return fail(node.source(),
                name + " must be an array of tables, e.g. [{ address = 0, fails = 2 }]");
  for (const toml::node& element : *list) {
    const toml::table* table = element.as_table();
    if (table == nullptr) {
      return fail(element.source(),
                  name + " must be an array of tables, e.g. [{ address = 0, fails = 2 }]");
    }
    if (!check_keys(*table, {"address", "fails"}, name.c_str())) return false;
    const toml::node* address = table->get("address");
    if (address == nullptr) return fail(element.source(), name + " needs an address");
    WeakByte weak;
    if (!count(*address, name + ".address", 0, chip.size - 1, weak.address)) return false;
    if (const toml::node* fails = table->get("fails")) {
      // At least 1, since a cell that fails no program is an ordinary one. Without the key it
      // fails once.
      if (!count(*fails, name + ".fails", 1, UINT32_MAX, weak.fails)) return false;
    }
    out.push_back(weak);
  }
  return true;
}

// toml++ describes a syntax error in one sentence; keep the message on one line whatever
// it holds.
std::string one_line(std::string_view text) {
  // Characters are replaced one for one, so a \r\n pair becomes two spaces.
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

bool read_config_text(std::string_view text, const std::string& source,
                      const std::string& base_folder, EmulatorConfig& out, std::string& error) {
  try {
    toml::table root = toml::parse(text, source);
    Reader reader(source, base_folder);
    if (!reader.read(root, out)) {
      error = reader.error();
      return false;
    }
    return true;
  } catch (const toml::parse_error& parse_error) {
    // toml++ derives parse_error from std::runtime_error, so this handler must stay ahead of the
    // one for std::exception, which would otherwise catch it and lose the line number.
    error = source + ":" + std::to_string(parse_error.source().begin.line) + ": " +
            one_line(parse_error.description());
  } catch (const std::exception& failure) {
    error = source + ": cannot read the configuration: " + one_line(failure.what());
  }
  return false;
}

bool read_config_file(const std::string& path, EmulatorConfig& out, std::string& error) {
  int fd = ::open(path.c_str(), VSIM_READ_FLAGS);
#ifdef _WIN32
  // Windows refuses to open a folder at all; say what Linux says of it.
  struct stat folder_status {};
  // Asked only after a failed open, to tell a folder from a file that is missing or barred.
  if (fd < 0 && ::stat(path.c_str(), &folder_status) == 0 && S_ISDIR(folder_status.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
#endif
  if (fd < 0) {
    error = path + ": cannot read it: " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  std::string text;
  bool readable = ::fstat(fd, &status) == 0;
  // Asked of the open descriptor, not of the path, so the file that is checked is the file that is
  // read. This is also where a FIFO ends up, its open having returned at once.
  if (readable && !S_ISREG(status.st_mode)) {
    error = path + ": not a regular file";
    ::close(fd);
    return false;
  }
  if (readable && status.st_size > kLargestConfigFile) {
    error = path + ": larger than 1 MiB, not an emulator configuration";
    ::close(fd);
    return false;
  }
  if (readable) {
    // Sized once from fstat: bytes added to the file after that are not read. The limit above
    // keeps this allocation to 1 MiB at most.
    text.resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (readable && done < text.size()) {
      ssize_t got = ::read(fd, text.data() + done, text.size() - done);
      // A signal came before any data; nothing was transferred, so the same read is made again.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        readable = got == 0;  // the file shrank under us: take what was there
        text.resize(done);
        break;
      }
      done += static_cast<size_t>(got);
    }
  }
  // close may overwrite errno, so the reason of a failed fstat or read is put aside before it for
  // the message below.
  int saved = errno;
  ::close(fd);
  if (!readable) {
    error = path + ": cannot read it: " + std::strerror(saved);
    return false;
  }
  std::string folder;
#ifdef _WIN32
  size_t slash = path.find_last_of("/\\");
#else
  size_t slash = path.rfind('/');
#endif
  // For "/a.toml" the slash is at 0 and cutting there would leave an empty folder, which means the
  // working directory; "/" keeps the root. A path without a slash leaves the folder empty, and
  // rightly so, as the file was itself opened from the working directory.
  if (slash != std::string::npos) folder = slash == 0 ? "/" : path.substr(0, slash);
  return read_config_text(text, path, folder, out, error);
}

}  // namespace vsim
