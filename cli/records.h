// The records of a board's report as types: what a board run writes and what the results
// table, the summary line and the outcome line read back, named once. Each record lists its
// fields in one function, fields(), which both directions walk: to_json writes every field
// (an empty optional is left out), from_json takes every field a record must have and
// refuses a report that lacks one, naming the record and the key, so that a field renamed on
// one side can never read as a "-" on the other. Fields a record does not list pass through
// the JSON untouched; the report may always say more than these records read.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/json.h"

namespace qvcli {

// Where a report lacks a field its record must have, or holds one of another type.
struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The board a report is about: its index always; the rest once the board opened.
struct BoardPlace {
  static constexpr const char* kName = "board";
  int index = 0;
  std::optional<unsigned> position;
  std::optional<unsigned> type;
  std::optional<std::string> label;
  std::optional<std::string> model;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("index", self.index);
    visit("position", self.position);
    visit("type", self.type);
    visit("label", self.label);
    visit("model", self.model);
  }
};

// The chip: its ID always; a chip the tool knows also has its name, size and sector size;
// one it does not know the size given with --size, if any.
struct ChipRecord {
  static constexpr const char* kName = "chip";
  std::string id;
  bool known = false;
  std::optional<std::string> name;
  std::optional<uint64_t> size;
  std::optional<uint32_t> sector_size;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("id", self.id);
    visit("known", self.known);
    visit("name", self.name);
    visit("size", self.size);
    visit("sector_size", self.sector_size);
  }
};

// One step of a board's work (read, erase, program, verify, ...). done: how far a step
// that stopped came. The counts a step of sectors or of a comparison adds are its own.
struct StepRecord {
  static constexpr const char* kName = "step";
  std::string name;
  std::string result;
  double duration_ms = 0;
  uint64_t bytes = 0;
  std::optional<uint64_t> done;
  std::optional<uint64_t> sectors;
  std::optional<bool> chip_erase;
  std::optional<uint64_t> erased;  // a write's sector by sector: the sectors it erased
  std::optional<uint64_t> programmed;
  std::optional<uint64_t> mismatches;
  std::optional<uint32_t> first_difference;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("name", self.name);
    visit("result", self.result);
    visit("duration_ms", self.duration_ms);
    visit("bytes", self.bytes);
    visit("done", self.done);
    visit("sectors", self.sectors);
    visit("chip_erase", self.chip_erase);
    visit("erased", self.erased);
    visit("programmed", self.programmed);
    visit("mismatches", self.mismatches);
    visit("first_difference", self.first_difference);
  }
};

// A write's plan: whether the chip holds the image already, what it erases and programs,
// and about how long that takes; a dry run or a diff adds its map of the sectors.
struct PlanRecord {
  static constexpr const char* kName = "plan";
  bool equal = false;
  bool chip_erase = false;
  uint32_t sector_size = 0;
  std::vector<uint32_t> erase_sectors;
  uint64_t erased_sectors = 0;
  uint64_t program_bytes = 0;
  uint64_t restore_bytes = 0;
  double estimate_ms = 0;
  std::optional<std::string> sector_map;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("equal", self.equal);
    visit("chip_erase", self.chip_erase);
    visit("sector_size", self.sector_size);
    visit("erase_sectors", self.erase_sectors);
    visit("erased_sectors", self.erased_sectors);
    visit("program_bytes", self.program_bytes);
    visit("restore_bytes", self.restore_bytes);
    visit("estimate_ms", self.estimate_ms);
    visit("sector_map", self.sector_map);
  }
};

// The addresses a command was given with --region, first and last included.
struct RegionRecord {
  static constexpr const char* kName = "region";
  uint32_t start = 0;
  uint32_t end = 0;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("start", self.start);
    visit("end", self.end);
  }
};

// A file read or written: read's output, a backup.
struct FileRecord {
  static constexpr const char* kName = "file";
  std::string path;
  uint64_t size = 0;
  std::string sha256;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("path", self.path);
    visit("size", self.size);
    visit("sha256", self.sha256);
  }
};

// The backup a restore writes back; time, board and chip are those of the run that made it,
// where the store knows them (a file named on the command line has none).
struct RestoreRecord {
  static constexpr const char* kName = "restore";
  std::string path;
  std::string sha256;
  uint64_t size = 0;
  std::optional<std::string> time;
  std::optional<int> board;
  std::optional<std::string> chip_id;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("path", self.path);
    visit("sha256", self.sha256);
    visit("size", self.size);
    visit("time", self.time);
    visit("board", self.board);
    visit("chip_id", self.chip_id);
  }
};

// A run of differing bytes, first and last address included.
struct DiffRange {
  static constexpr const char* kName = "diff range";
  uint32_t start = 0;
  uint32_t end = 0;
  uint64_t bytes = 0;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("start", self.start);
    visit("end", self.end);
    visit("bytes", self.bytes);
  }
};

// What diff found, and the map of what a write of the image would do.
struct DiffRecord {
  static constexpr const char* kName = "diff";
  bool equal = false;
  uint64_t differing_bytes = 0;
  uint64_t compared_bytes = 0;
  std::vector<DiffRange> ranges;
  uint32_t sector_size = 0;
  std::optional<std::string> sector_map;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("equal", self.equal);
    visit("differing_bytes", self.differing_bytes);
    visit("compared_bytes", self.compared_bytes);
    visit("ranges", self.ranges);
    visit("sector_size", self.sector_size);
    visit("sector_map", self.sector_map);
  }
};

// Where and how a step failed.
struct FailureRecord {
  static constexpr const char* kName = "failure";
  std::string step;
  std::string status;
  uint32_t address = 0;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("step", self.step);
    visit("status", self.status);
    visit("address", self.address);
  }
};

// A board's report as the results read it: what ran, how it ended, and the records of
// each command that has them. chip is empty while the board never opened.
struct BoardResult {
  static constexpr const char* kName = "board report";
  std::string command;
  int exit_status = 0;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  BoardPlace board;
  std::optional<ChipRecord> chip;
  std::vector<StepRecord> steps;
  std::optional<bool> equal;
  std::optional<bool> dry_run;
  std::optional<PlanRecord> plan;
  std::optional<RegionRecord> region;
  std::optional<FileRecord> output;
  std::optional<RestoreRecord> restore;
  std::optional<DiffRecord> diff;
  std::optional<FailureRecord> failure;

  template <class Visit, class Self>
  static void fields(Visit&& visit, Self& self) {
    visit("command", self.command);
    visit("exit_status", self.exit_status);
    visit("error", self.error);
    visit("error_code", self.error_code);
    visit("board", self.board);
    visit("chip", self.chip);
    visit("steps", self.steps);
    visit("equal", self.equal);
    visit("dry_run", self.dry_run);
    visit("plan", self.plan);
    visit("region", self.region);
    visit("output", self.output);
    visit("restore", self.restore);
    visit("diff", self.diff);
    visit("failure", self.failure);
  }

  // The step of that name, or none.
  const StepRecord* step(const std::string& name) const;
  // The steps' time together.
  double total_ms() const;
};

namespace records {

template <class Record>
concept HasFields = requires(Record& record) {
  Record::fields([](const char*, auto&) {}, record);
};

// Every field into j: an empty optional leaves its key out.
template <HasFields Record>
void write(Json& j, const Record& record) {
  if (!j.is_object()) j = Json::object();
  Record::fields(
      [&](const char* key, const auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (requires {
                        value.has_value();
                        typename Value::value_type;
                      }) {
          if (value) j[key] = *value;
        } else {
          j[key] = value;
        }
      },
      record);
}

// Every field from j; one the record must have and j lacks is a RecordError. A key whose
// value is null reads as no value, as in a report whose board never opened.
template <HasFields Record>
void read(const Json& j, Record& record) {
  const std::string name = Record::kName;
  if (!j.is_object()) throw RecordError("the " + name + " record is no object");
  Record::fields(
      [&](const char* key, auto& value) {
        using Value = std::decay_t<decltype(value)>;
        const auto found = j.find(key);
        if constexpr (requires {
                        value.has_value();
                        typename Value::value_type;
                      }) {
          if (found == j.end() || found->is_null()) {
            value.reset();
            return;
          }
          try {
            value = found->template get<typename Value::value_type>();
          } catch (const Json::exception& error) {
            throw RecordError("the " + name + " record's \"" + key + "\": " + error.what());
          }
        } else {
          if (found == j.end())
            throw RecordError("the " + name + " record has no \"" + std::string(key) + "\"");
          try {
            found->get_to(value);
          } catch (const Json::exception& error) {
            throw RecordError("the " + name + " record's \"" + key + "\": " + error.what());
          }
        }
      },
      record);
}

}  // namespace records

// nlohmann's hooks, so that records nest in records and in Json.
template <records::HasFields Record>
void to_json(Json& j, const Record& record) {
  records::write(j, record);
}
template <records::HasFields Record>
void from_json(const Json& j, Record& record) {
  records::read(j, record);
}

// A board's report read whole; a RecordError names what it lacks.
BoardResult read_board_result(const Json& board);

}  // namespace qvcli
