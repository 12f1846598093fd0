#pragma once

// One calendar text expanded over a window, as the recurrence tests compare it.

#include <string>
#include <string_view>
#include <vector>

#include "eventstore/recurrence/occurrences.h"

namespace kivo::testing {

struct Expanded {
  // "start/end" per occurrence in UTC, with " all-day" and " <title>" when set.
  std::vector<std::string> spans;
  std::vector<Occurrence> occurrences;
  std::vector<std::string> problems;
};

Expanded expand(std::string_view text, std::string_view windowStart, std::string_view windowEnd,
                const LocalTime& local, const ExpansionLimits& limits = {});

}  // namespace kivo::testing
