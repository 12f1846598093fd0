/*
 * Exercises the libical wrapper from the outside: zone lookup by name, reading a zone name out of
 * a TZID, lookups from several threads, and parsing and writing of components. A fixture prepares
 * the library before each test body runs. Zones are compared by pointer, so the tests hold the
 * lookup to handing out one shared object per name.
 */
#include "eventstore/ical/libical.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kivo {
namespace {

class LibicalTest : public ::testing::Test {
 protected:
  // Runs before every test, so within one process prepareLibical() has to bear repeated calls.
  void SetUp() override { prepareLibical(); }
};

TEST_F(LibicalTest, SystemZonesAreFoundOnceAndUnknownNamesStayUnknown) {
  icaltimezone* berlin = systemZone("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  EXPECT_EQ(systemZone("Europe/Berlin"), berlin) << "the same zone object on every lookup";
  EXPECT_STREQ(icaltimezone_get_location(berlin), "Europe/Berlin");
  EXPECT_EQ(systemZone("No/Such_Zone"), nullptr);
  EXPECT_EQ(systemZone("No/Such_Zone"), nullptr) << "a miss is remembered as a miss";
  EXPECT_EQ(systemZone(""), nullptr);
}

TEST_F(LibicalTest, GloballyUniqueTzidsNameTheSystemZoneAtTheirEnd) {
  // The zone name is the tail of the TZID, however many prefix segments stand before it. An empty
  // result means that no tail names a system zone.
  const std::pair<const char*, const char*> cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"/freeassociation.sourceforge.net/America/New_York", "America/New_York"},
      {"/freeassociation.sourceforge.net/Tzfile/Asia/Tokyo", "Asia/Tokyo"},
      {"/citadel.org/20190914_1/Europe/Paris", "Europe/Paris"},
      {"/freeassociation.sourceforge.net/No/Such_Zone", ""},
      {"America/New_York/", ""},
      {"Kivo/Plus Five", ""},
      {"/", ""},
      {"", ""},
  };
  for (auto [tzid, name] : cases) EXPECT_EQ(systemZoneNameOf(tzid), name) << tzid;
}

TEST_F(LibicalTest, LookupsFromSeveralThreadsAgree) {
  const char* names[] = {"America/New_York", "Asia/Tokyo", "Australia/Sydney", "Europe/Paris"};
  std::vector<std::vector<icaltimezone*>> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    // Each thread appends to its own seen[t], and the outer vector already has its full size, so
    // the recording needs no lock. t is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        for (const char* name : names) seen[t].push_back(systemZone(name));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Compares 200 pointers per thread, 50 rounds of 4 names, in order.
  for (size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]);
  for (icaltimezone* zone : seen[0]) EXPECT_NE(zone, nullptr);
}

TEST_F(LibicalTest, ParsesAndWritesComponents) {
  // The literal's double backslash is one in the text: the getter drops that escape, and writing
  // must put it back.
  ComponentPtr parsed = parseComponent(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Tea\\, then cake\r\n"
      "DTSTART:20240501T080000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(parsed);
  icalcomponent* event = icalcomponent_get_first_component(parsed.get(), ICAL_VEVENT_COMPONENT);
  ASSERT_NE(event, nullptr);
  EXPECT_STREQ(icalcomponent_get_summary(event), "Tea, then cake");
  std::optional<std::string> text = serializeComponent(event);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("BEGIN:VEVENT\r\n", 0), 0u) << *text;
  EXPECT_NE(text->find("SUMMARY:Tea\\, then cake\r\n"), std::string::npos) << *text;

  EXPECT_FALSE(parseComponent(""));
  EXPECT_FALSE(serializeComponent(nullptr));
}

}  // namespace
}  // namespace kivo
