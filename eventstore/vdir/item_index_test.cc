// The index file's layout and the payloads the tools keep in it: whatever
// is written reads back the same, and anything damaged is refused whole.
#include "eventstore/vdir/item_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eventstore/vdir/event_index.h"
#include "eventstore/vdir/reminder_index.h"

namespace kivo {
namespace {

const IndexKey kKey{"reminders", "/home/u/.local/share/kivo/store/acct/work", 0x1234};

IndexEntries sampleEntries() {
  // An inode larger than any signed 64-bit value, times in ns.
  FileStat version{.device = 0xfd01, .inode = 0xffffffffffffff00ULL, .size = 1234,
                   .modifiedNs = 1'800'000'000'123'456'789, .changedNs = 1'800'000'001'000'000'001, .isRegular = true};
  IndexEntries entries;
  entries["a.ics"] = {version, 0xfeedULL, std::string("payload\0with NUL", 16)};
  version.inode = 7;
  entries["b.ics"] = {version, 1, ""};
  return entries;
}

TEST(ItemIndexTest, RoundTripAndAnyDamageRefused) {
  const std::string bytes = formatItemIndex(kKey, sampleEntries());
  std::optional<IndexEntries> parsed = parseItemIndex(bytes, kKey);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sampleEntries());
  EXPECT_EQ(parseItemIndex(formatItemIndex(kKey, {}), kKey), IndexEntries{});
  for (size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(parseItemIndex(bytes.substr(0, length), kKey)) << "cut at " << length;
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] ^= 0x20;
    EXPECT_FALSE(parseItemIndex(changed, kKey)) << "byte " << at << " changed";
  }
  EXPECT_FALSE(parseItemIndex(bytes + "x", kKey));
  // Written for another kind, collection or zone: not this index.
  for (IndexKey other : {IndexKey{"events", kKey.collection, kKey.context},
                         IndexKey{kKey.kind, "/home/u/other", kKey.context}, IndexKey{kKey.kind, kKey.collection, 1}}) {
    EXPECT_FALSE(parseItemIndex(bytes, other));
  }
}

TEST(ItemIndexTest, NumbersTakeTheirShortestFormAndNoOther) {
  IndexWriter writer;
  const std::vector<std::uint64_t> unsignedValues = {0, 1, 127, 128, 16'383, 16'384, 1ULL << 63, ~0ULL};
  const std::vector<std::int64_t> signedValues = {INT64_MIN, -65, -64, -1, 0, 63, 64, INT64_MAX};
  for (std::uint64_t value : unsignedValues) writer.u64(value);
  for (std::int64_t value : signedValues) writer.i64(value);
  const std::string bytes = writer.take();
  // 1 + 1 + 1 + 2 + 2 + 3 + 10 + 10 bytes, then the zigzag forms.
  EXPECT_EQ(bytes.size(), 30u + 10 + 2 + 1 + 1 + 1 + 1 + 2 + 10);
  IndexReader reader(bytes);
  for (std::uint64_t value : unsignedValues) {
    std::uint64_t read = 0;
    ASSERT_TRUE(reader.u64(read));
    EXPECT_EQ(read, value);
  }
  for (std::int64_t value : signedValues) {
    std::int64_t read = 0;
    ASSERT_TRUE(reader.i64(read));
    EXPECT_EQ(read, value);
  }
  EXPECT_TRUE(reader.atEnd());
  // A longer form than needed, more than 64 bits, or cut short: refused.
  for (std::string refused : {std::string("\x80\x00", 2), std::string("\x81\x80\x00", 3), std::string(9, '\xff') + "\x02",
                              std::string(10, '\xff') + "\x01", std::string("\x80"), std::string()}) {
    IndexReader damaged(refused);
    std::uint64_t value = 0;
    EXPECT_FALSE(damaged.u64(value)) << ::testing::PrintToString(refused);
  }
}

TEST(ItemIndexTest, TodoPayloadRoundTripsEveryField) {
  TodoFields full;
  full.uid = "uid-1";
  full.title = std::string("title\nwith NUL\0", 15);
  full.notes = "";
  full.completed = true;
  full.due = DateComponents{2024, 5, 1, 8, 30, 15, "Europe/Berlin"};
  full.alarms = {Alarm{Instant(Seconds(1714550400.25)), "BEGIN:VALARM\r\nEND:VALARM\r\n"}, Alarm{std::nullopt, "x"}};
  TodoFields dateOnly;
  dateOnly.due = DateComponents{2024, 5, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // "No reminder" is one byte: anything after it is damage.
  EXPECT_FALSE(decodeTodoPayload(encodeTodoPayload(std::nullopt) + "x"));
  for (const std::optional<TodoFields>& fields : {std::optional(full), std::optional(dateOnly), std::optional<TodoFields>()}) {
    std::string payload = encodeTodoPayload(fields);
    std::optional<std::optional<TodoFields>> decoded = decodeTodoPayload(payload);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->has_value(), fields.has_value());
    if (!fields) continue;
    const TodoFields& got = **decoded;
    EXPECT_EQ(got.uid, fields->uid);
    EXPECT_EQ(got.title, fields->title);
    EXPECT_EQ(got.notes, fields->notes);
    EXPECT_EQ(got.completed, fields->completed);
    EXPECT_EQ(got.due, fields->due);
    ASSERT_EQ(got.alarms.size(), fields->alarms.size());
    for (size_t i = 0; i < got.alarms.size(); ++i) {
      EXPECT_EQ(got.alarms[i].absoluteDate, fields->alarms[i].absoluteDate);
      EXPECT_EQ(got.alarms[i].storeData, fields->alarms[i].storeData);
    }
    for (size_t length = 0; length < payload.size(); ++length) {
      EXPECT_FALSE(decodeTodoPayload(payload.substr(0, length))) << "cut at " << length;
    }
    EXPECT_FALSE(decodeTodoPayload(payload + '\0'));
    EXPECT_FALSE(decodeTodoPayload(payload + '\1'));
  }
}

TEST(ItemIndexTest, CoverAnswersOnlyWindowsInsideIt) {
  auto at = [](double seconds) { return Instant(Seconds(seconds)); };
  Coverage cover;
  cover.start = at(1000);
  cover.end = at(5000);
  cover.occurrences = {{"before", at(1000), at(1900), false},
                       {"touching", at(1500), at(2000), false},
                       {std::nullopt, at(2000), at(2000), false},  // zero length, at the window's start
                       {"all day", at(2500), at(2999), true},
                       {"at the end", at(3000), at(3000), false}};
  // The file's span reaches beyond the cover (a rule without end).
  const std::string payload = encodeCoverPayload(cover, ItemSpan{0, ItemSpan::kNoUpperBound});
  QueryBudget budget;
  std::vector<Occurrence> found;
  ASSERT_TRUE(coveredOccurrences(payload, {at(2000), at(3000), false}, budget, found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], cover.occurrences[2]);
  EXPECT_EQ(found[1], cover.occurrences[3]);
  // A window reaching outside the cover may hold occurrences it lacks.
  for (EventWindow outside : {EventWindow{at(999), at(3000), false}, EventWindow{at(2000), at(5001), false}}) {
    found.clear();
    EXPECT_FALSE(coveredOccurrences(payload, outside, budget, found));
    EXPECT_TRUE(found.empty());
  }
  for (size_t length = 0; length < payload.size(); ++length) {
    EXPECT_FALSE(coveredOccurrences(payload.substr(0, length), {at(2000), at(3000), false}, budget, found));
  }
  // A cover holding the file's whole span holds every occurrence it has.
  found.clear();
  ASSERT_TRUE(coveredOccurrences(encodeCoverPayload(cover, ItemSpan{1000, 4000}), {at(0), at(1e9), false}, budget,
                                 found));
  EXPECT_EQ(found, cover.occurrences);
  // A spent budget sends the query to the file, which names it.
  QueryBudget small(1, 1000, 1000);
  EXPECT_FALSE(coveredOccurrences(payload, {at(1000), at(5000), false}, small, found));
}

}  // namespace
}  // namespace kivo
