#include "eventstore/recurrence/occurrences.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "eventstore/ical/content_lines.h"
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
  bool namedVersions = false;
};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool startsWithName(std::string_view text, size_t at, std::string_view name) {
  return text.size() - at >= name.size() && nameIs(text.substr(at, name.size()), name);
}

// Whether a SUMMARY line of the text may begin or end its value with a
// space, which libical's parser trims (a quick look; false only when none
// can).
bool mayHaveTitleEdgeSpaces(std::string_view text) {
  for (size_t line = 0; line < text.size();) {
    size_t next = text.find('\n', line);
    // A content line continues on lines that begin with a space or tab.
    while (next != std::string_view::npos && next + 1 < text.size() && isSpace(text[next + 1])) {
      next = text.find('\n', next + 1);
    }
    size_t end = next == std::string_view::npos ? text.size() : next;
    if (startsWithName(text, line, "SUMMARY")) {
      std::string_view content = text.substr(line, end - line);
      if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
      size_t colon = content.find(':');
      if (colon != std::string_view::npos && colon + 1 < content.size() &&
          (isSpace(content[colon + 1]) || isSpace(content.back()))) {
        return true;
      }
    }
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A title keeps the spaces at its ends (they are part of the text), which
// libical's parser trims: each event's SUMMARY is put back as the text
// writes it. `events` are the text's VEVENTs in the order they stand in it.
void restoreTitleSpaces(std::string_view text, const std::vector<icalcomponent*>& events) {
  if (!mayHaveTitleEdgeSpaces(text)) return;
  ContentLines content = splitContentLines(text);
  std::vector<std::optional<std::string>> titles;
  for (size_t component = 0; component < content.components.size(); ++component) {
    const ComponentSpan& span = content.components[component];
    if (!nameIs(span.name, "VEVENT")) continue;
    if (span.parent >= 0 && !nameIs(content.components[span.parent].name, "VCALENDAR")) continue;
    std::optional<std::string> title;
    for (size_t line : content.ownLines(component)) {
      if (!nameIs(content.lines[line].name, "SUMMARY")) continue;
      std::string unfolded = unfold(content.raw(line));
      title = unescapeText(std::string_view(unfolded).substr(valueStart(unfolded)));
      break;
    }
    titles.push_back(std::move(title));
  }
  // The two readings must agree on which event is which.
  if (titles.size() != events.size()) return;
  for (size_t i = 0; i < events.size(); ++i) {
    icalproperty* summary = icalcomponent_get_first_property(events[i], ICAL_SUMMARY_PROPERTY);
    if (!titles[i] || !summary) continue;
    const char* parsed = icalproperty_get_summary(summary);
    if (parsed && *titles[i] != parsed && trimmed(*titles[i]) == parsed) {
      icalproperty_set_summary(summary, titles[i]->c_str());
    }
  }
}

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
    } else {
      // Clients that append an edit instead of replacing the event leave
      // several versions; the latest one is the event.
      if (supersedes(record, *into->master)) into->master = &record;
      if (problem && !into->namedVersions) {
        problem(record.label + ": several components of this UID have no RECURRENCE-ID; the latest (by SEQUENCE, "
                               "DTSTAMP, LAST-MODIFIED, then place in the file) is used");
      }
      into->namedVersions = true;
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
  restoreTitleSpaces(std::string_view(copy.c_str()), events);
  return occurrencesOf(calendar, events, windowStart, windowEnd, local, limits, problem, span);
}

}  // namespace kivo
