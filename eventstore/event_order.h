// The order in which an event query gives occurrences.
#pragma once

#include <vector>

#include "eventstore/event_query.h"

namespace kivo {

// Puts occurrences in the order EventQuery::events() gives them: by start,
// then end, then title, then calendar title (a missing title sorts as an
// empty one); occurrences equal in all four keep their order. Every event
// must have a start and an end.
void sortEvents(std::vector<Event>& events);

}  // namespace kivo
