/*
 * Drives runSync in-process against an in-memory store and checks both what it writes and what it
 * leaves in the store. Each test prepares a MemoryStore, passes the input text to runOn, which
 * connects the run to two pipes, and then compares the returned end code and reply lines with the
 * store's call log or committed contents. Plain tests cover runs that stop early and the empty
 * request. The fixture tests start from a list that already holds reminders and follow one request
 * through the map reply, the "go" line and the commit.
 */
#include "reminders/sync.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/json_line.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/testing/memory_store.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

// The same instant as the 1714550400000 milliseconds in the fixture's request: 1714521600 seconds
// is midnight UTC on that day, and 28800 more make 08:00. With the zero offset used in runOn the
// due dates therefore agree, and only titles and notes can differ.
const DateComponents kMay1Utc{2024, 5, 1, 8, 0, std::nullopt, std::nullopt};  // 2024-05-01T08:00:00Z

struct RunOutput {
  SyncEnd end;
  std::vector<std::string> lines;  // without their line feeds
};

// Runs one sync in-process: `input` comes through a pipe, closed after it,
// and what the run writes is collected from another pipe. Checks what every
// run must keep to: whole lines, each ending in one line feed, at most two.
RunOutput runOn(MemoryStore& store, const std::string& input, SyncLimits limits = {}) {
  // Index 0 is a pipe's read end and index 1 its write end.
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // The whole input goes in before anything reads it, so it must fit the pipe's buffer; a larger
  // text would block here for good.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end is what gives the run an end of input. Without it, a case that sends no
  // "go" line would wait for more instead of ending.
  close(in[1]);
  std::string written;
  // Reads while the run is still writing, so a long reply cannot fill the pipe and block runSync.
  std::thread collector([&written, fd = out[0]] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(n));
  });
  auto localTime = fixedOffsetLocalTime(0);
  LineReader reader(in[0]);
  SyncEnd end = runSync(store, *localTime, reader, out[1], limits);
  // Must come before the join: the collector's read returns 0 only when the last write end is
  // closed. After the join, written belongs to this thread alone and can be read without a lock.
  close(out[1]);
  collector.join();
  close(in[0]);
  close(out[0]);

  RunOutput result{end, {}};
  EXPECT_TRUE(written.empty() || written.back() == '\n') << "unterminated line: " << written;
  size_t start = 0;
  // Cuts at line feeds: "a\nb\n" gives "a" from 0, then "b" from 2. Text after the last line feed
  // is not returned as a line, which is why the check above looks for it.
  for (size_t newline; (newline = written.find('\n', start)) != std::string::npos; start = newline + 1) {
    result.lines.push_back(written.substr(start, newline - start));
  }
  EXPECT_LE(result.lines.size(), 2u) << written;
  for (const std::string& line : result.lines) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  return result;
}

// Keeps call order and repeats, so a comparison also catches a call made twice or too early.
std::vector<std::string> operations(const MemoryStore& store) {
  std::vector<std::string> names;
  for (const MemoryStore::Call& call : store.calls()) names.push_back(call.operation);
  return names;
}

const std::string kBadInputLine = R"({"ok":false,"error":"bad input"})";

TEST(RunSync, BadInputNeverTouchesTheStore) {
  // The request has to be one complete JSON object on one line. The object spread over three lines
  // fails because its first line is just "{", and "{} {}" fails for its second value, even with
  // "go" following.
  const char* inputs[] = {
      "",
      "\n",
      "   \n",
      "{\n\"known\": {}\n}\n",
      "[]\n",
      "\"request\"\n",
      "7\n",
      "{} {}\ngo\n",
      "{\"items\":[]\n",
  };
  for (const char* input : inputs) {
    MemoryStore store;
    RunOutput run = runOn(store, input);
    EXPECT_EQ(run.end, SyncEnd::BadInput) << input;
    EXPECT_EQ(run.lines, std::vector<std::string>{kBadInputLine}) << input;
    EXPECT_TRUE(store.calls().empty()) << "no access request for: " << input;
  }
}

TEST(RunSync, EarlyEndsWriteOneErrorLineAndSaveNothing) {
  // Access is granted here, but the only account has type Other. The expected calls stop at
  // "accounts", so no attempt is made to save a list in it.
  auto grantedWithoutAccounts = [](MemoryStore& store) { store.addAccount(Account{"x", AccountType::Other}); };
  auto listFails = [](MemoryStore& store) {
    store.addAccount(Account{"local", AccountType::Local});
    store.failListSaves();
  };
  auto fetchNeverAnswers = [](MemoryStore& store) {
    store.addAccount(Account{"local", AccountType::Local});
    store.answerFetch(MemoryStore::FetchAnswer::Never);
  };
  // Short limits only where the run is to time out: an answer that does
  // come may take a while on a loaded machine (a thread started under a
  // sanitizer), and must not be taken for none.
  const SyncLimits patient{10s, 10s};
  // With 50 ms to wait, the grant that comes after 300 ms arrives when the run has already given
  // up, and must not revive it.
  const SyncLimits shortAccess{50ms, 10s};
  const SyncLimits shortFetch{10s, 50ms};
  // The line is compared as exact text, and operations is the full expected call sequence, whose
  // last entry shows how far the run got.
  struct Case {
    const char* what;
    std::function<void(MemoryStore&)> setUp;
    SyncLimits limits;
    SyncEnd end;
    const char* line;
    std::vector<std::string> operations;
  } cases[] = {
      {"denied", [](MemoryStore& s) { s.answerAccess(MemoryStore::AccessAnswer::Deny); }, patient,
       SyncEnd::AccessDenied, R"({"ok":false,"error":"denied"})", {"requestAccess"}},
      {"denied with an error", [](MemoryStore& s) { s.answerAccess(MemoryStore::AccessAnswer::DenyWithError); },
       patient, SyncEnd::AccessDenied, R"({"ok":false,"error":"denied"})", {"requestAccess"}},
      {"no access answer", [](MemoryStore& s) { s.answerAccess(MemoryStore::AccessAnswer::Never); }, shortAccess,
       SyncEnd::AccessTimedOut, R"({"ok":false,"error":"timed out"})", {"requestAccess"}},
      {"granted too late", [](MemoryStore& s) { s.answerAccess(MemoryStore::AccessAnswer::Grant, 300ms); },
       shortAccess, SyncEnd::AccessTimedOut, R"({"ok":false,"error":"timed out"})", {"requestAccess"}},
      {"only other accounts", grantedWithoutAccounts, patient, SyncEnd::NoList,
       R"({"ok":false,"error":"no reminders list available"})",
       {"requestAccess", "reminderLists", "defaultListForNewReminders", "accounts"}},
      {"list save fails", listFails, patient, SyncEnd::NoList, R"({"ok":false,"error":"no reminders list available"})",
       {"requestAccess", "reminderLists", "defaultListForNewReminders", "accounts", "saveNewReminderList"}},
      {"fetch never answers", fetchNeverAnswers, shortFetch, SyncEnd::FetchTimedOut,
       R"({"ok":false,"error":"timed out reading the list"})",
       {"requestAccess", "reminderLists", "defaultListForNewReminders", "accounts", "saveNewReminderList",
        "fetchReminders"}},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    c.setUp(store);
    // The input always includes a valid request and "go", so an early end can come only from the
    // store's set-up or the limits, not from a missing confirmation.
    RunOutput run = runOn(store, R"({"items":[{"key":"k","title":"t","when":0}]})" "\ngo\n", c.limits);
    EXPECT_EQ(run.end, c.end) << c.what;
    EXPECT_EQ(run.lines, std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(operations(store), c.operations) << c.what;
    store.waitForAnswers();  // late answers find their handlers' memory alive
  }
}

// A store with the list, three reminders the request names (k1 and k3 open,
// k2 completed) and a fourth whose notes carry a legacy marker for k5.
class RunSyncOnList : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so changes committed in one test are not
  // seen by the next.
  void SetUp() override {
    store.addAccount(Account{"local", AccountType::Local});
    list = store.addList("KivoDek", "local");
    r1 = add("Call", false);
    r2 = add("Done already", true);
    r3 = add("Old", false);
    Reminder marked;
    marked.listIdentifier = list.identifier;
    marked.title = "Legacy";
    marked.dueDate = kMay1Utc;
    // The request's known map has no k5, so this marker line is the only link between that key and
    // the reminder.
    marked.notes = "keep this\nkivodek-key:k5";
    r5 = store.addReminder(marked);
  }

  std::string add(std::string title, bool completed) {
    Reminder reminder;
    reminder.listIdentifier = list.identifier;
    reminder.title = std::move(title);
    reminder.dueDate = kMay1Utc;
    reminder.completed = completed;
    return store.addReminder(reminder);
  }

  // One key for each outcome: k1 has a new title and is updated, k2 is completed and reported as
  // done, k3 is retired, k/4 is unknown and added, and k5 is found by its marker. The slash in k/4
  // and the half millisecond in its time are there as awkward but accepted values.
  std::string request() const {
    return R"({"known":{"k1":")" + r1 + R"(","k2":")" + r2 + R"(","k3":")" + r3 +
           R"("},"retire":["k3"],"items":[{"key":"k1","title":"Call back","when":1714550400000},)"
           R"({"key":"k2","title":"Done already","when":1714550400000},)"
           R"({"key":"k/4","title":"New","when":1714550400000.5},)"
           R"({"key":"k5","title":"Legacy","when":1714550400000}]})";
  }

  MemoryStore store;
  ReminderList list;
  std::string r1, r2, r3, r5;
};

TEST_F(RunSyncOnList, HappyPathRepliesMemberByMember) {
  RunOutput run = runOn(store, request() + "\ngo\n");
  ASSERT_EQ(run.end, SyncEnd::Committed);
  ASSERT_EQ(run.lines.size(), 2u);

  nlohmann::json map = nlohmann::json::parse(run.lines[0]);
  // Sizes are checked before members are read, because operator[] on a non-const json object
  // inserts a null for a missing name and would change the count.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map["stage"], "map");
  ASSERT_TRUE(map["map"].is_object());
  // The four items of the request; k3 is retired and so has no entry.
  EXPECT_EQ(map["map"].size(), 4u);
  EXPECT_EQ(map["map"]["k1"], r1);
  EXPECT_EQ(map["map"]["k2"], r2);
  EXPECT_EQ(map["map"]["k5"], r5);
  ASSERT_TRUE(map["map"]["k/4"].is_string());
  std::string r4 = map["map"]["k/4"];

  nlohmann::json final = nlohmann::json::parse(run.lines[1]);
  EXPECT_EQ(final.size(), 7u);
  EXPECT_EQ(final["ok"], true);
  EXPECT_EQ(final["added"], 1);
  EXPECT_EQ(final["updated"], 1) << "k1 retitled; k5 unchanged apart from its notes";
  EXPECT_EQ(final["removed"], 1);
  EXPECT_EQ(final["map"], map["map"]);
  EXPECT_EQ(final["done"], nlohmann::json::parse(R"([{"key":"k2","when":1714550400000}])"));
  // Needed beside the comparison above, since nlohmann::json treats 1714550400000 and
  // 1714550400000.0 as equal.
  EXPECT_TRUE(final["done"][0]["when"].is_number_integer());
  EXPECT_EQ(final["retired"], nlohmann::json::parse(R"(["k3"])"));

  EXPECT_EQ(store.callCount("commit"), 1);
  EXPECT_EQ(store.committedReminder(r1)->title, "Call back");
  EXPECT_FALSE(store.committedReminder(r3));
  EXPECT_EQ(store.committedReminder(r4)->title, "New");
  EXPECT_EQ(store.committedReminder(r5)->notes, "keep this") << "the marker is gone from the notes";
}

TEST_F(RunSyncOnList, WithoutGoNothingIsCommitted) {
  // Near misses of "go": case, spaces and extra characters count, and the empty string is the end
  // of input. In "go\r\r\n" one carriage return too many remains, and in "nogo\ngo\n" the right
  // word comes a line too late.
  const char* confirmations[] = {"", "Go\n", " go\n", "go \n", "GO\n", "go\r\r\n", "\n", "go!\n", "nogo\ngo\n"};
  for (const char* confirmation : confirmations) {
    // All the runs share the fixture's store, so the checks below also show that refused runs
    // leave nothing behind for later ones.
    RunOutput run = runOn(store, request() + "\n" + confirmation);
    EXPECT_EQ(run.end, SyncEnd::NotConfirmed) << confirmation;
    ASSERT_EQ(run.lines.size(), 1u) << confirmation;
    EXPECT_EQ(nlohmann::json::parse(run.lines[0])["stage"], "map");
    EXPECT_EQ(store.callCount("commit"), 0) << confirmation;
    EXPECT_EQ(store.committedReminder(r1)->title, "Call") << confirmation;
    EXPECT_TRUE(store.committedReminder(r3)) << confirmation;
    EXPECT_EQ(store.committedReminders(list.identifier).size(), 4u) << confirmation;
  }
}

TEST_F(RunSyncOnList, ConfirmationForms) {
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"request and go in one write", request() + "\ngo\n"},
      {"CR LF line ends", request() + "\r\ngo\r\n"},
      {"go at the end of input without a line feed", request() + "\ngo"},
  };
  for (const Case& c : cases) {
    // The identifiers in the request's known map belong to the fixture's store, and this one
    // starts without a list. The run must still create the list and commit.
    MemoryStore fresh;
    fresh.addAccount(Account{"local", AccountType::Local});
    RunOutput run = runOn(fresh, c.input);
    EXPECT_EQ(run.end, SyncEnd::Committed) << c.what;
    ASSERT_EQ(run.lines.size(), 2u) << c.what;
    EXPECT_EQ(nlohmann::json::parse(run.lines[1])["ok"], true) << c.what;
    EXPECT_EQ(fresh.callCount("commit"), 1) << c.what;
  }
}

TEST_F(RunSyncOnList, CommitFailure) {
  store.failCommit();
  RunOutput run = runOn(store, request() + "\ngo\n");
  EXPECT_EQ(run.end, SyncEnd::CommitFailed);
  // The map reply is written before the commit is tried, so the error is the second line. A map
  // reply alone does not mean that its identifiers were saved.
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[1], R"({"ok":false,"error":"Reminders would not save the changes"})");
  EXPECT_EQ(store.committedReminder(r1)->title, "Call");
}

TEST(RunSync, EmptyRequestOnAFreshStore) {
  MemoryStore store;
  store.addAccount(Account{"local", AccountType::Local});
  RunOutput run = runOn(store, "{}\n");
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"stage":"map","map":{}})"});
  EXPECT_EQ(store.committedLists().size(), 1u) << "the new list stays without a commit";

  run = runOn(store, "{}\ngo\n");
  // Compares the raw text, which also fixes the order of the members; the happy path test parses
  // its replies and would not notice a change of order.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           R"({"stage":"map","map":{}})",
                           R"({"ok":true,"added":0,"updated":0,"removed":0,"map":{},"done":[],"retired":[]})"}));
  EXPECT_EQ(store.committedLists().size(), 1u) << "the second run finds the list";
}

}  // namespace
}  // namespace kivo
