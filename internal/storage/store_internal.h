#pragma once

// Encodings of the session store, declared for its tests and benchmarks.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/storage/store.h"

namespace storage::detail {

// A point in time in the local zone as the database holds it:
// "2024-05-01 14:03:07.25+02:00", with the fraction of a second only when it
// is not zero and without trailing zeros. The offset is that of the zone's
// rules at that instant.
std::string formatTime(Clock::time_point time);

// The JSON text of a session's metadata: "{}" for an empty map, "null" for
// none, "" when the map cannot be encoded.
std::string encodeMetadata(const std::optional<std::map<std::string, nlohmann::json>>& metadata);

}  // namespace storage::detail
