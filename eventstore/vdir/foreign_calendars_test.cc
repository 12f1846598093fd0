// The vdir store over calendar files as other programs write them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/settings.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/testing/foreign_calendars.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/vdir/vdir_store.h"

namespace kivo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ForeignCalendar;

// Gives one event as "start/end", then " all-day" if it is, then the title if there is one; the
// expected spans must be spelled the same way. Start and end are read unchecked, so the events
// passed in must have both.
std::string spanOf(const Event& event) {
  return testing::isoText(*event.start) + "/" + testing::isoText(*event.end) + (event.allDay ? " all-day" : "") +
         (event.title ? " " + *event.title : "");
}

// Each calendar gets a store of its own holding a single item.ics, so one shape cannot affect the
// result of another.
TEST(VdirForeignCalendars, EachShapeReadsAsItsWriterMeansIt) {
  // Set before systemLocalTime() is called below, and kept for the whole loop, so times read as
  // local do not depend on the machine's own zone.
  testing::ScopedZone zone(testing::kForeignCalendarsZone);
  for (const ForeignCalendar& c : testing::foreignCalendars()) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::writeFile(dir.path() / "store" / "acct" / "calendar" / "item.ics", c.text);
    std::vector<std::string> problems;
    Settings settings;
    settings.storeRoot = dir.path() / "store";
    VdirStoreOptions options;
    options.report = [&](const std::string& line) { problems.push_back(line); };
    options.localTime = systemLocalTime();
    auto store = openVdirStore(settings, options);
    Result<std::vector<Event>> events = store->events(testing::utc(c.windowStart), testing::utc(c.windowEnd));
    EXPECT_TRUE(events.isOk()) << events.status().message();
    // There is no value to read after a failure; the next calendar is still tried.
    if (!events.isOk()) continue;
    std::vector<std::string> spans;
    for (const Event& event : events.value()) spans.push_back(spanOf(event));
    // Compares count and order as well as text.
    EXPECT_THAT(spans, ElementsAreArray(c.expected.spans));
    EXPECT_EQ(problems.size(), c.expected.problems.size()) << (problems.empty() ? "" : problems.front());
    // The loop below indexes both lists by the same number, so they must be equally long.
    if (problems.size() != c.expected.problems.size()) continue;
    for (size_t i = 0; i < problems.size(); ++i) {
      EXPECT_THAT(problems[i], HasSubstr(c.expected.problems[i]));
      EXPECT_THAT(problems[i], HasSubstr("item.ics")) << "the file is named";
    }
  }
}

}  // namespace
}  // namespace kivo
