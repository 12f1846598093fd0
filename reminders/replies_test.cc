/*
 * Pins down what the host reads: exact reply lines, the members of a parsed final reply, and the
 * key phrases of the failure notices. The map and final lines, which are put together by hand, are
 * also compared with lines the JSON writer makes from the same data, so escaping or member order
 * cannot drift apart unseen. The last tests cover the integer or floating form of milliseconds and
 * the bytes that reach a file descriptor.
 */
#include "reminders/replies.h"

#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// The expected lines omit the line feed and the loop adds it, so a reply that lost or doubled it
// fails.
TEST(Replies, ExactLines) {
  struct Case {
    std::string reply;
    std::string line;
  } cases[] = {
      {errorReply(kBadInput), R"({"ok":false,"error":"bad input"})"},
      {errorReply(kAccessTimedOut), R"({"ok":false,"error":"timed out"})"},
      {errorReply(kAccessDenied), R"({"ok":false,"error":"denied"})"},
      {errorReply(kNoList), R"({"ok":false,"error":"no reminders list available"})"},
      {errorReply(kFetchTimedOut), R"({"ok":false,"error":"timed out reading the list"})"},
      {errorReply(kCommitFailed), R"({"ok":false,"error":"Reminders would not save the changes"})"},
      {mapReply({}), R"({"stage":"map","map":{}})"},
      {mapReply({{"a/b", "ID-1"}, {"k\"2", "ID-2"}}), R"({"stage":"map","map":{"a/b":"ID-1","k\"2":"ID-2"}})"},
      {finalReply(Reconciliation{}),
       R"({"ok":true,"added":0,"updated":0,"removed":0,"map":{},"done":[],"retired":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, c.line + "\n");
}

// The map and final replies are written by hand; they must read exactly as
// the JSON writer writes the same members, repairs included.
TEST(Replies, MapAndFinalRepliesAreWhatTheJsonWriterWrites) {
  using namespace std::string_literals;
  // The s suffix keeps what follows an embedded NUL. The last two texts are ill-formed UTF-8: in a
  // name they send the whole outMap through appendTextMap's JSON writer branch, while done and
  // retired keys still go through appendJsonString.
  const std::string texts[] = {
      "", "plain", "quote \" backslash \\ /", "line\nfeed\ttab\r\b\f", "\x01\x1f\x7f"s, "NUL \0 inside"s,
      "Café, 会议, 🎉", "bad \xff byte, cut \xe2\x82", "\xed\xa0\x80 surrogate",
  };
  // Gives the reference lines, map reply first, final reply second. Members are assigned in the
  // order of the hand-written text, because Json keeps insertion order and whole lines are
  // compared.
  auto written = [](const std::map<std::string, std::string>& map, const Reconciliation& result) {
    Json mapReply = Json::object();
    mapReply["stage"] = "map";
    mapReply["map"] = Json(map);
    Json done = Json::array();
    for (const DoneEntry& entry : result.doneKeys) {
      Json item = Json::object();
      item["key"] = entry.key;
      item["when"] = entry.whenMilliseconds ? millisecondsJson(*entry.whenMilliseconds) : Json(0);
      done.push_back(std::move(item));
    }
    Json finalReply = Json::object();
    finalReply["ok"] = true;
    finalReply["added"] = result.added;
    finalReply["updated"] = result.updated;
    finalReply["removed"] = result.removed;
    finalReply["map"] = Json(result.outMap);
    finalReply["done"] = std::move(done);
    finalReply["retired"] = Json(result.retiredKeys);
    return std::pair(*jsonLine(mapReply), *jsonLine(finalReply));
  };
  Reconciliation result;
  result.added = 12;
  result.removed = -1;
  for (const std::string& text : texts) {
    result.outMap["key " + text] = "id " + text;
    // The length picks the case: "plain" has 5 bytes and gets a fractional time, the empty text
    // has 0 and gets none.
    result.doneKeys.push_back({"done " + text, text.size() % 2 ? std::optional(1714550400000.5) : std::nullopt});
    result.retiredKeys.push_back("retired " + text);
  }
  // NaN is not equal to its own trunc, so millisecondsJson skips the integer cast, which would be
  // undefined for it.
  result.doneKeys.push_back({"nan", std::nan("")});
  EXPECT_EQ(mapReply(result.outMap), written(result.outMap, result).first);
  EXPECT_EQ(finalReply(result), written(result.outMap, result).second);
  // Names that become one name once repaired: the later one is kept.
  result.outMap = {{"a\xff", "first"}, {"a\xfe", "second"}};
  // Later means later in map order, not in the list above: byte fe sorts before ff, so the entry
  // holding "first" comes last.
  EXPECT_EQ(mapReply(result.outMap), written(result.outMap, result).first);
  EXPECT_EQ(finalReply(result), written(result.outMap, result).second);
}

TEST(Replies, FailureNoticesTellAConflictFromAWriteError) {
  struct Case {
    std::string notice;
    std::vector<std::string> says;
  } cases[] = {
      {commitFailureNotice(Status::conflict("R1.ics was changed by another program")),
       {"not saved", "nothing was written", "another program changed", "R1.ics was changed"}},
      {commitFailureNotice(Status::ioError("cannot write /s/R1.ics: No space left on device")),
       {"not saved", "could not be written", "input/output error", "No space left"}},
      {commitFailureNotice(Status::denied("cannot create /s/x: Permission denied")),
       {"could not be written", "denied", "Permission denied"}},
      {fetchFailureNotice(Status::ioError("the store did not answer within 30000 ms")),
       {"not read", "nothing is changed", "did not answer"}},
  };
  for (const Case& c : cases) {
    for (const std::string& part : c.says) EXPECT_NE(c.notice.find(part), std::string::npos) << c.notice;
  }
  // The message is just "x", so the phrase could come only from the notice's own wording.
  EXPECT_EQ(commitFailureNotice(Status::ioError("x")).find("another program"), std::string::npos);
}

TEST(Replies, FinalReplyMembers) {
  Reconciliation result;
  result.added = 1;
  result.updated = 2;
  result.removed = 3;
  result.outMap = {{"k1", "R1"}, {"k/4", "R4"}};
  result.doneKeys = {{"k1", 1714550400000.0}, {"k2", std::nullopt}, {"k3", 1714550400000.5}};
  result.retiredKeys = {"k2", "x/y"};
  // Read back as the host does: members by name, in any order.
  nlohmann::json reply = nlohmann::json::parse(finalReply(result));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["added"], 1);
  EXPECT_EQ(reply["updated"], 2);
  EXPECT_EQ(reply["removed"], 3);
  EXPECT_EQ(reply["map"], nlohmann::json::parse(R"({"k1":"R1","k/4":"R4"})"));
  EXPECT_EQ(reply["retired"], nlohmann::json::parse(R"(["k2","x/y"])"));
  ASSERT_EQ(reply["done"].size(), 3u);
  EXPECT_EQ(reply["done"][0]["key"], "k1");
  // The type needs its own check, since nlohmann compares an integer and a float by value and
  // would accept 1714550400000.0 below.
  EXPECT_TRUE(reply["done"][0]["when"].is_number_integer()) << "a whole number is written as an integer";
  EXPECT_EQ(reply["done"][0]["when"], 1714550400000);
  EXPECT_EQ(reply["done"][1]["key"], "k2");
  EXPECT_TRUE(reply["done"][1]["when"].is_number_integer());
  EXPECT_EQ(reply["done"][1]["when"], 0);
  EXPECT_EQ(reply["done"][2]["key"], "k3");
  EXPECT_EQ(reply["done"][2]["when"], 1714550400000.5);
  for (const auto& entry : reply["done"]) EXPECT_EQ(entry.size(), 2u);
}

// Negative zero passes the whole-number test and loses its sign in the cast to int64. 1e19 is
// whole too, but above 2^63 (about 9.22e18), so it stays a double and prints with an exponent.
TEST(Replies, MillisecondsAsTheHostExpects) {
  struct Case {
    double milliseconds;
    std::string text;
  } cases[] = {
      {1714550400000.0, "1714550400000"},
      {1714550400000.5, "1714550400000.5"},
      {0.0, "0"},
      {-0.0, "0"},
      {-86400000.0, "-86400000"},
      {253402214399999.0, "253402214399999"},
      {1e19, "1e+19"},
  };
  for (const Case& c : cases) EXPECT_EQ(millisecondsJson(c.milliseconds).dump(), c.text) << c.milliseconds;
}

TEST(Replies, SayWritesOneWholeLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  say(fds[1], mapReply({{"k", "R"}}));
  emit(fds[1], errorReply(kAccessDenied));
  // With the write end closed, the read below would return 0 instead of blocking if nothing had
  // been written.
  close(fds[1]);
  char buffer[256];
  ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
            "{\"stage\":\"map\",\"map\":{\"k\":\"R\"}}\n{\"ok\":false,\"error\":\"denied\"}\n");
}

}  // namespace
}  // namespace kivo
