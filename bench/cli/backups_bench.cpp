// The backup store's share of a run: the index line appended and the prune at the end of
// the run, beside a store of 10,000 backups and beside an empty one. A station that has
// made 10,000 backups must pay no more for them than one that has made none; the full
// prune of such an index (when something is due) is timed beside it.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "board/flash/digest.h"
#include "cli/backups.h"
#include "cli/files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kDay = 86400;
constexpr int kContents = 500;  // different contents among the backups; 4 KiB each

Bytes Contents(int n) {
  Bytes bytes(4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(n * 31 + i + (n >> 8));
  return bytes;
}

qvcli::BackupRecord Record(int board, int64_t time, const Bytes& data) {
  qvcli::BackupRecord record;
  record.time = time;
  record.board = board;
  record.label = "GRB2A";
  record.chip_id = "BFB7";
  record.sha256 = qvflash::sha256_hex(data);
  record.command = "write";
  record.image_sha256 = std::string(64, 'a');
  return record;
}

// A store of count backups over the last twenty days on four boards, the files of the
// different contents in it, and one prune done, as a station's store stands between runs.
std::string Store(int count) {
  std::string folder = (fs::temp_directory_path() / "qvflash-backups-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return {};
  ::setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
  qvcli::BackupStore store(folder);
  const int64_t now = std::time(nullptr);
  std::vector<Bytes> contents;
  for (int n = 0; n < std::min(count, kContents); ++n) contents.push_back(Contents(n));
  // The lines appended directly: the store's own add flushes each to the disk, which
  // would make this set-up take minutes.
  std::string index;
  for (int n = 0; n < count; ++n) {
    const Bytes& data = contents[static_cast<size_t>(n % kContents)];
    qvcli::BackupRecord record = Record(n % 4, now - 20 * kDay + n * (20 * kDay / count), data);
    if (n < kContents)
      store.add(record, data);  // the file, and its line
    else {
      char line[512];
      std::snprintf(
          line, sizeof(line),
          "{\"time\":\"%s\",\"board\":%d,\"label\":\"GRB2A\",\"chip_id\":\"BFB7\","
          "\"size\":4096,\"sha256\":\"%s\",\"command\":\"write\",\"image_sha256\":\"%s\"}\n",
          qvcli::format_backup_time(record.time).c_str(), record.board, record.sha256.c_str(),
          record.image_sha256.c_str());
      index += line;
    }
  }
  if (FILE* file = std::fopen((folder + "/index.jsonl").c_str(), "a")) {
    std::fwrite(index.data(), 1, index.size(), file);
    std::fclose(file);
  }
  store.prune(qvcli::BackupLimits{}, {}, false, now);
  return folder;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One run's share: the line of a backup whose contents the store holds already (no file
// written), then the prune at the end of the run; in rounds, a store of 10,000 backups
// beside an empty one, so that other load falls on both alike.
void BM_BackupIndexAndPrune(benchmark::State& state) {
  const std::string empty_folder = Store(0);
  const std::string full_folder = Store(10000);
  if (empty_folder.empty() || full_folder.empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const Bytes data = Contents(1);
  std::vector<double> times[2];
  int full_prunes = 0;
  for (auto _ : state) {
    for (int round = 0; round < 200; ++round) {
      for (int which = 0; which < 2; ++which) {
        qvcli::BackupStore store(which == 0 ? empty_folder : full_folder);
        const int64_t now = std::time(nullptr);
        const qvcli::BackupRecord record = Record(1, now, data);
        if (round == 0) store.add(record, data);  // its file is stored from now on
        const auto started = std::chrono::steady_clock::now();
        store.add(record, data);
        full_prunes += store.prune_if_due(qvcli::BackupLimits{}, {record.sha256}, now).checked;
        times[which].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
                .count());
      }
    }
  }
  state.counters["empty_us"] = Median(times[0]);
  state.counters["full_us"] = Median(times[1]);
  state.counters["added_us"] = Median(times[1]) - Median(times[0]);
  state.counters["full_prunes"] = full_prunes;
  std::error_code ignored;
  fs::remove_all(empty_folder, ignored);
  fs::remove_all(full_folder, ignored);
}
BENCHMARK(BM_BackupIndexAndPrune)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The full prune of 10,000 backups: the index read and parsed, the folder listed, the
// limit applied (here nothing is due, so nothing is rewritten).
void BM_BackupFullPrune(benchmark::State& state) {
  const std::string folder = Store(10000);
  if (folder.empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  qvcli::BackupStore store(folder);
  for (auto _ : state)
    benchmark::DoNotOptimize(store.prune(qvcli::BackupLimits{}, {}, true, std::time(nullptr)));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_BackupFullPrune)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
