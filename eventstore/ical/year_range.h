// The years an iCalendar date can name and the instants they span.
#pragma once

namespace kivo {

// The years an iCalendar date can name (four digits, no year 0), and the
// instants they span in seconds since 1970-01-01T00:00:00Z.
inline constexpr int kFirstYear = 1;
inline constexpr int kLastYear = 9999;
inline constexpr double kFirstSecond = -62135596800.0;  // 0001-01-01T00:00:00Z
inline constexpr double kEndSecond = 253402300800.0;    // 10000-01-01T00:00:00Z, just past the range

inline constexpr bool isIcalYear(int year) { return year >= kFirstYear && year <= kLastYear; }

}  // namespace kivo
