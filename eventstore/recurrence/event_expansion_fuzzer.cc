// Expands arbitrary text over fixed windows and checks what holds for any
// input: each occurrence lies in order, overlaps its window, starts no
// later than it ends and has a UTF-8 title; the bounds hold; nothing
// crashes, hangs or leaks.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <glib.h>

#include "eventstore/recurrence/occurrences.h"
#include "eventstore/ical/libical.h"

namespace {

using kivo::Instant;
using kivo::Occurrence;
using kivo::Seconds;

void check(bool condition) {
  if (!condition) std::abort();
}

size_t countOf(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    kivo::prepareLibical();
    return true;
  }();
  (void)prepared;
  static const auto local = kivo::fixedOffsetLocalTime(5400);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const kivo::ExpansionLimits limits{200, 50'000};
  struct Window {
    double start;
    double end;
  };
  // A month of 2024 and the four years before it.
  for (Window window : {Window{1704067200, 1706745600}, Window{1577836800, 1704067200}}) {
    Instant start{Seconds(window.start)};
    Instant end{Seconds(window.end)};
    size_t problems = 0;
    auto occurrences = kivo::occurrencesInText(text, start, end, *local, limits,
                                               [&](const std::string& problem) {
                                                 check(!problem.empty());
                                                 ++problems;
                                               });
    // Every component could be a series of its own.
    size_t series = countOf(text, "BEGIN:") + 1;
    check(occurrences.size() <= limits.maxOccurrencesPerEvent * series);
    for (size_t i = 0; i < occurrences.size(); ++i) {
      const Occurrence& occurrence = occurrences[i];
      check(occurrence.start <= occurrence.end);
      if (occurrence.start == occurrence.end) {
        check(start <= occurrence.start && occurrence.start < end);
      } else {
        check(occurrence.start < end && occurrence.end > start);
      }
      if (occurrence.title) check(g_utf8_validate(occurrence.title->data(), occurrence.title->size(), nullptr));
      if (i > 0) check(occurrences[i - 1].start <= occurrence.start);
    }
  }
  return 0;
}
