#include "sim/call_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vsim {
namespace {

// The longest line: IO_STATUS2 with six 10-digit arguments and a 10-digit answer.
constexpr size_t kLongestLine = 128;

}  // namespace

size_t format_call(const CallRecord& call, char* out, size_t size) {
  const uint32_t* a = call.args;
  int length = 0;
  switch (call.kind) {
    case CallKind::Search:
      length = std::snprintf(out, size, "BDSearch -> %u", call.answer);
      break;
    case CallKind::DetailInfo:
      length = std::snprintf(out, size, "BDDetailInfo %u -> %u", a[0], call.answer);
      break;
    case CallKind::Open:
      length = std::snprintf(out, size, "BDOpen %u %u %u -> %u", a[0], a[1], a[2], call.answer);
      break;
    case CallKind::Close:
      length = std::snprintf(out, size, "BDClose %u", a[0]);
      break;
    case CallKind::IoStatus:
      length = std::snprintf(out, size, "IO_STATUS %u %u %u 0x%x 0x%x -> 0x%x", a[0], a[1], a[2],
                             a[3], a[4], call.answer);
      break;
    case CallKind::IoStatus2:
      length = std::snprintf(out, size, "IO_STATUS2 %u %u %u %u %u %u -> %u", a[0], a[1], a[2],
                             a[3], a[4], a[5], call.answer);
      break;
  }
  if (length < 0) return 0;
  return static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
}

CallLog::~CallLog() {
  if (trace_fd_ >= 0) ::close(trace_fd_);
}

void CallLog::note(const CallRecord& call) {
  if (recording_) {
    size_t chunk = count_ / kChunkRecords;
    if (chunk == chunks_.size())
      chunks_.push_back(std::make_unique_for_overwrite<CallRecord[]>(kChunkRecords));
    chunks_[chunk][count_ % kChunkRecords] = call;
    ++count_;
  }
  if (trace_fd_ < 0) return;
  char line[kLongestLine + 1];
  size_t length = format_call(call, line, sizeof line - 1);
  line[length++] = '\n';
  // One write per line and no buffer of our own: a line is in the file the moment the call
  // returns, whatever happens to the process afterwards. O_APPEND keeps the lines of a
  // forked child and its parent whole.
  ssize_t done;
  do {
    done = ::write(trace_fd_, line, length);
  } while (done < 0 && errno == EINTR);
}

bool CallLog::trace_to(const std::string& path, std::string& error) {
  if (trace_fd_ >= 0) ::close(trace_fd_);
  trace_fd_ = -1;
  if (path.empty()) return true;
    // Appended to, never emptied: every process of one run (a tool and the workers it starts,
    // each loading the library afresh) adds its lines to the same file, whole.
#ifdef _WIN32
  // Binary: the lines end in \n, as on Linux, so that the two builds' traces compare.
  trace_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_BINARY | O_NOINHERIT, 0644);
#else
  trace_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
#endif
  if (trace_fd_ < 0) {
    error = path + ": cannot open the trace file: " + std::strerror(errno);
    return false;
  }
  return true;
}

const std::string& CallLog::text() {
  text_.clear();
  text_.reserve(count_ * 40);
  char line[kLongestLine + 1];
  for (size_t index = 0; index < count_; ++index) {
    text_.append(line, format_call(chunks_[index / kChunkRecords][index % kChunkRecords], line,
                                   sizeof line));
    text_.push_back('\n');
  }
  return text_;
}

void CallLog::clear() {
  count_ = 0;
  text_.clear();
  text_.shrink_to_fit();
}

void CallLog::release() {
  clear();
  chunks_.clear();
  chunks_.shrink_to_fit();
}

}  // namespace vsim
