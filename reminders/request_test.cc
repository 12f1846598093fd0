/*
 * Feeds request lines to parseRequest and checks the three ways it deals with bad content: the
 * whole line is refused, one member is read as empty, or a single item is skipped. Refusal shows
 * as an empty optional; the other two still give a request, so those tests first assert that there
 * is one and then look inside. Further tests cover item order and duplicates, the repair of
 * ill-formed UTF-8, and nesting far deeper than a request needs.
 */
#include "reminders/request.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

std::vector<std::string> keysOf(const std::vector<Item>& items) {
  std::vector<std::string> keys;
  for (const Item& item : items) keys.push_back(item.key);
  return keys;
}

TEST(ParseRequest, BadInput) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{\"known\":{}",  // first line of a pretty-printed request
      "[]",
      "[{\"items\":[]}]",
      "\"text\"",
      "7",
      "null",
      "{} trailing",
      "{}{}",
      "{\"a\":1,}",
      "{/* comment */}",
      "{'known':{}}",
      "{\"when\":1e400}",  // beyond any double: the reader refuses it
      "{\"bad\":\"\\ud800\"}",
      // A raw NUL is not JSON text, wherever it stands.
      "{}\0garbage"s,
      "{}\0"s,
      "\0{}"s,
      "{\"known\":{}}\0{\"x\":1}"s,
      "{\"retire\":[\"a\0b\"]}"s,
      "{\"items\":[]\0}"s,
  };
  for (const std::string& line : cases) EXPECT_FALSE(parseRequest(line)) << line;
}

// In known and retire one wrong value empties the member: after "a":"A" is stored, "b":7 clears
// knownValid_ and result() leaves the map out. In items, an element that is no object, such as 7,
// does the same, but an object lacking a usable field costs only itself. A repeated field is
// judged by its last value, so an item with key "a" and then key 7 is dropped.
TEST(ParseRequest, WholeMembersAreVoidedByOneWrongValue) {
  struct Case {
    const char* line;
    std::map<std::string, std::string> known;
    std::set<std::string> retire;
    std::vector<std::string> itemKeys;
  } cases[] = {
      {"{}", {}, {}, {}},
      {"{\"version\":2,\"known\":{\"a\":\"A\",\"b\":\"B\"}}", {{"a", "A"}, {"b", "B"}}, {}, {}},
      {"{\"known\":{\"a\":\"A\",\"b\":7}}", {}, {}, {}},
      {"{\"known\":[\"A\"],\"retire\":{\"k\":\"v\"},\"items\":{}}", {}, {}, {}},
      {"{\"known\":null,\"retire\":null,\"items\":null}", {}, {}, {}},
      {"{\"retire\":[\"a\",\"b\",\"a\"]}", {}, {"a", "b"}, {}},
      {"{\"retire\":[\"a\",null]}", {}, {}, {}},
      {"{\"items\":[{\"key\":\"a\",\"title\":\"t\",\"when\":0},7]}", {}, {}, {}},
      {"{\"items\":[{\"key\":\"a\",\"title\":\"t\",\"when\":0},{\"key\":\"b\"}],\"retire\":[1]}", {}, {}, {"a"}},
      // A repeated member counts as its last occurrence, as in any JSON reader.
      {"{\"known\":{\"a\":\"A\"},\"known\":7,\"retire\":[1],\"retire\":[\"r\"]}", {}, {"r"}, {}},
      {"{\"known\":{\"a\":\"A\",\"a\":\"B\"},\"items\":[{\"key\":\"a\",\"title\":\"t\",\"when\":0}],\"items\":[]}",
       {{"a", "B"}}, {}, {}},
      {"{\"items\":[{\"key\":\"a\",\"key\":7,\"title\":\"t\",\"when\":0},"
       "{\"key\":7,\"key\":\"b\",\"title\":[\"x\"],\"title\":\"t\",\"when\":{},\"when\":0}]}",
       {}, {}, {"b"}},
      // Members named like the request's own, but nested, are not the request's.
      {"{\"other\":{\"known\":{\"a\":\"A\"},\"items\":[{\"key\":\"a\",\"title\":\"t\",\"when\":0}]}}", {}, {}, {}},
  };
  for (const Case& c : cases) {
    std::optional<SyncRequest> request = parseRequest(c.line);
    ASSERT_TRUE(request) << c.line;
    EXPECT_EQ(request->known, c.known) << c.line;
    EXPECT_EQ(request->retire, c.retire) << c.line;
    EXPECT_EQ(keysOf(request->items), c.itemKeys) << c.line;
  }
}

TEST(ParseRequest, ItemElements) {
  // The same moment as 1714550400000 in the requests, which count milliseconds where Seconds
  // counts seconds.
  const Instant may1 = Instant(Seconds(1714550400.0));
  struct Case {
    const char* element;
    std::optional<Instant> when;  // nothing: the element is skipped
  } cases[] = {
      {R"({"key":"a","title":"Call","when":1714550400000})", may1},
      {R"({"key":"a","title":"","when":1714550400000,"extra":[1]})", may1},
      {R"({"key":"a","title":"t","when":1714550400000.5})", Instant(Seconds(1714550400.0005))},
      {R"({"key":"a","title":"t","when":-86400000})", Instant(Seconds(-86400.0))},
      {R"({"key":"a","title":"t","when":-0})", Instant(Seconds(0.0))},
      {R"({"key":"a","title":"t","when":-0.0})", Instant(Seconds(0.0))},
      {R"({"key":"a","title":"t","when":1.7145504e12})", may1},
      {R"({"key":"","title":"t","when":0})", std::nullopt},
      {R"({"title":"t","when":0})", std::nullopt},
      {R"({"key":7,"title":"t","when":0})", std::nullopt},
      {R"({"key":"a","when":0})", std::nullopt},
      {R"({"key":"a","title":null,"when":0})", std::nullopt},
      {R"({"key":"a","title":"t"})", std::nullopt},
      {R"({"key":"a","title":"t","when":"1714550400000"})", std::nullopt},
      {R"({"key":"a","title":"t","when":true})", std::nullopt},
      {R"({"key":"a","title":"t","when":null})", std::nullopt},
      // Any number is an item, however far out: whether its date can be
      // stored is decided later, where its reminder is kept as it is.
      {R"({"key":"a","title":"t","when":1e20})", Instant(Seconds(1e17))},
      {R"({"key":"a","title":"t","when":-1e20})", Instant(Seconds(-1e17))},
      {R"({"key":"a","title":"t","when":18446744073709551615})", Instant(Seconds(18446744073709551.615))},
      {R"({"key":"a","title":"t","when":1e308})", Instant(Seconds(1e305))},
      {R"({"key":"a","title":"t","when":253402300800000})", Instant(Seconds(253402300800.0))},
      {R"({"key":"a","title":"t","when":-62135596800001})", Instant(Seconds(-62135596800.001))},
  };
  for (const Case& c : cases) {
    std::string line = std::string("{\"items\":[") + c.element + "]}";
    std::optional<SyncRequest> request = parseRequest(line);
    ASSERT_TRUE(request) << line;
    // An unusable element must leave the request itself standing, with no items.
    if (!c.when) {
      EXPECT_TRUE(request->items.empty()) << line;
      continue;
    }
    ASSERT_EQ(request->items.size(), 1u) << line;
    EXPECT_EQ(request->items[0].key, "a");
    // Compared with a tolerance of a few units in the last place, because turning milliseconds
    // into seconds can round, as with 1714550400000.5.
    EXPECT_DOUBLE_EQ(request->items[0].when.time_since_epoch().count(), c.when->time_since_epoch().count()) << line;
  }
}

TEST(ParseRequest, ItemsKeepOrderTextAndDuplicates) {
  std::optional<SyncRequest> request = parseRequest(
      R"({"items":[{"key":"a","title":"Call","when":1714550400000},{"key":"","title":"x","when":1},)"
      R"({"key":"b","title":"","when":"1"},{"key":"k/2","title":" spaced ","when":5},)"
      R"({"key":"a","title":"again","when":6}]})");
  ASSERT_TRUE(request);
  // Five elements go in; the one with an empty key and the one whose when is a string drop out.
  // The second "a" stays as an item of its own, since repeated keys are not merged here.
  ASSERT_EQ(keysOf(request->items), (std::vector<std::string>{"a", "k/2", "a"}));
  EXPECT_EQ(request->items[0].title, "Call");
  EXPECT_EQ(request->items[0].when, Instant(Seconds(1714550400.0)));
  EXPECT_EQ(request->items[1].title, " spaced ") << "nothing is trimmed";
  EXPECT_EQ(request->items[2].title, "again");
}

TEST(ParseRequest, IllFormedUtf8BecomesReplacementCharacters) {
  // The repair has to come before parsing, because nlohmann's parser refuses ill-formed UTF-8
  // inside a string.
  std::optional<SyncRequest> request =
      parseRequest("{\"items\":[{\"key\":\"k\xff\",\"title\":\"caf\xc3\xa9 \xe2\x82\",\"when\":0}]}");
  ASSERT_TRUE(request);
  ASSERT_EQ(request->items.size(), 1u);
  EXPECT_EQ(request->items[0].key, "k\xEF\xBF\xBD");
  // The cut sequence e2 82 becomes two replacement characters, one for each byte, while the valid
  // c3 a9 stays as it is.
  EXPECT_EQ(request->items[0].title, "caf\xc3\xa9 \xEF\xBF\xBD\xEF\xBF\xBD");
}

// Below the request's own shape the reader only moves depth_ up and down. The retire member placed
// after the nested value shows that the count came back to 1: otherwise its name would not be
// recognised as a member of the root.
TEST(ParseRequest, DeepNestingNeitherCrashesNorCounts) {
  const size_t depth = 100000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  std::optional<SyncRequest> request = parseRequest("{\"deep\":" + nested + ",\"retire\":[\"a\"]}");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->retire, std::set<std::string>{"a"});
  std::string nestedObjects;
  for (size_t i = 0; i < depth; ++i) nestedObjects += "{\"a\":";
  nestedObjects += "1" + std::string(depth, '}');
  std::optional<SyncRequest> objects = parseRequest("{\"deep\":" + nestedObjects + ",\"x\":1,\"retire\":[\"b\"]}");
  ASSERT_TRUE(objects);
  EXPECT_EQ(objects->retire, std::set<std::string>{"b"});
  // Closing 100000 open arrays with a brace is a syntax error, so the whole line is refused.
  EXPECT_FALSE(parseRequest("{\"deep\":" + std::string(depth, '[') + "}"));
  // Here items is an array, as it should be, but its one element is another array, which voids the
  // member; the deeper levels change nothing more.
  std::optional<SyncRequest> nestedItems = parseRequest("{\"items\":" + nested + "}");
  ASSERT_TRUE(nestedItems);
  EXPECT_TRUE(nestedItems->items.empty());
}

}  // namespace
}  // namespace kivo
