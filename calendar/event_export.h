// The calendar tool's event records: one event as JSON text, and the window's events read and exported.
#pragma once

#include <functional>
#include <string>

#include "common/problem_sink.h"
#include "eventstore/event_store.h"

namespace kivo {

// Receives one line naming a problem, for standard error.

// Appends the record of one event as compact JSON text, members in this
// order: "title", "start", "end", "allDay", "calendar", "color". A missing
// title, start, end, calendar or calendar title is the empty string, as is
// the colour of an event without a calendar or colour. A start or end that
// has no four-digit-year UTC form is the empty string too, and is named
// through `report`.
void appendEventRecord(std::string& out, const Event& event, const ProblemSink& report);

// The success reply line {"ok":true,"events":[...]} with its line feed:
// every event of the store's answer for the window, one record each, in
// the store's order; nothing sorted, filtered or merged. A query that
// fails is named through `report` and gives the reply with no events: the
// host learns nothing of the failure. The records are written as text one
// after another, not built as a JSON tree first: a window of years can
// hold hundreds of thousands of them.
std::string readEvents(EventStore& store, Instant start, Instant end, const ProblemSink& report);

}  // namespace kivo
