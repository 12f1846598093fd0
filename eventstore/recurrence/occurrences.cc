#include "eventstore/recurrence/occurrences.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "eventstore/recurrence/event_reader.h"
#include "eventstore/recurrence/item_span.h"
#include "eventstore/recurrence/series.h"
#include "eventstore/recurrence/zones.h"

namespace kivo {
namespace {

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};

void addEvents(icalcomponent* calendar, std::vector<icalcomponent*>& events) {
  for (icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); event;
       event = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
    events.push_back(event);
  }
}

// A series: the master (no RECURRENCE-ID) and the overrides of one UID.
struct Series {
  const EventRecord* master = nullptr;
  std::vector<const EventRecord*> overrides;
};

bool earlier(const Occurrence& a, const Occurrence& b) {
  return std::tie(a.start, a.end, a.title, a.allDay) < std::tie(b.start, b.end, b.title, b.allDay);
}

}  // namespace

std::vector<Occurrence> occurrencesOf(icalcomponent* calendar, const std::vector<icalcomponent*>& events,
                                      Instant windowStart, Instant windowEnd, const LocalTime& local,
                                      const ExpansionLimits& limits, const ProblemSink& problem,
                                      ItemSpan* span) {
  std::vector<Occurrence> result;
  // An empty window expands nothing, so nothing bounds the events.
  if (span) *span = ItemSpan::unbounded();
  if (!(windowEnd > windowStart)) return result;
  if (span) *span = ItemSpan{};
  TimeReader times(calendar, local);
  std::vector<EventRecord> records;
  records.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    if (!events[i] || icalcomponent_isa(events[i]) != ICAL_VEVENT_COMPONENT) continue;
    if (std::optional<EventRecord> record = readEvent(events[i], i, times, problem)) records.push_back(std::move(*record));
  }
  std::vector<Series> series;
  std::map<std::string, size_t, std::less<>> byUid;
  for (const EventRecord& record : records) {
    Series* into = nullptr;
    if (record.uid) {
      auto [found, added] = byUid.try_emplace(*record.uid, series.size());
      if (added) series.emplace_back();
      into = &series[found->second];
    } else {
      into = &series.emplace_back();
    }
    if (record.recurrenceId) {
      into->overrides.push_back(&record);
    } else if (!into->master) {
      into->master = &record;
    } else if (problem) {
      problem(record.label + ": another component of this UID has no RECURRENCE-ID either; only the first is used");
    }
  }
  for (const Series& one : series) {
    expandSeries(one.master, one.overrides, times, windowStart, windowEnd, limits, problem, result);
    if (span) span->add(seriesSpan(one.master, one.overrides, limits));
  }
  std::sort(result.begin(), result.end(), earlier);
  return result;
}

std::vector<Occurrence> occurrencesInText(std::string_view text, Instant windowStart, Instant windowEnd,
                                          const LocalTime& local, const ExpansionLimits& limits,
                                          const ProblemSink& problem, ItemSpan* span) {
  if (span) *span = ItemSpan::unbounded();
  if (!(windowEnd > windowStart)) return {};
  std::string copy(text);
  if (copy.find('\0') != std::string::npos && problem) {
    problem("the text holds a NUL byte; only what comes before it is read");
  }
  std::unique_ptr<icalcomponent, ComponentFree> root(icalparser_parse_string(copy.c_str()));
  icalcomponent_kind kind = root ? icalcomponent_isa(root.get()) : ICAL_NO_COMPONENT;
  std::vector<icalcomponent*> events;
  icalcomponent* calendar = nullptr;
  if (kind == ICAL_VCALENDAR_COMPONENT) {
    calendar = root.get();
    addEvents(root.get(), events);
  } else if (kind == ICAL_XROOT_COMPONENT) {
    // Several calendars in one text: each event's zones come from its own.
    for (icalcomponent* child = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT); child;
         child = icalcomponent_get_next_component(root.get(), ICAL_VCALENDAR_COMPONENT)) {
      addEvents(child, events);
    }
  } else if (kind == ICAL_VEVENT_COMPONENT) {
    events.push_back(root.get());
  } else {
    if (problem) problem("not iCalendar text; nothing read");
    return {};
  }
  return occurrencesOf(calendar, events, windowStart, windowEnd, local, limits, problem, span);
}

}  // namespace kivo
