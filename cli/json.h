// The JSON of reports and log lines: ordered, so that fields stay in the order a reader
// looks for them.
#pragma once

#include <nlohmann/json.hpp>

namespace qvcli {

using Json = nlohmann::ordered_json;

}  // namespace qvcli
