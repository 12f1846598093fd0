#pragma once

#include <functional>
#include <string>

#include "common/json_line.h"
#include "eventstore/event_store.h"

namespace kivo {

// Receives one line naming a problem, for standard error.
using ProblemReport = std::function<void(const std::string&)>;

// The record of one event, members in this order: "title", "start", "end",
// "allDay", "calendar", "color". A missing title, start, end, calendar or
// calendar title is the empty string, as is the colour of an event without
// a calendar or colour. A start or end that has no four-digit-year UTC form
// is the empty string too, and is named through `report`.
Json eventRecord(const Event& event, const ProblemReport& report);

// {"ok":true,"events":[...]}: every event of the store's answer for the
// window, one record each, in the store's order; nothing sorted, filtered
// or merged. A query that fails is named through `report` and gives the
// reply with no events: the host learns nothing of the failure.
Json readEvents(EventStore& store, Instant start, Instant end, const ProblemReport& report);

}  // namespace kivo
