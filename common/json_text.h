// JSON string text written by hand, as the JSON writer of json_line.h writes it.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Appends `text` to `out` as a JSON string: quoted, with '"', '\' and the
// control characters escaped as the JSON writer of json_line.h escapes
// them, everything else (non-ASCII included) as UTF-8. Bytes that are not
// valid UTF-8 become U+FFFD, as json_line.h repairs them.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace kivo
