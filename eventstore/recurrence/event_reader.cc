#include "eventstore/recurrence/event_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "common/utf8.h"
#include "eventstore/recurrence/wall_time.h"

namespace kivo {
namespace {

// Problems of one event, each named once, prefixed with the event's label.
class EventProblems {
 public:
  EventProblems(const std::string& label, const ProblemSink& sink) : label_(label), sink_(sink) {}
  void add(const std::string& problem) {
    if (seen_.insert(problem).second && sink_) sink_(label_ + ": " + problem);
  }

 private:
  const std::string& label_;
  const ProblemSink& sink_;
  std::set<std::string> seen_;
};

// Text shown in a message: printable ASCII, at most 60 characters.
std::string printable(std::string_view text) {
  std::string shown;
  for (unsigned char c : text) {
    if (shown.size() >= 60) return shown + "...";
    shown += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
  }
  return shown;
}

bool containsWord(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    bool before = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-');
    size_t after = at + word.size();
    bool behind = after == text.size() || !(std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '-');
    if (before && behind) return true;
  }
  return false;
}

// The properties the expansion reads. libical's parse errors about any
// other property (an empty LOCATION, a name it does not know such as
// SUBCALENDAR-NAME or an X- property without a value) lose nothing that is
// shown, so they are not reported.
bool concernsReadProperty(std::string_view upper) {
  for (std::string_view name : {"SUMMARY", "UID", "DTSTART", "DTEND", "DURATION", "RRULE", "RDATE", "EXDATE",
                                "RECURRENCE-ID"}) {
    if (containsWord(upper, name)) return true;
  }
  return false;
}

// Whether a parse error libical recorded (it drops the property) leaves
// the event without a sound time: its start, length, identity, or an
// exclusion, without which it would show an occurrence the user removed.
// A lost RRULE or RDATE only leaves out occurrences, so the rest is read.
bool concernsTimes(std::string_view upper) {
  for (std::string_view name : {"DTSTART", "DTEND", "DURATION", "EXDATE", "RECURRENCE-ID"}) {
    if (containsWord(upper, name)) return true;
  }
  return false;
}

std::string upperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// An empty value ("LOCATION:") is valid iCalendar that libical drops with
// an error; it means the same as no property at all.
bool emptyValue(std::string_view upper) { return upper.starts_with("NO VALUE FOR "); }

Span spanOfDuration(const icaldurationtype& duration) {
  Span span;
  span.days = static_cast<int64_t>(duration.weeks) * 7 + duration.days;
  span.seconds = static_cast<int64_t>(duration.hours) * 3600 + static_cast<int64_t>(duration.minutes) * 60 +
                 duration.seconds;
  return span;
}

// The DATE or DATE-TIME value of a property as written. (libical's
// property getters, icalproperty_get_dtstart and the like, also look the
// TZID up among the system's zones, without a lock, and slowly; zones are
// resolved by TimeReader instead.)
icaltimetype writtenTime(icalproperty* property) {
  icalvalue* value = icalproperty_get_value(property);
  if (!value) return icaltime_null_time();
  icalvalue_kind kind = icalvalue_isa(value);
  if (kind == ICAL_DATE_VALUE) return icalvalue_get_date(value);
  if (kind == ICAL_DATETIME_VALUE) return icalvalue_get_datetime(value);
  return icaltime_null_time();
}

icaldatetimeperiodtype writtenDates(icalproperty* property) {
  icaldatetimeperiodtype dates{};
  dates.time = icaltime_null_time();
  dates.period = icalperiodtype_null_period();
  icalvalue* value = icalproperty_get_value(property);
  if (!value) return dates;
  icalvalue_kind kind = icalvalue_isa(value);
  if (kind == ICAL_DATE_VALUE || kind == ICAL_DATETIME_VALUE) {
    dates.time = writtenTime(property);
  } else if (kind == ICAL_PERIOD_VALUE) {
    dates.period = icalvalue_get_period(value);
  } else if (kind == ICAL_DATETIMEPERIOD_VALUE) {
    dates = icalvalue_get_datetimeperiod(value);
  }
  return dates;
}

bool spanIsZero(const Span& span) { return span.days == 0 && span.seconds == 0; }

// Whole days that `seconds` reach into, rounded up.
int64_t ceilDays(int64_t seconds) {
  if (seconds <= 0) return 0;
  return (seconds + kSecondsPerDay - 1) / kSecondsPerDay;
}

// The exact seconds from one value to another; nothing when either cannot
// be converted.
std::optional<int64_t> secondsBetween(TimeReader& times, const TimeValue& from, const TimeValue& to) {
  std::optional<Instant> start = times.instantOf(from);
  std::optional<Instant> end = times.instantOf(to);
  if (!start || !end) return std::nullopt;
  return static_cast<int64_t>(std::llround((*end - *start).count()));
}

}  // namespace

namespace {

// What orders versions of one component: SEQUENCE, DTSTAMP, LAST-MODIFIED
// (wall seconds as written; absent ones sort first).
struct Revision {
  int sequence = -1;
  std::optional<int64_t> stamp;
  std::optional<int64_t> lastModified;

  auto operator<=>(const Revision&) const = default;
};

std::optional<int64_t> timeOf(icalcomponent* component, icalproperty_kind kind) {
  icalproperty* property = icalcomponent_get_first_property(component, kind);
  if (!property) return std::nullopt;
  icaltimetype time = writtenTime(property);
  if (icaltime_is_null_time(time) || !validWall(time)) return std::nullopt;
  return wallSeconds(time);
}

Revision revisionOf(icalcomponent* component) {
  Revision revision;
  if (icalproperty* sequence = icalcomponent_get_first_property(component, ICAL_SEQUENCE_PROPERTY)) {
    revision.sequence = std::max(0, icalproperty_get_sequence(sequence));
  }
  revision.stamp = timeOf(component, ICAL_DTSTAMP_PROPERTY);
  revision.lastModified = timeOf(component, ICAL_LASTMODIFIED_PROPERTY);
  return revision;
}

}  // namespace

bool supersedes(const EventRecord& later, const EventRecord& earlier) {
  Revision a = revisionOf(later.component);
  Revision b = revisionOf(earlier.component);
  if (a != b) return a > b;
  return later.position > earlier.position;
}

Span wholeDays(const Span& span) {
  int64_t days = std::max<int64_t>(span.days, 0) + ceilDays(span.seconds);
  return Span{std::max<int64_t>(days, 1), 0};
}

std::optional<EventRecord> readEvent(icalcomponent* event, size_t position, TimeReader& times,
                                     const ProblemSink& problem) {
  EventRecord record;
  record.component = event;
  if (icalproperty* uid = icalcomponent_get_first_property(event, ICAL_UID_PROPERTY)) {
    if (const char* text = icalproperty_get_uid(uid); text && *text) record.uid = text;
  }
  record.label = record.uid ? "event \"" + printable(*record.uid) + "\"" : "event #" + std::to_string(position + 1);
  record.position = position;
  EventProblems problems(record.label, problem);
  auto readTime = [&](icalproperty* property, icaltimetype time) {
    std::string unknownZone;
    Result<TimeValue> value = times.read(event, property, time, unknownZone);
    if (!unknownZone.empty()) {
      problems.add("unknown time zone \"" + printable(unknownZone) +
                   "\" (neither the system nor the file defines it); read as local time");
    }
    return value;
  };
  auto skip = [&](const std::string& why) -> std::optional<EventRecord> {
    problems.add(why + "; skipped");
    return std::nullopt;
  };

  for (icalproperty* error = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY); error;
       error = icalcomponent_get_next_property(event, ICAL_XLICERROR_PROPERTY)) {
    const char* text = icalproperty_get_xlicerror(error);
    std::string upper = upperCase(text ? text : "");
    if (emptyValue(upper) || !concernsReadProperty(upper)) continue;
    std::string shown = printable(text ? text : "");
    if (concernsTimes(upper)) return skip("libical cannot read its times (" + shown + ")");
    problems.add("read in part, libical could not parse a property (" + shown + ")");
  }

  if (icalproperty* summary = icalcomponent_get_first_property(event, ICAL_SUMMARY_PROPERTY)) {
    const char* text = icalproperty_get_summary(summary);
    std::string_view written = text ? text : "";
    record.title = repairUtf8(written);
    if (*record.title != written) problems.add("SUMMARY is not valid UTF-8; invalid bytes replaced");
  }

  icalproperty* dtstart = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  icalproperty* recurrenceId = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
  if (recurrenceId) {
    Result<TimeValue> id = readTime(recurrenceId, writtenTime(recurrenceId));
    if (!id.isOk()) return skip("RECURRENCE-ID: " + id.status().message());
    record.recurrenceId = id.value();
    icalparameter* range = icalproperty_get_first_parameter(recurrenceId, ICAL_RANGE_PARAMETER);
    record.thisAndFuture = range && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
  }
  if (!dtstart && !record.recurrenceId) return skip("no DTSTART");
  if (dtstart) {
    Result<TimeValue> start = readTime(dtstart, writtenTime(dtstart));
    if (!start.isOk()) return skip("DTSTART: " + start.status().message());
    record.start = start.value();
  } else {
    // An override without DTSTART keeps the time it replaces.
    record.start = *record.recurrenceId;
  }
  if (!times.instantOf(record.start)) return skip("DTSTART cannot be placed in time");

  if (icalproperty* dtend = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
    Result<TimeValue> end = readTime(dtend, writtenTime(dtend));
    if (!end.isOk()) return skip("DTEND: " + end.status().message());
    if (record.allDay() && end.value().wall.is_date) {
      record.span.days = daysFromCivil(end.value().wall.year, end.value().wall.month, end.value().wall.day) -
                         daysFromCivil(record.start.wall.year, record.start.wall.month, record.start.wall.day);
    } else if (record.allDay()) {
      // A date-time end on a date: the event lasts through the last day it
      // reaches on the user's clock.
      std::optional<Instant> endsAt = times.instantOf(end.value());
      std::optional<int64_t> endWall;
      if (endsAt) endWall = times.wallSecondsAt(*endsAt, TimeBase{});
      if (!endWall) return skip("DTEND cannot be placed in time");
      record.span.days = ceilDays(*endWall - wallSeconds(record.start.wall));
    } else {
      std::optional<int64_t> seconds = secondsBetween(times, record.start, end.value());
      if (!seconds) return skip("DTEND cannot be placed in time");
      record.span.seconds = *seconds;
    }
    if (record.span.days < 0 || record.span.seconds < 0) {
      problems.add(record.allDay() ? "DTEND lies before DTSTART; read as its first day"
                                   : "DTEND lies before DTSTART; read as lasting no time");
      record.span = Span{};
    }
  } else if (icalproperty* duration = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
    icaldurationtype value = icalproperty_get_duration(duration);
    record.span = spanOfDuration(value);
    if (value.is_neg && !spanIsZero(record.span)) {
      problems.add("DURATION is negative; read as lasting no time");
      record.span = Span{};
    }
  } else if (record.allDay()) {
    record.span.days = 1;
  }
  // An all-day event covers whole days, at least one: an end equal to its
  // start (holiday feeds write that) is its one day, and a length in hours
  // reaches into the day it ends in.
  if (record.allDay()) record.span = wholeDays(record.span);

  for (icalproperty* rule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); rule;
       rule = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype value = icalproperty_get_rrule(rule);
    if (value.freq == ICAL_NO_RECURRENCE) {
      problems.add("an RRULE libical cannot read is left out");
      continue;
    }
    record.rules.push_back(value);
  }

  for (icalproperty* rdate = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); rdate;
       rdate = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
    icaldatetimeperiodtype value = writtenDates(rdate);
    ExtraStart extra;
    if (!icaltime_is_null_time(value.time)) {
      Result<TimeValue> start = readTime(rdate, value.time);
      if (!start.isOk()) {
        problems.add("RDATE left out: " + start.status().message());
        continue;
      }
      extra.start = start.value();
    } else {
      Result<TimeValue> start = readTime(rdate, value.period.start);
      if (!start.isOk()) {
        problems.add("RDATE left out: " + start.status().message());
        continue;
      }
      extra.start = start.value();
      if (!icaltime_is_null_time(value.period.end)) {
        Result<TimeValue> end = readTime(rdate, value.period.end);
        std::optional<int64_t> seconds;
        if (end.isOk()) seconds = secondsBetween(times, extra.start, end.value());
        if (!seconds) {
          problems.add("RDATE left out: its period has no usable end");
          continue;
        }
        extra.span = Span{0, *seconds < 0 ? 0 : *seconds};
      } else {
        extra.span = value.period.duration.is_neg ? Span{} : spanOfDuration(value.period.duration);
      }
    }
    if (extra.start.wall.is_date && extra.span) extra.span = wholeDays(*extra.span);
    record.extraStarts.push_back(extra);
  }

  for (icalproperty* exdate = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); exdate;
       exdate = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
    Result<TimeValue> excluded = readTime(exdate, writtenTime(exdate));
    if (!excluded.isOk()) return skip("EXDATE: " + excluded.status().message());
    record.exceptions.push_back(excluded.value());
  }
  return record;
}

}  // namespace kivo
