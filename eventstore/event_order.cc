/*
 * Sorts occurrences in place by comparing tuples of references, so making a key copies no string.
 */
#include "eventstore/event_order.h"

#include <algorithm>
#include <string>
#include <tuple>

namespace kivo {

void sortEvents(std::vector<Event>& events) {
  auto key = [](const Event& event) {
    // Static because the tuple keeps a reference to it after the lambda returns.
    static const std::string none;
    return std::tie(*event.start, *event.end, event.title ? *event.title : none,
                    event.calendar && event.calendar->title ? *event.calendar->title : none);
  };
  std::stable_sort(events.begin(), events.end(), [&](const Event& a, const Event& b) { return key(a) < key(b); });
}

}  // namespace kivo
