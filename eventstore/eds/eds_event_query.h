// Calendar events from EDS's calendars, read side by side and expanded as on the vdir tree.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/problem_sink.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/event_query.h"
#include "eventstore/local_time.h"

namespace kivo {

// How long one calendar may keep the query waiting for an answer from the
// service, at a stretch: an online calendar whose server does not answer,
// or a stopped calendar process, is left out after it, and named.
inline constexpr std::chrono::seconds kCalendarAnswerLimit{5};

// What the event query needs besides the window.
struct EdsEventQueryContext {
  ESourceRegistry* registry = nullptr;
  // The user's zone, for floating and all-day times in the expansion.
  const LocalTime* local = nullptr;
  // The same zone as the service knows it (null: UTC), set as each client's
  // default zone so that it reads floating and all-day values in it too.
  ICalTimezone* defaultZone = nullptr;
  // Receives each line naming a calendar or event that could not be read.
  ProblemSink report;
  std::chrono::milliseconds answerLimit = kCalendarAnswerLimit;
};

// The occurrences of every enabled calendar's events that overlap the
// window, with the contract and order of EventQuery::events(). Each
// calendar's components that may touch the window are read with one widened
// search, the whole series of every recurring or overriding one with one
// more, and expanded by the project's own recurrence code.
std::vector<Event> queryEdsEvents(const EdsEventQueryContext& context, Instant start, Instant end);

}  // namespace kivo
