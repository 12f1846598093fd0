/*
 * Checks the conversions from EDS's terms to the store's: backend names to account types, colour
 * texts to components, and instants to search expressions. The tests pass fixed values and start
 * no EDS session. Search expressions are compared as whole text, so even a change of spacing or
 * clause order fails here.
 */
#include "eventstore/eds/source_mapping.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kivo {
namespace {

TEST(EdsSourceMapping, AccountTypesFollowTheParentsBackend) {
  struct Case {
    const char* parent;
    const char* backend;
    AccountType type;
  } cases[] = {
      {"local-stub", "local", AccountType::Local},
      {"local-stub", "", AccountType::Local},
      {"caldav-stub", "caldav", AccountType::CalDAV},
      {"3f2a-goa-nextcloud", "webdav", AccountType::CalDAV},
      {"google-stub", "google", AccountType::Other},
      {"ews-account", "ews", AccountType::Other},
      {"webcal-stub", "webcal", AccountType::Other},
      {"", "", AccountType::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accountTypeOfBackend(c.parent, c.backend), c.type) << c.parent << " / " << c.backend;
  }
}

TEST(EdsSourceMapping, ColoursAreReadLikeTheVdirStoreReadsThem) {
  // Doubles are compared exactly: the hex pair 80 is 128 and must come out as 128 / 255.0, with
  // alpha 1.0 filled in.
  EXPECT_EQ(colorComponentsOf("#ff8000"), (std::vector<double>{1.0, 128 / 255.0, 0.0, 1.0}));
  EXPECT_EQ(colorComponentsOf("#BECEDD"), (std::vector<double>{190 / 255.0, 206 / 255.0, 221 / 255.0, 1.0}));
  // Blanks around the text are ignored; the fourth pair, 80, is the alpha.
  EXPECT_EQ(colorComponentsOf(" #00000080\n"), (std::vector<double>{0.0, 0.0, 0.0, 128 / 255.0}));
  // Only six or eight hex digits after the "#" count, so five, seven and ten digits all give
  // nothing.
  for (const char* bad : {"", "#", "ff8000", "#ff800", "#ff80000", "#gg0000", "red", "#ff8000ff00"}) {
    EXPECT_FALSE(colorComponentsOf(bad)) << bad;
  }
}

TEST(EdsSourceMapping, TheTimeRangeIsWidenedBeyondAnyZoneOffset) {
  using namespace std::chrono;
  Instant start{sys_days(2026y / December / 1).time_since_epoch()};
  // Thirty-six hours later than 1 January 07:05:09 is 2 January 19:05:09; thirty-six hours before
  // 1 December 00:00 is 29 November 12:00.
  Instant end{(sys_days(2027y / January / 1) + hours(7) + minutes(5) + seconds(9)).time_since_epoch()};
  EXPECT_EQ(widenedTimeRangeQuery(start, end),
            "(occur-in-time-range? (make-time \"20261129T120000Z\") (make-time \"20270102T190509Z\"))");
  // Years the service cannot read are clamped rather than written wrongly.
  Instant early{sys_days(year(-5) / January / 1).time_since_epoch()};
  Instant late{sys_days(year(12000) / January / 1).time_since_epoch()};
  EXPECT_EQ(widenedTimeRangeQuery(early, late),
            "(occur-in-time-range? (make-time \"00010101T000000Z\") (make-time \"99991231T000000Z\"))");
  EXPECT_EQ(widenedTimeRangeQuery(start, end, true),
            "(and (not (has-recurrences?)) "
            "(occur-in-time-range? (make-time \"20261129T120000Z\") (make-time \"20270102T190509Z\")))");
}

}  // namespace
}  // namespace kivo
