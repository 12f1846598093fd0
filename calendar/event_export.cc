/*
 * Turns the store's answer for a window into the success reply, appending each event's record
 * directly to one growing string. Values pass through the JSON string writer, while member names
 * and punctuation are literals, so commas and brackets must be kept balanced by hand. Problems go
 * to the caller's sink and never stop the reply.
 */
#include "calendar/event_export.h"

#include <optional>

#include "calendar/hex_color.h"
#include "calendar/iso8601.h"
#include "common/json_text.h"

namespace kivo {
namespace {

// Two cases end as the empty string: a missing instant, which is silent, and one that cannot be
// formatted, which is reported under the name in `member`.
void appendInstant(std::string& out, const std::optional<Instant>& instant, const char* member, const Event& event,
                   const ProblemSink& report) {
  std::optional<std::string> text;
  if (instant) {
    text = formatUtcSeconds(*instant);
    if (!text)
      report(std::string("the ") + member + " of the event \"" + event.title.value_or("") +
             "\" lies outside the years 1 to 9999 in UTC; it is given as \"\"");
  }
  appendJsonString(out, text.value_or(""));
}

}  // namespace

void appendEventRecord(std::string& out, const Event& event, const ProblemSink& report) {
  out += "{\"title\":";
  appendJsonString(out, event.title.value_or(""));
  out += ",\"start\":";
  appendInstant(out, event.start, "start", event, report);
  out += ",\"end\":";
  appendInstant(out, event.end, "end", event, report);
  out += event.allDay ? ",\"allDay\":true" : ",\"allDay\":false";
  out += ",\"calendar\":";
  appendJsonString(out, event.calendar ? event.calendar->title.value_or("") : "");
  out += ",\"color\":";
  appendJsonString(out, event.calendar ? hexColor(event.calendar->colorComponents) : "");
  out += '}';
}

std::string readEvents(EventStore& store, Instant start, Instant end, const ProblemSink& report) {
  std::string line = "{\"ok\":true,\"events\":[";
  Result<std::vector<Event>> events = store.events(start, end);
  if (events.isOk()) {
    // About 150 bytes a record; one reservation instead of a doubling series.
    line.reserve(line.size() + events.value().size() * 160 + 3);
    // The comma goes before every record but the first, so no events give "[]" and two give one
    // comma.
    bool first = true;
    for (const Event& event : events.value()) {
      if (!first) line += ',';
      first = false;
      appendEventRecord(line, event, report);
    }
  } else {
    report("the events could not be read: " + events.status().message());
  }
  // Shared by both branches, so a failed query still yields a complete line.
  line += "]}\n";
  return line;
}

}  // namespace kivo
