#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo {

// Objects keep their members in the order they were added. For writing:
// ordered_json copies nested values level by level as objects grow, so
// parse untrusted (possibly deeply nested) input with nlohmann::json.
using Json = nlohmann::ordered_json;

// The compact serialisation of `object` followed by one line feed, or
// nothing when it cannot be serialised (for instance a string that is not
// valid UTF-8). Non-ASCII text is written as UTF-8, not as \u escapes.
std::optional<std::string> jsonLine(const Json& object);

// Writes every byte of `data` to `fd`, retrying short writes and EINTR.
// A line is handed to the kernel in one write() unless the pipe is full.
bool writeAll(int fd, std::string_view data);

// Writes `object` to `fd` as one JSON object line; writes nothing when it
// cannot be serialised. Returns whether a complete line was written.
bool writeJsonLine(int fd, const Json& object);

}  // namespace kivo
