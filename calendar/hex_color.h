// A calendar colour as the record's "#rrggbb" text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo {

// A calendar colour as record text: '#' and two lower-case hex digits each
// for the first three components, as in #1badf8. The components are taken
// as they come, in the colour's own space (nothing is converted to RGB) and
// without the alpha or any fourth component. Each is scaled by 255, rounded
// to the nearest integer with halves away from zero, and clamped to 0-255.
// The empty string for no colour, fewer than three components, or a
// component that is not a number (NaN); infinities clamp like any other
// value out of range.
std::string hexColor(const std::optional<std::vector<double>>& components);

}  // namespace kivo
