// Hostile or damaged files in the store, met by the real binary: FIFOs and
// huge files where small ones belong, damaged journals, debris of killed
// runs, a linked lock file, files the user running the tool may not read.
// Every run must reply, never duplicate or lose a reminder, and name what
// it met on standard error.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/reminders_fixture.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;

const Json kCommitRefused = {{"ok", false}, {"error", "Reminders would not save the changes"}};
const Json kListUnreadable = {{"ok", false}, {"error", "timed out reading the list"}};
const Json kNoList = {{"ok", false}, {"error", "no reminders list available"}};

// The store after a first sync of k1 and k2, and the request of a second
// sync that keeps both and adds k3.
class StoreFilesE2eTest : public RemindersTest {
 protected:
  void SetUp() override {
    first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
    ASSERT_EQ(first["added"], 2);
    list = kivodekList();
    fs::create_directories(storeRoot() / "local/other");
    writeFile(storeRoot() / "local/other/displayname", "Other\n");
  }

  Json secondRequest() const {
    return {{"known", first["map"]},
            {"items",
             {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z), item("k3", "Read", kMay1At0800Z)}}};
  }

  // The item files, by name, with their bytes; safe on a tree holding FIFOs.
  std::map<std::string, std::string> listItems() const {
    std::map<std::string, std::string> items;
    for (const fs::directory_entry& entry : fs::directory_iterator(list)) {
      if (entry.path().extension() == ".ics" && entry.is_regular_file()) {
        items[entry.path().filename().string()] = readFile(entry.path());
      }
    }
    return items;
  }

  // Lists titled "KivoDek"; reads only regular title files, so it is safe
  // on a tree holding FIFOs.
  int kivodekLists() const {
    int count = 0;
    for (const fs::directory_entry& account : fs::directory_iterator(storeRoot())) {
      if (!account.is_directory() || account.path().filename().string().starts_with(".")) continue;
      for (const fs::directory_entry& collection : fs::directory_iterator(account.path())) {
        fs::path title = collection.path() / "displayname";
        if (fs::is_regular_file(title) && fs::file_size(title) < 100 && readFile(title) == "KivoDek") ++count;
      }
    }
    return count;
  }

  Json first;
  fs::path list;
};

struct HostileCase {
  const char* name;
  const char* path;  // relative to the store root
  void (*make)(const fs::path&);
  const char* named;  // what standard error must say about it
};
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

void makeFifo(const fs::path& at) {
  fs::remove_all(at);
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
}
void makeSparse(const fs::path& at) {
  writeFile(at, "");
  ASSERT_EQ(::truncate(at.c_str(), 3LL << 30), 0);
}
void makeHeaderOnlyJournal(const fs::path& at) { writeFile(at, "kivo-journal 1\n"); }
void makeDirectory(const fs::path& at) { fs::create_directories(at); }
void makeAccountDebris(const fs::path& at) { writeFile(at / ".kivo-account", "type=lo"); }

class HostileFileTest : public StoreFilesE2eTest, public ::testing::WithParamInterface<HostileCase> {};

// The second sync replies as on an intact store: it adds k3 and nothing else.
TEST_P(HostileFileTest, RunRepliesAtOnceAndNamesTheFile) {
  const HostileCase& c = GetParam();
  const fs::path hostile = storeRoot() / c.path;
  c.make(hostile);
  std::map<std::string, std::string> before = listItems();

  auto started = std::chrono::steady_clock::now();
  ToolRun run = sync(secondRequest());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << describe(run);
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 2u) << describe(run);
  EXPECT_EQ(lines[1]["ok"], true) << describe(run);
  EXPECT_EQ(lines[1]["added"], 1) << describe(run);
  EXPECT_EQ(lines[1]["updated"], 0) << describe(run);
  EXPECT_EQ(lines[1]["removed"], 0) << describe(run);
  EXPECT_EQ(kivodekLists(), 1);
  std::map<std::string, std::string> after = listItems();
  for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;
  EXPECT_NE(run.errors.find(hostile.string()), std::string::npos) << describe(run);
  EXPECT_NE(run.errors.find(c.named), std::string::npos) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(
    Store, HostileFileTest,
    ::testing::Values(HostileCase{"FifoTitle", "local/other/displayname", makeFifo, "not a regular file"},
                      HostileCase{"FifoColor", "local/other/color", makeFifo, "not a regular file"},
                      HostileCase{"FifoCollectionSetting", "local/other/.kivo-collection", makeFifo,
                                  "not a regular file"},
                      HostileCase{"HugeSparseTitle", "local/other/displayname", makeSparse, "larger than"},
                      HostileCase{"FifoJournal", ".kivo-journal", makeFifo, "moved it to"},
                      HostileCase{"DirectoryJournal", ".kivo-journal", makeDirectory, "moved it to"},
                      HostileCase{"HeaderOnlyJournal", ".kivo-journal", makeHeaderOnlyJournal, "removed it"},
                      HostileCase{"FreshStoreDebris", ".kivo-0d9c6a1e.tmp", makeAccountDebris, "removed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreFilesE2eTest, DamagedJournalIsHandledOnceAndLaterRunsSayNothing) {
  makeHeaderOnlyJournal(storeRoot() / ".kivo-journal");
  ToolRun repaired = sync(secondRequest());
  std::vector<Json> repairedLines = replyLines(repaired);
  ASSERT_EQ(repairedLines.size(), 2u) << describe(repaired);
  EXPECT_NE(repaired.errors.find(".kivo-journal"), std::string::npos) << describe(repaired);
  EXPECT_FALSE(fs::exists(storeRoot() / ".kivo-journal"));

  Json request = secondRequest();
  request["known"] = repairedLines[1]["map"];
  ToolRun later = sync(request);
  std::vector<Json> lines = replyLines(later);
  ASSERT_EQ(lines.size(), 2u) << describe(later);
  EXPECT_EQ(lines[1]["added"], 0) << describe(later);
  EXPECT_EQ(later.errors, "");
}

TEST_F(StoreFilesE2eTest, LinkedLockFileIsRefusedAndItsTargetNeverMade) {
  const fs::path outside = sandbox.dir() / "outside";
  fs::create_directories(outside);
  fs::remove(storeRoot() / ".kivo-lock");
  fs::create_symlink(outside / "made", storeRoot() / ".kivo-lock");
  std::map<std::string, std::string> before = listItems();

  ToolRun run = sync(secondRequest());
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 2u) << describe(run);
  EXPECT_EQ(lines[1], kCommitRefused) << describe(run);
  EXPECT_FALSE(fs::exists(outside / "made"));
  EXPECT_EQ(listItems(), before);
  EXPECT_NE(run.errors.find((storeRoot() / ".kivo-lock").string() + ": it is a symbolic link"), std::string::npos)
      << describe(run);
  EXPECT_NE(run.errors.find("the store could not be written"), std::string::npos) << describe(run);
  EXPECT_EQ(run.errors.find("another program"), std::string::npos) << "not a conflict: " << describe(run);
}

// ---------------------------------------------------------------------------
// Files the user may not read. Root reads everything, so as root the tool
// runs as "nobody" on a store handed over to that user.

class UnreadableE2eTest : public StoreFilesE2eTest {
 protected:
  void SetUp() override {
    StoreFilesE2eTest::SetUp();
    if (::geteuid() != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    if (!nobody || !nogroup) GTEST_SKIP() << "no user nobody or group nogroup";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sandbox.dir())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nogroup->gr_gid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(sandbox.dir().c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    asNobody = true;
  }

  ToolRun syncAsUser(const Json& request) {
    if (!asNobody) return sync(request);
    ToolSession session(sandbox, std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                                          "--clear-groups", remindersBinary()});
    session.send(request.dump() + "\n");
    if (session.readLine().find("\"stage\"") != std::string::npos) session.send("go\n");
    return session.finish();
  }

  bool asNobody = false;
};

TEST_F(UnreadableE2eTest, AnUnreadableItemFileEndsTheRunAndChangesNothing) {
  std::map<std::string, std::string> before = listItems();
  const fs::path item = list / (std::string(first["map"]["k2"]) + ".ics");
  ASSERT_TRUE(fs::exists(item));
  ASSERT_EQ(::chmod(item.c_str(), 0), 0);
  Tree store = snapshotTree(storeRoot());

  ToolRun run = syncAsUser(secondRequest());
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 1u) << describe(run);
  EXPECT_EQ(lines[0], kListUnreadable) << describe(run);
  EXPECT_EQ(describeDifference(store, snapshotTree(storeRoot())), "") << "a duplicate of k2, or k3, was written";
  EXPECT_NE(run.errors.find(item.string()), std::string::npos) << describe(run);
  ASSERT_EQ(::chmod(item.c_str(), 0600), 0);
  EXPECT_EQ(listItems(), before);
}

TEST_F(UnreadableE2eTest, AListDirectoryThatCannotBeListedOrEnteredIsNeitherEmptiedNorCreatedAgain) {
  struct Case {
    mode_t mode;
    Json reply;
  };
  // Enter but not list: the title reads, the items do not. Neither: the
  // list's very title is unknown, so no second "KivoDek" may be made.
  const Case cases[] = {{0100, kListUnreadable}, {0, kNoList}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(list.c_str(), c.mode), 0);
    ToolRun run = syncAsUser(secondRequest());
    ASSERT_EQ(::chmod(list.c_str(), 0700), 0);
    std::vector<Json> lines = replyLines(run);
    ASSERT_EQ(lines.size(), 1u) << describe(run);
    EXPECT_EQ(lines[0], c.reply) << describe(run);
    EXPECT_EQ(collectionsTitled(storeRoot(), "KivoDek").size(), 1u);
    EXPECT_EQ(listItems().size(), 2u);
    EXPECT_NE(run.errors.find(list.string()), std::string::npos) << describe(run);
  }
}

}  // namespace
}  // namespace kivo::hosttest
