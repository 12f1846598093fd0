#include "calendar/event_export.h"

#include <optional>

#include "calendar/hex_color.h"
#include "calendar/iso8601.h"

namespace kivo {
namespace {

std::string instantText(const std::optional<Instant>& instant, const char* member, const Event& event,
                        const ProblemReport& report) {
  if (!instant) return "";
  if (std::optional<std::string> text = formatUtcSeconds(*instant)) return *text;
  report(std::string("the ") + member + " of the event \"" + event.title.value_or("") +
         "\" lies outside the years 1 to 9999 in UTC; it is given as \"\"");
  return "";
}

}  // namespace

Json eventRecord(const Event& event, const ProblemReport& report) {
  Json record = Json::object();
  record["title"] = event.title.value_or("");
  record["start"] = instantText(event.start, "start", event, report);
  record["end"] = instantText(event.end, "end", event, report);
  record["allDay"] = event.allDay;
  record["calendar"] = event.calendar ? event.calendar->title.value_or("") : "";
  record["color"] = event.calendar ? hexColor(event.calendar->colorComponents) : "";
  return record;
}

Json readEvents(EventStore& store, Instant start, Instant end, const ProblemReport& report) {
  Json records = Json::array();
  Result<std::vector<Event>> events = store.events(start, end);
  if (events.isOk()) {
    for (const Event& event : events.value()) records.push_back(eventRecord(event, report));
  } else {
    report("the events could not be read: " + events.status().message());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["events"] = std::move(records);
  return reply;
}

}  // namespace kivo
