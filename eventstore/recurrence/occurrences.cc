#include "eventstore/recurrence/occurrences.h"

#include <algorithm>
#include <cctype>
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

// Whether a SUMMARY line of the text may begin or end its value with a
// space, which libical's parser trims (a quick look; false only when none
// can). Property names are looked for as writers spell them, in upper or
// lower case; a mixed-case SUMMARY keeps libical's reading.
bool mayHaveTitleEdgeSpaces(std::string_view text) {
  for (std::string_view name : {std::string_view("SUMMARY"), std::string_view("summary")}) {
    for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + name.size())) {
      if (at > 0 && text[at - 1] != '\n') continue;
      // The content line, with the lines that continue it (they begin with
      // a space or tab).
      size_t end = text.find('\n', at);
      while (end != std::string_view::npos && end + 1 < text.size() && isSpace(text[end + 1])) {
        end = text.find('\n', end + 1);
      }
      std::string_view content = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
      size_t colon = content.find(':');
      if (colon != std::string_view::npos && colon + 1 < content.size() &&
          (isSpace(content[colon + 1]) || isSpace(content.back()))) {
        return true;
      }
    }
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

// libical keeps the first 500 values of a property and silently drops the
// rest; an EXDATE or RDATE line with more (a long-running series with many
// cancellations) is written as several lines of the same property, which
// mean the same.
constexpr size_t kMostValuesLibicalKeeps = 500;
constexpr size_t kValuesPerLine = 400;

// libical holds a rule's INTERVAL in 16 bits and wraps a larger one to a
// small number, which would repeat the event far more often than written.
constexpr long long kLargestIntervalLibicalHolds = 32'767;

// The unfolded property line as several lines of the same property, each
// with at most kValuesPerLine of its values.
void appendInLinesLibicalReadsWhole(const std::string& unfolded, std::string& out) {
  size_t valueAt = valueStart(unfolded);
  std::string_view head = std::string_view(unfolded).substr(0, valueAt);
  std::string_view values = std::string_view(unfolded).substr(valueAt);
  size_t taken = 0;
  size_t chunkStart = 0;
  for (size_t comma = values.find(','); ; comma = values.find(',', comma + 1)) {
    bool last = comma == std::string_view::npos;
    if (++taken == kValuesPerLine || last) {
      out.append(head).append(values.substr(chunkStart, last ? std::string_view::npos : comma - chunkStart));
      out.append("\r\n");
      chunkStart = last ? values.size() : comma + 1;
      taken = 0;
    }
    if (last) return;
  }
}

// The INTERVAL a rule's text writes when libical cannot hold it; nothing
// otherwise.
std::optional<std::string> intervalBeyondLibical(std::string_view unfolded) {
  std::string upper(unfolded);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t at = upper.find("INTERVAL=");
  if (at == std::string::npos) return std::nullopt;
  size_t digits = at + 9;
  size_t end = digits;
  while (end < upper.size() && std::isdigit(static_cast<unsigned char>(upper[end]))) ++end;
  while (digits < end && upper[digits] == '0') ++digits;
  std::string_view number = std::string_view(upper).substr(digits, end - digits);
  if (number.size() <= 5 && (number.empty() || std::stoll(std::string(number)) <= kLargestIntervalLibicalHolds)) {
    return std::nullopt;
  }
  return std::string(number);
}

// The text as libical can read it whole, or "" when it already can: an
// EXDATE or RDATE line with more values than libical keeps is written as
// several lines of the same property, which mean the same; an RRULE whose
// INTERVAL libical would wrap is left out, and named.
std::string readableByLibical(std::string_view text, const ProblemSink& problem) {
  // 500 values take at least 500 dates of 8 characters: shorter texts
  // need no count.
  bool manyValues = text.size() >= kMostValuesLibicalKeeps * 8 &&
                    static_cast<size_t>(std::count(text.begin(), text.end(), ',')) >= kMostValuesLibicalKeeps;
  bool largeInterval = false;
  for (size_t at = text.find("INTERVAL="); at != std::string_view::npos; at = text.find("INTERVAL=", at + 1)) {
    size_t digits = at + 9;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits - at - 9 >= 5) largeInterval = true;
  }
  if (!manyValues && !largeInterval) return {};
  ContentLines content = splitContentLines(text);
  std::string rewritten;
  size_t copiedTo = 0;
  for (size_t line = 0; line < content.lines.size(); ++line) {
    std::string_view name = content.lines[line].name;
    std::string_view raw = content.raw(line);
    if (nameIs(name, "RRULE")) {
      std::optional<std::string> interval = intervalBeyondLibical(unfold(raw));
      if (!interval) continue;
      if (problem) {
        problem("an RRULE with INTERVAL=" + interval->substr(0, 30) +
                " (more than libical can hold) is left out; the event's other occurrences are read");
      }
      rewritten.append(text.substr(copiedTo, content.lines[line].begin - copiedTo));
      copiedTo = content.lines[line].end;
      continue;
    }
    if (!nameIs(name, "EXDATE") && !nameIs(name, "RDATE")) continue;
    if (static_cast<size_t>(std::count(raw.begin(), raw.end(), ',')) < kMostValuesLibicalKeeps) continue;
    rewritten.append(text.substr(copiedTo, content.lines[line].begin - copiedTo));
    appendInLinesLibicalReadsWhole(unfold(raw), rewritten);
    copiedTo = content.lines[line].end;
  }
  if (copiedTo == 0) return {};
  rewritten.append(text.substr(copiedTo));
  return rewritten;
}

// A VCALENDAR's events, and those of VCALENDARs nested in it (which some
// writers produce by pasting one file into another), to a bounded depth.
// Whether any was nested goes to `nested`.
void addEventsOfCalendar(icalcomponent* calendar, std::vector<icalcomponent*>& events, int depth, bool& nested) {
  addEvents(calendar, events);
  if (depth >= 8) return;
  for (icalcomponent* inner = icalcomponent_get_first_component(calendar, ICAL_VCALENDAR_COMPONENT); inner;
       inner = icalcomponent_get_next_component(calendar, ICAL_VCALENDAR_COMPONENT)) {
    nested = true;
    addEventsOfCalendar(inner, events, depth + 1, nested);
  }
}

bool earlier(const Occurrence& a, const Occurrence& b) {
  return std::tie(a.start, a.end, a.title, a.allDay) < std::tie(b.start, b.end, b.title, b.allDay);
}

}  // namespace

bool QueryBudget::takeOccurrence(size_t titleBytes) {
  if (spent()) return false;
  if (occurrences_.fetch_add(1, std::memory_order_relaxed) + 1 > mostOccurrences_ ||
      titleBytes_.fetch_add(titleBytes, std::memory_order_relaxed) + titleBytes > mostTitleBytes_) {
    spent_.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;
}

size_t QueryBudget::stepsLeft() const {
  size_t used = steps_.load(std::memory_order_relaxed);
  return used >= mostSteps_ ? 0 : mostSteps_ - used;
}

void QueryBudget::spendSteps(size_t steps) {
  if (steps_.fetch_add(steps, std::memory_order_relaxed) + steps >= mostSteps_) {
    spent_.store(true, std::memory_order_relaxed);
  }
}

std::string QueryBudget::describe() const {
  return "the query's budget (" + std::to_string(mostOccurrences_) + " occurrences, " + std::to_string(mostSteps_) +
         " rule steps, " + std::to_string(mostTitleBytes_) + " bytes of titles across all events)";
}

std::vector<Occurrence> occurrencesOf(icalcomponent* calendar, const std::vector<icalcomponent*>& events,
                                      Instant windowStart, Instant windowEnd, const LocalTime& local,
                                      const ExpansionLimits& limits, const ProblemSink& problem,
                                      ItemSpan* span, Coverage* cover) {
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
  if (cover && span) {
    cover->complete = false;
    if (std::optional<std::pair<Instant, Instant>> window = cover->choose(*span)) {
      // Nothing of the cover counts against the query or is named: it is
      // kept only when complete.
      ExpansionLimits coverLimits = limits;
      coverLimits.budget = nullptr;
      coverLimits.maxOccurrencesPerEvent = std::min(limits.maxOccurrencesPerEvent, cover->maxOccurrencesPerEvent);
      bool complete = true;
      ProblemSink incomplete = [&](const std::string&) { complete = false; };
      std::tie(cover->start, cover->end) = *window;
      cover->occurrences.clear();
      for (const Series& one : series) {
        expandSeries(one.master, one.overrides, times, cover->start, cover->end, coverLimits, incomplete,
                     cover->occurrences);
      }
      std::sort(cover->occurrences.begin(), cover->occurrences.end(), earlier);
      cover->complete = complete;
    }
  }
  return result;
}

std::vector<Occurrence> occurrencesInText(std::string_view text, Instant windowStart, Instant windowEnd,
                                          const LocalTime& local, const ExpansionLimits& limits,
                                          const ProblemSink& problem, ItemSpan* span, Coverage* cover) {
  if (span) *span = ItemSpan::unbounded();
  if (cover) cover->complete = false;
  if (!(windowEnd > windowStart)) return {};
  std::string copy(text);
  if (copy.find('\0') != std::string::npos) {
    if (problem) problem("the text holds a NUL byte; only what comes before it is read");
    copy.resize(copy.find('\0'));
  }
  if (std::string readable = readableByLibical(copy, problem); !readable.empty()) copy = std::move(readable);
  std::unique_ptr<icalcomponent, ComponentFree> root(icalparser_parse_string(copy.c_str()));
  icalcomponent_kind kind = root ? icalcomponent_isa(root.get()) : ICAL_NO_COMPONENT;
  std::vector<icalcomponent*> events;
  icalcomponent* calendar = nullptr;
  if (kind == ICAL_VCALENDAR_COMPONENT) {
    bool nested = false;
    addEventsOfCalendar(root.get(), events, 0, nested);
    // Nested calendars: each event's zones come from its own calendar.
    calendar = nested ? nullptr : root.get();
  } else if (kind == ICAL_XROOT_COMPONENT) {
    // Several calendars in one text: each event's zones come from its own.
    bool nested = false;
    for (icalcomponent* child = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT); child;
         child = icalcomponent_get_next_component(root.get(), ICAL_VCALENDAR_COMPONENT)) {
      addEventsOfCalendar(child, events, 0, nested);
    }
  } else if (kind == ICAL_VEVENT_COMPONENT) {
    events.push_back(root.get());
  } else {
    if (problem) problem("not iCalendar text; nothing read");
    return {};
  }
  restoreTitleSpaces(std::string_view(copy.c_str()), events);
  return occurrencesOf(calendar, events, windowStart, windowEnd, local, limits, problem, span, cover);
}

}  // namespace kivo
