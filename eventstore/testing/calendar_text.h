#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "eventstore/instant.h"
#include "eventstore/recurrence/occurrences.h"

namespace kivo::testing {

// "2024-05-01T06:00:00Z" and back.
Instant utc(std::string_view iso);
std::string isoText(Instant instant);

// A VCALENDAR around `body`; line feeds become CR LF.
std::string calendarText(std::string_view body);

struct Expanded {
  // "start/end" per occurrence in UTC, with " all-day" and " <title>" when set.
  std::vector<std::string> spans;
  std::vector<Occurrence> occurrences;
  std::vector<std::string> problems;
};

Expanded expand(std::string_view text, std::string_view windowStart, std::string_view windowEnd,
                const LocalTime& local, const ExpansionLimits& limits = {});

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
