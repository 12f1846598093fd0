// The EDS backend over calendar files as other programs write them: each
// file imported into a calendar of its own, as another application imports
// it, and read back by the query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "eventstore/eds/eds_event_query.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "eventstore/eds/testing/session_suite.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/testing/foreign_calendars.h"

namespace kivo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ForeignCalendar;
using testing::ForeignOutcome;

// Set-up and test both derive the title from the same index, which is how a shape finds its own
// calendar again: index 0 gives "Shape 1".
std::string calendarTitle(size_t index) { return "Shape " + std::to_string(index + 1); }

class EdsForeignCalendarsTest : public edstest::SessionSuite {
 protected:
  static void SetUpTestSuite() {
    if (!startSession()) return;
    const std::vector<ForeignCalendar>& calendars = testing::foreignCalendars();
    for (size_t i = 0; i < calendars.size(); ++i) {
      std::string error;
      std::string uid =
          edstest::createLocalSource(registry_, E_SOURCE_EXTENSION_CALENDAR, calendarTitle(i), "", error);
      // The first shape that fails to import ends the set-up, with its name put before the error.
      if (uid.empty() || !edstest::importCalendarTexts(registry_, uid, {calendars[i].text}, error)) {
        return setUpFailed(calendars[i].name + std::string(": ") + error);
      }
    }
  }
};

TEST_F(EdsForeignCalendarsTest, EachShapeReadsAsOnTheVdirStoreWhereTheServiceKeepsIt) {
  // Set before systemLocalTime() is called; the same zone name also supplies the query's timezone
  // below.
  testing::ScopedZone zone(testing::kForeignCalendarsZone);
  std::unique_ptr<LocalTime> local = systemLocalTime();
  const std::vector<ForeignCalendar>& calendars = testing::foreignCalendars();
  for (size_t i = 0; i < calendars.size(); ++i) {
    const ForeignCalendar& c = calendars[i];
    SCOPED_TRACE(c.name);
    // Fresh for each shape, since the callback only appends.
    std::vector<std::string> problems;
    EdsEventQueryContext context{registry_, local.get(),
                                 i_cal_timezone_get_builtin_timezone(testing::kForeignCalendarsZone),
                                 [&](const std::string& line) { problems.push_back(line); }};
    const std::string title = calendarTitle(i);
    std::vector<std::string> spans;
    for (const Event& e : queryEdsEvents(context, testing::utc(c.windowStart), testing::utc(c.windowEnd))) {
      // The query is not limited to one calendar, so events of other shapes that fall in this
      // window are dropped here, as are events without a calendar or a calendar title.
      if (!e.calendar || e.calendar->title != title) continue;
      spans.push_back(testing::isoText(*e.start) + "/" + testing::isoText(*e.end) + (e.allDay ? " all-day" : "") +
                      (e.title ? " " + *e.title : ""));
    }
    // Keeps only the problems that name this calendar. The quotes are part of the search: without
    // them "Shape 1" would also match a line about "Shape 10".
    std::erase_if(problems, [&](const std::string& line) { return line.find("\"" + title + "\"") == std::string::npos; });
    // An outcome given for EDS replaces the common one whole, spans and problems alike.
    const ForeignOutcome& expected = c.edsExpected ? *c.edsExpected : c.expected;
    if (c.edsExpected) SCOPED_TRACE(std::string("on EDS: ") + c.edsDiffers);
    // Order counts here: the spans must come in the order the query returned them.
    EXPECT_THAT(spans, ElementsAreArray(expected.spans));
    EXPECT_EQ(problems.size(), expected.problems.size()) << (problems.empty() ? "" : problems.front());
    // The loop below indexes both lists with p, so unequal lengths would read past the shorter
    // one; the count mismatch has already failed the test, and the next shape still runs.
    if (problems.size() != expected.problems.size()) continue;
    for (size_t p = 0; p < problems.size(); ++p) EXPECT_THAT(problems[p], HasSubstr(expected.problems[p]));
  }
}

}  // namespace
}  // namespace kivo
