// A VEVENT's fields as the expansion needs them, read once, and which of two edits wins.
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

// The length of an all-day occurrence: whole days, at least one (a part
// of a day counts as a day).
Span wholeDays(const Span& span);

// An extra start from RDATE; a PERIOD gives its own length.
struct ExtraStart {
  TimeValue start;
  std::optional<Span> span;
};

// What the expansion needs of one VEVENT, its times resolved.
struct EventRecord {
  icalcomponent* component = nullptr;
  // Its place among the components read together.
  size_t position = 0;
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
// libical could not parse); the reason, and anything read only in part or
// guessed (a zone nobody defines, read as local time), goes to `problem`
// once. All-day events last whole days, at least one.
std::optional<EventRecord> readEvent(icalcomponent* event, size_t position, TimeReader& times,
                                     const ProblemSink& problem);

// Whether `later` supersedes `earlier`, two versions of one component (the
// same UID and RECURRENCE-ID): a higher SEQUENCE, then a later DTSTAMP,
// then a later LAST-MODIFIED, then a later place in the file.
bool supersedes(const EventRecord& later, const EventRecord& earlier);

}  // namespace kivo
