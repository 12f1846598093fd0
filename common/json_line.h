// JSON objects written as whole lines to a file descriptor.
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

// The compact serialisation of `object` followed by one line feed.
// Non-ASCII text is written as UTF-8, not as \u escapes. Strings and member
// names that are not valid UTF-8 (an identifier read from a user's file,
// say) are repaired as request text is: each bad byte becomes U+FFFD.
// Nothing only when memory runs out. Never throws.
std::optional<std::string> jsonLine(const Json& object) noexcept;

// Writes every byte of `data` to `fd`, retrying short writes and EINTR.
// A line is handed to the kernel in one write() unless the pipe is full.
bool writeAll(int fd, std::string_view data) noexcept;

// Writes `object` to `fd` as one JSON object line. Returns whether a
// complete line was written. Never throws.
bool writeJsonLine(int fd, const Json& object) noexcept;

}  // namespace kivo
