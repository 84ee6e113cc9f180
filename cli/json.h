// The JSON of reports and log lines: ordered, so that fields stay in the order a reader
// looks for them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qvcli {

using Json = nlohmann::ordered_json;

// The text of a report, a log line or a worker's line. A string that is not UTF-8 (a file
// name in another encoding) gets U+FFFD for its bad bytes: a strict dump would throw, and
// the whole report be lost for one name.
inline std::string json_text(const Json& json, int indent = -1) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qvcli
