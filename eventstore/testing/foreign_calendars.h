#pragma once

// Calendar files in the shapes other programs write them (Evolution,
// Outlook, Google, holiday feeds), each with what a query must give, so
// that every backend is checked against one table.

#include <optional>
#include <string>
#include <vector>

namespace kivo::testing {

// What a query over one file gives: occurrences as
// "start/end[ all-day][ title]" in UTC, sorted, and the problems it names
// (each a substring of one line, in order; none: standard error stays
// empty).
struct ForeignOutcome {
  std::vector<std::string> spans;
  std::vector<std::string> problems;
};

struct ForeignCalendar {
  const char* name;
  // One item file (CR LF line ends).
  std::string text;
  const char* windowStart;
  const char* windowEnd;
  ForeignOutcome expected;
  // When the desktop's calendar service cannot hold the shape as written
  // (it keeps components, not the calendar around them), what a query
  // over it gives instead, and why.
  std::optional<ForeignOutcome> edsExpected;
  const char* edsDiffers = "";
};

// The user's zone every case is written for.
inline constexpr const char* kForeignCalendarsZone = "America/New_York";

const std::vector<ForeignCalendar>& foreignCalendars();

}  // namespace kivo::testing
