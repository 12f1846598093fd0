#include "calendar/hex_color.h"

#include <cmath>
#include <cstdio>

namespace kivo {
namespace {

// Rounded and clamped in floating point, so that no value, however large,
// is converted to an integer it does not fit.
int channel(double component) {
  double scaled = std::round(component * 255.0);  // halves away from zero
  if (scaled < 0) return 0;
  if (scaled > 255) return 255;
  return static_cast<int>(scaled);
}

}  // namespace

std::string hexColor(const std::optional<std::vector<double>>& components) {
  if (!components || components->size() < 3) return "";
  const std::vector<double>& c = *components;
  if (std::isnan(c[0]) || std::isnan(c[1]) || std::isnan(c[2])) return "";
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", channel(c[0]), channel(c[1]), channel(c[2]));
  return text;
}

}  // namespace kivo
