// The emulator's memory of the driver calls: in-memory recording for in-process tests, and
// the trace file for tests that watch the tool from outside its process.
#ifndef VSIM_CALL_LOG_H
#define VSIM_CALL_LOG_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vsim {

enum class CallKind : uint8_t { Search, DetailInfo, Open, Close, IoStatus, IoStatus2 };

// One call as it came in: its arguments in call order (the pointers left out) and its
// answer. Formatted into text only when someone asks for it.
struct CallRecord {
  uint32_t args[6];
  uint32_t answer;
  CallKind kind;
};

// Writes the trace line of call (without the line end) into out; answers its length.
size_t format_call(const CallRecord& call, char* out, size_t size);

class CallLog {
 public:
  CallLog() = default;
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // True when a call has to be noted at all; the entry points test this first.
  bool active() const { return recording_ || trace_fd_ >= 0; }
  void note(const CallRecord& call);

  void set_recording(bool on) { recording_ = on; }
  bool recording() const { return recording_; }

  // Sends the trace to path, appended to what the file holds (empty: no trace). False with
  // error when it cannot be opened; the trace is then off.
  bool trace_to(const std::string& path, std::string& error);

  const std::string& text();
  size_t count() const { return count_; }
  // Forgets the recorded calls but keeps their memory for the next ones.
  void clear();
  // Forgets them and gives the memory back.
  void release();

 private:
  // Records live in fixed chunks that are never moved: a growing recording copies nothing,
  // and one cleared and filled again touches no fresh page.
  static constexpr size_t kChunkRecords = 32768;  // 1 MiB of records

  bool recording_ = false;
  int trace_fd_ = -1;
  std::vector<std::unique_ptr<CallRecord[]>> chunks_;
  size_t count_ = 0;
  std::string text_;
};

}  // namespace vsim

#endif
