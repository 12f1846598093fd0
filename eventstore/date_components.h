// A date or date-time as separate fields, each present or not.
#pragma once

#include <optional>
#include <string>

namespace kivo {

// A calendar date or date-time as separate fields, each present or not.
// Records compare equal only when the same fields are present with the same
// values, the time zone included: {2024,5,1,8,0} differs from the same
// fields with a second of 0 or with the zone "UTC".
struct DateComponents {
  std::optional<int> year;
  std::optional<int> month;
  std::optional<int> day;
  std::optional<int> hour;
  std::optional<int> minute;
  std::optional<int> second;
  // An IANA zone name ("Europe/Berlin") or "UTC"; absent for floating
  // times, which are read in the user's time zone.
  std::optional<std::string> timeZone;

  bool operator==(const DateComponents&) const = default;
};

}  // namespace kivo
