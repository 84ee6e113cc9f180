/*
 * Carries worker events over a byte stream as one JSON object per line. EventWriter encodes an
 * event, ends it with a newline and flushes; EventReader collects bytes in whatever pieces they
 * arrive, cuts them at newlines and decodes each complete line. The "event" field names the kind,
 * so a kind added to Encoder needs its branch in decode() too. Lines that do not decode are
 * dropped without a word.
 */
#include "cli/worker_protocol.h"

namespace qvcli {
namespace {

const char* unit_word(StepUnit unit) {
  switch (unit) {
    case StepUnit::sectors:
      return "sectors";
    case StepUnit::none:
      return "none";
    case StepUnit::bytes:
      break;
  }
  return "bytes";
}

// A word that is not known counts as bytes, the same value decode() assumes when the field is
// absent.
StepUnit unit_of(const std::string& word) {
  return word == "sectors" ? StepUnit::sectors : word == "none" ? StepUnit::none : StepUnit::bytes;
}

// Each kind's line; the field order is the one the parent and people reading a captured
// stream have always seen.
struct Encoder {
  Json operator()(const StepEvent& event) const {
    return {{"event", "step"},
            {"step", event.step},
            {"total", event.total},
            {"passes", event.passes},
            {"unit", unit_word(event.unit)}};
  }
  Json operator()(const ProgressEvent& event) const {
    return {
        {"event", "progress"}, {"done", event.done}, {"total", event.total}, {"rate", event.rate}};
  }
  Json operator()(const EndEvent& event) const {
    Json line = {{"event", "end"}, {"step", event.step}, {"result", event.result}};
    // Left out rather than written as zero, so that decode() can tell an unknown amount from none
    // done.
    if (event.done) line["done"] = *event.done;
    return line;
  }
  Json operator()(const ErrorEvent& event) const {
    return {{"event", "error"}, {"text", event.text}};
  }
  Json operator()(const ReportEvent& event) const {
    return {{"event", "report"}, {"report", event.report}};
  }
  Json operator()(const AliveEvent& /*event*/) const { return {{"event", "alive"}}; }
};

}  // namespace

std::string encode(const WorkerEvent& event) { return json_text(std::visit(Encoder{}, event)); }

std::optional<WorkerEvent> decode(std::string_view line) {
  // With exceptions turned off, malformed text comes back as a discarded value. The object check
  // must come before value(), which throws on anything else.
  const Json event = Json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return std::nullopt;
  try {
    // value() gives the default for an absent field but throws for one whose type does not
    // convert, which the catch below turns into nullopt.
    const std::string kind = event.value("event", "");
    if (kind == "step")
      return StepEvent{.step = event.value("step", ""),
                       .total = event.value("total", uint64_t{0}),
                       .passes = event.value("passes", 1),
                       .unit = unit_of(event.value("unit", "bytes"))};
    if (kind == "progress")
      return ProgressEvent{.done = event.value("done", uint64_t{0}),
                           .total = event.value("total", uint64_t{0}),
                           .rate = event.value("rate", 0.0)};
    if (kind == "end") {
      std::optional<uint64_t> done;
      if (event.contains("done")) done = event["done"].get<uint64_t>();
      return EndEvent{
          .step = event.value("step", ""), .result = event.value("result", ""), .done = done};
    }
    if (kind == "error") return ErrorEvent{.text = event.value("text", "")};
    // A report without its body falls through to nullopt, as an unknown kind does.
    if (kind == "report" && event.contains("report")) return ReportEvent{.report = event["report"]};
    if (kind == "alive") return AliveEvent{};
  } catch (const Json::exception&) {
    // A field of the wrong type: not a line of ours.
  }
  return std::nullopt;
}

void EventWriter::write(const WorkerEvent& event) {
  if (stream_ == nullptr) return;
  std::string line = encode(event);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream_);
  // A pipe is normally buffered in full blocks; without the flush the reader would see progress
  // late and in bursts.
  std::fflush(stream_);
}

std::vector<WorkerEvent> EventReader::feed(std::string_view bytes) {
  std::vector<WorkerEvent> events;
  // Bytes after the last newline wait here for the next call: a line split over two reads is
  // decoded once, when its newline arrives.
  pending_.append(bytes);
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    if (std::optional<WorkerEvent> event =
            decode(std::string_view(pending_).substr(start, end - start)))
      events.push_back(std::move(*event));
  }
  // Done once after the loop, because the views given to decode() point into pending_. With no
  // newline found, start is still 0 and nothing is removed.
  pending_.erase(0, start);
  return events;
}

}  // namespace qvcli
