// Every event occurrence of a window over the vdir tree.
#pragma once

#include <vector>

#include "eventstore/event_store.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/vdir/file_system.h"
#include "eventstore/vdir/problem_report.h"
#include "eventstore/vdir/span_cache.h"
#include "eventstore/vdir/store_tree.h"

namespace kivo {

// Every occurrence of every event in every collection of the tree that
// serves events, overlapping the window from start to end (shortened to its
// first four years), sorted by start, end, title and calendar. Reads and
// writes nothing else: a store that does not exist holds no events.
//
// Nothing the files hold stops the query: a collection or file that cannot
// be read, text that is not iCalendar, an event that cannot be expanded is
// named once in the report and left out, and every other event is given.
//
// With a cache (span_cache.h), only files that are new, changed, not
// remembered, or whose remembered span meets the window are read; the
// cache is then saved when anything in it changed. The events are the same
// with the cache and without.
std::vector<Event> queryEvents(FileSystem& files, StoreTree& tree, const LocalTime& local, Instant start,
                               Instant end, int threads, ProblemReport& report,
                               const SpanCacheOptions* cache = nullptr);

}  // namespace kivo
