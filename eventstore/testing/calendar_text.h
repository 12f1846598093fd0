#pragma once

// Calendar texts and UTC instants as the tests of every store layer write them.

#include <string>
#include <string_view>
#include <vector>

#include "eventstore/instant.h"

namespace kivo::testing {

// "2024-05-01T06:00:00Z" and back.
Instant utc(std::string_view iso);
std::string isoText(Instant instant);

// A VCALENDAR around `body` (after `header`, the calendar's own
// properties); line feeds become CR LF.
std::string calendarText(std::string_view body, std::string_view header = "");

// A VEVENT of these property lines ("DTSTART:...\n..."), for calendarText().
std::string event(const std::string& lines);

// A VCALENDAR holding one VTODO with the given property lines (CR LF ends).
std::string todoFile(const std::vector<std::string>& todoLines);

// Sets TZ for the life of the object (and restores it).
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace kivo::testing
