#include "cli/worker_protocol.h"

#include <nlohmann/json.hpp>

namespace qvcli {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);  // at most ten a second

template <class Event>
void send(std::FILE* out, const Event& event) {
  if (out == nullptr) return;
  std::fprintf(out, "%s\n", event.dump().c_str());
  std::fflush(out);
}

}  // namespace

void WorkerWriter::error(const std::string& line) {
  send(out_, nlohmann::json{{"event", "error"}, {"text", prefix_ + line}});
}

void WorkerWriter::note(const std::string& /*line*/) {}

void WorkerWriter::begin_step(const std::string& name, uint64_t total) {
  step_ = name;
  total_ = total;
  started_ = Clock::now();
  sent_ = Clock::time_point{};
  send(out_, nlohmann::json{{"event", "step"}, {"step", name}, {"total", total}});
}

void WorkerWriter::progress(uint64_t done) {
  const Clock::time_point now = Clock::now();
  if (now - sent_ < kProgressInterval) return;
  sent_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  send(out_, nlohmann::json{{"event", "progress"},
                            {"done", done},
                            {"total", total_},
                            {"rate", seconds > 0 ? static_cast<double>(done) / seconds : 0.0}});
}

void WorkerWriter::end_step(const std::string& result) {
  send(out_, nlohmann::json{{"event", "end"}, {"step", step_}, {"result", result}});
}

void WorkerWriter::report(const Json& report) {
  send(out_, Json{{"event", "report"}, {"report", report}});
}

std::optional<WorkerEvent> read_worker_event(std::string_view line) {
  const Json event = Json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return std::nullopt;
  const std::string kind = event.value("event", "");
  WorkerEvent result;
  if (kind == "step") {
    result.kind = WorkerEvent::Kind::step;
    result.step = event.value("step", "");
    result.total = event.value("total", uint64_t{0});
  } else if (kind == "progress") {
    result.kind = WorkerEvent::Kind::progress;
    result.done = event.value("done", uint64_t{0});
    result.total = event.value("total", uint64_t{0});
    result.rate = event.value("rate", 0.0);
  } else if (kind == "end") {
    result.kind = WorkerEvent::Kind::end;
    result.step = event.value("step", "");
    result.result = event.value("result", "");
  } else if (kind == "error") {
    result.kind = WorkerEvent::Kind::error;
    result.text = event.value("text", "");
  } else if (kind == "report" && event.contains("report")) {
    result.kind = WorkerEvent::Kind::report;
    result.report = event["report"];
  } else {
    return std::nullopt;
  }
  return result;
}

}  // namespace qvcli
