#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libical/ical.h>

#include "eventstore/recurrence/occurrences.h"
#include "eventstore/recurrence/zones.h"

namespace kivo {

// A length of time as iCalendar counts it: whole days on the calendar
// (23 or 25 hours across a change of clocks), then exact seconds.
struct Span {
  int64_t days = 0;
  int64_t seconds = 0;
};

// An extra start from RDATE; a PERIOD gives its own length.
struct ExtraStart {
  TimeValue start;
  std::optional<Span> span;
};

// What the expansion needs of one VEVENT, its times resolved.
struct EventRecord {
  icalcomponent* component = nullptr;
  // How problems name the event: its UID, or its place in the file.
  std::string label;
  std::optional<std::string> uid;
  std::optional<std::string> title;
  std::optional<TimeValue> recurrenceId;
  bool thisAndFuture = false;
  TimeValue start;
  Span span;
  std::vector<icalrecurrencetype> rules;
  std::vector<ExtraStart> extraStarts;
  std::vector<TimeValue> exceptions;

  bool allDay() const { return start.wall.is_date != 0; }
};

// Reads one VEVENT. Nothing when it cannot be used (no DTSTART, a time
// libical could not parse or that names an unknown zone); the reason, and
// anything read only in part, goes to `problem` once.
std::optional<EventRecord> readEvent(icalcomponent* event, size_t position, TimeReader& times,
                                     const ProblemSink& problem);

}  // namespace kivo
