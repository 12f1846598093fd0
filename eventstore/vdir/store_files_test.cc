// Hostile and damaged contents of the tree: files that are not files, files
// too large to read, files that cannot be read, damaged journals and the
// debris of killed runs. None may hang a run, duplicate a reminder or list,
// lose a committed change, or pass without being named.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "eventstore/vdir/testing/faulty_file_system.h"
#include "eventstore/vdir/journal.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/vdir/vdir_store.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/testing/await.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::todoFile;
using testing::writeFile;

// What the store named, collected for the test to search.
class Reported {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive every store
  // that was given the sink. The lock lets lines arrive from another thread while the test reads.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  // The lines that contain every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string> parts) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      // Starts out true, so an empty list of parts matches every line.
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }
  // Called between the cases of a table, so that counts of reported lines concern the current case
  // alone.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Gives each test a fresh tree with one local account and two lists: kivodek, titled KivoDek, with
// the items a and b, and the empty list other, titled Other. Tests damage this tree, call open()
// as a new run would, and then look at the answers, the files on disk and the reported lines.
class StoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root() / "local/.kivo-account", "type=local\n");
    writeFile(root() / "local/kivodek/displayname", "KivoDek\n");
    writeFile(root() / "local/kivodek/a.ics", todoFile({"UID:a", "SUMMARY:A"}));
    writeFile(root() / "local/kivodek/b.ics", todoFile({"UID:b", "SUMMARY:B"}));
    writeFile(root() / "local/other/displayname", "Other\n");
  }

  const fs::path& root() const { return dir_.path(); }

  // Can be called several times in a test: each store works on the same tree and adds to the same
  // reported lines. Without an argument the store works on the real files under root(); tests pass
  // a FaultyFileSystem to make reads fail. The clock is fixed.
  std::unique_ptr<EventStore> open(std::shared_ptr<FileSystem> files = nullptr) {
    Settings settings;
    settings.storeRoot = root();
    VdirStoreOptions options;
    options.fileSystem = std::move(files);
    options.report = reported.sink();
    options.now = [] { return std::time_t(1700000000); };
    return openVdirStore(settings, std::move(options));
  }

  // False when no answer arrives as well as when access is refused. Tests call it before they look
  // at the tree, because recovery from a journal and the removal of debris must be finished by
  // then.
  bool granted(EventStore& store) {
    auto answer = testing::requestAccessAndWait(store, EntityType::Reminder);
    return answer && answer->first;
  }

  std::vector<std::string> listTitles(EventStore& store) {
    std::vector<std::string> titles;
    for (const ReminderList& list : store.reminderLists()) titles.push_back(list.title);
    return titles;
  }

  TempDir dir_;
  Reported reported;
};

// ---------------------------------------------------------------------------
// Metadata files that are not small regular files

TEST_F(StoreFilesTest, MetadataThatIsNoSmallFileIsNamedAndReadAsMissing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Several of these would stall a plain read: opening a fifo for reading waits for a writer,
  // /dev/zero never ends, and 3 GiB would have to be read in full.
  const Case cases[] = {
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& at) { fs::create_directories(at); }},
      {"device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
      {"sparse 3 GiB", [](const fs::path& at) {
         // truncate needs an existing file, hence the empty one first. It then grows to 3 * 2^30
         // bytes as a hole, without filling the disk.
         writeFile(at, "");
         ASSERT_EQ(::truncate(at.c_str(), 3LL << 30), 0);
       }},
      {"64 KiB and one byte", [](const fs::path& at) { writeFile(at, std::string(64 * 1024 + 1, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reported.clear();
    const fs::path other = root() / "local/other";
    // Clears what the previous case made, whatever its kind. remove_all deletes the link to
    // /dev/zero and not the device.
    fs::remove_all(other);
    fs::remove_all(root() / "local/.kivo-account");
    fs::create_directories(other);
    for (const char* file : {"displayname", "color", ".kivo-collection"}) c.make(other / file);
    c.make(root() / "local/.kivo-account");

    auto store = open();
    // The limit checked below catches reads that finish but take far too long.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(granted(*store));
    EXPECT_EQ(listTitles(*store), (std::vector<std::string>{"KivoDek", "other"}))
        << "the directory name stands for a damaged title; a damaged setting serves both";
    ASSERT_EQ(store->accounts().size(), 1u);
    // A damaged account file gives the same type as an empty one: Local.
    EXPECT_EQ(store->accounts()[0].type, AccountType::Local);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    for (const fs::path& file : {other / "displayname", other / "color", other / ".kivo-collection",
                                 root() / "local/.kivo-account"}) {
      // Exactly one line for each file, although access, lists and accounts have all been asked
      // for by now.
      EXPECT_EQ(reported.matching({file.string()}).size(), 1u) << reported.all();
    }
  }
}

// ---------------------------------------------------------------------------
// What cannot be read is not absent

TEST_F(StoreFilesTest, AListWithAnUnreadableItemOrDirectoryIsNoAnswer) {
  const fs::path list = root() / "local/kivodek";
  // The first path blocks one item, the second the listing itself. Neither may shorten the answer:
  // the whole fetch fails.
  const fs::path denied[] = {list / "b.ics", list};
  for (const fs::path& path : denied) {
    SCOPED_TRACE(path);
    reported.clear();
    // The refusal comes from the wrapper and not from permission bits, so the test behaves the
    // same for root, and nothing on disk has to be restored afterwards.
    auto files = std::make_shared<FaultyFileSystem>(posixFileSystem());
    files->denyReading(path);
    auto store = open(files);
    ASSERT_TRUE(granted(*store));
    Result<std::vector<ReminderRef>> fetched = testing::fetchAndWait(*store, {"local/kivodek", "KivoDek", "local"});
    ASSERT_FALSE(fetched.isOk()) << "a fetch missing b would make the sync create b again";
    EXPECT_EQ(fetched.status().code(), StatusCode::Denied);
    // The message has to name the list, the exact path and the reason. When b.ics is denied, the
    // list alone would not tell the user which file to repair.
    for (const std::string& part : {std::string("local/kivodek"), path.string(), std::string("Permission denied")}) {
      EXPECT_NE(fetched.status().message().find(part), std::string::npos) << fetched.status().message();
    }
  }
  // Readable again, the same list answers in full.
  auto store = open();
  EXPECT_EQ(testing::fetchList(*store, "local/kivodek").size(), 2u);
}

TEST_F(StoreFilesTest, ItemsGoneOrReplacedSinceTheListingAreSkippedNotFailed) {
  // A file that is not a regular one is no item; one over the item limit is.
  ASSERT_EQ(::mkfifo((root() / "local/kivodek/pipe.ics").c_str(), 0600), 0);
  auto store = open();
  // The fifo is passed over despite its .ics name, which leaves a and b.
  EXPECT_EQ(testing::fetchList(*store, "local/kivodek").size(), 2u);

  writeFile(root() / "local/kivodek/huge.ics", "");
  // Grows to 1 GiB without using that much disk. The store is already open and has answered one
  // fetch, so the next one must notice a file that came later.
  ASSERT_EQ(::truncate((root() / "local/kivodek/huge.ics").c_str(), 1LL << 30), 0);
  Result<std::vector<ReminderRef>> fetched = testing::fetchAndWait(*store, {"local/kivodek", "KivoDek", "local"});
  // One oversized item fails the whole fetch, as an unreadable one does: leaving it out would make
  // it look deleted.
  ASSERT_FALSE(fetched.isOk());
  EXPECT_EQ(fetched.status().code(), StatusCode::Corrupt);
  EXPECT_NE(fetched.status().message().find("huge.ics"), std::string::npos) << fetched.status().message();
  EXPECT_NE(fetched.status().message().find("larger than"), std::string::npos) << fetched.status().message();
}

TEST_F(StoreFilesTest, AListHiddenByAnUnreadableDirectoryIsNotCreatedTwice) {
  // The list exists but its directory cannot be entered, so its title
  // cannot be read: creating "KivoDek" now would make a second one.
  auto files = std::make_shared<FaultyFileSystem>(posixFileSystem());
  files->denyReading(root() / "local/kivodek");
  auto store = open(files);
  ASSERT_TRUE(granted(*store));
  // The unreadable list appears under its directory name, kivodek, in place of its title, KivoDek.
  // A search for the title alone would therefore find nothing and take the name as free.
  EXPECT_EQ(listTitles(*store), (std::vector<std::string>{"kivodek", "Other"}));
  Result<ReminderList> made = store->saveNewReminderList("KivoDek", "local");
  EXPECT_FALSE(made.isOk());
  // Counts the visible directories of the account through std::filesystem, past the wrapper, so it
  // sees what is really there. SetUp made two, and a second KivoDek would be the third.
  int lists = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(root() / "local")) {
    lists += entry.is_directory() && !entry.path().filename().string().starts_with(".");
  }
  EXPECT_EQ(lists, 2);
  EXPECT_FALSE(reported.matching({"not creating the list", (root() / "local/kivodek").string()}).empty())
      << reported.all();

  // A readable tree creates lists as before.
  auto readable = open();
  readable->reminderLists();
  EXPECT_TRUE(readable->saveNewReminderList("Groceries", "local").isOk());
}

// ---------------------------------------------------------------------------
// The journal

class DamagedJournalTest : public StoreFilesTest {
 protected:
  // A temporary file of the interrupted batch, which must go too.
  void SetUp() override {
    StoreFilesTest::SetUp();
    writeFile(root() / "local/kivodek/.kivo-pending.tmp", todoFile({"UID:a", "SUMMARY:A changed"}));
  }
};

TEST_F(DamagedJournalTest, IsDiscardedNamedAndTheStoreWorksAgain) {
  const fs::path journal = root() / std::string(kJournalFile);
  // If this journal were carried out, it would move the temporary file over a.ics. The damaged
  // variants below are cut from it or altered, and a.ics must stay as it was for all of them.
  const std::string whole = encodeJournal({{JournalStep::Kind::Replace, "local/kivodek/.kivo-pending.tmp",
                                            "local/kivodek/a.ics"}});
  struct Case {
    const char* name;
    std::function<void()> make;
    bool movedAside;  // not a file: kept, under another name
  };
  const Case cases[] = {
      {"header only", [&] { writeFile(journal, "kivo-journal 1\n"); }, false},
      {"empty", [&] { writeFile(journal, ""); }, false},
      {"cut short", [&] { writeFile(journal, whole.substr(0, whole.size() - 3)); }, false},
      {"hash does not match", [&] {
         std::string wrong = whole;
         // Changes the last character before the final byte: '0' becomes '1' and anything else
         // becomes '0', so the text differs from whole in every case.
         wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == '0' ? '1' : '0';
         writeFile(journal, wrong);
       }, false},
      {"garbage", [&] { writeFile(journal, "\x01\x02garbage"); }, false},
      {"too large", [&] {
         writeFile(journal, "");
         // One byte past kJournalSizeLimit, so size alone is the reason to drop it.
         ASSERT_EQ(::truncate(journal.c_str(), kJournalSizeLimit + 1), 0);
       }, false},
      {"directory", [&] { writeFile(journal / "inside", "user data"); }, true},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reported.clear();
    // Each case starts with the temporary file in place, because the previous run removed it. Its
    // content, "pending", would show up in a.ics if the journal were acted on.
    writeFile(root() / "local/kivodek/.kivo-pending.tmp", "pending");
    c.make();
    auto store = open();
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(granted(*store)) << reported.all();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // symlink_status does not follow links, so even a dangling link left under the journal's name
    // would count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
    EXPECT_FALSE(fs::exists(root() / "local/kivodek/.kivo-pending.tmp"));
    EXPECT_EQ(testing::readFile(root() / "local/kivodek/a.ics"), todoFile({"UID:a", "SUMMARY:A"}));
    // One line for each damaged journal, whether it was deleted or moved aside.
    EXPECT_EQ(reported.matching({journal.string(), "dropped"}).size(), 1u) << reported.all();

    // Paths are collected first and removed after the checks, so the directory does not change
    // while it is being walked.
    std::vector<fs::path> aside;
    for (const fs::directory_entry& entry : fs::directory_iterator(root())) {
      if (entry.path().filename().string().starts_with(".kivo-journal.damaged-")) aside.push_back(entry.path());
    }
    // Something that is not a file may hold a user's data, so it is renamed and not deleted.
    // Damaged regular files leave nothing behind.
    EXPECT_EQ(aside.size(), c.movedAside ? 1u : 0u);
    if (c.name == std::string("directory") && aside.size() == 1) {
      EXPECT_EQ(testing::readFile(aside[0] / "inside"), "user data");
    }
    // The next case counts from zero again.
    for (const fs::path& path : aside) fs::remove_all(path);

    // Later runs commit as usual.
    std::vector<ReminderRef> reminders = testing::fetchList(*store, "local/kivodek");
    ASSERT_EQ(reminders.size(), 2u);
    // Removing an item and committing proves that no remains of the journal block later writes.
    store->removeReminder(reminders[1]);
    Status committed = store->commit();
    EXPECT_TRUE(committed.isOk()) << committed.message();
    // Puts b back, since the next case again expects two reminders.
    writeFile(root() / "local/kivodek/b.ics", todoFile({"UID:b", "SUMMARY:B"}));
  }
}

TEST_F(DamagedJournalTest, AWholeJournalIsStillRolledForwardInEitherVersion) {
  const fs::path journal = root() / std::string(kJournalFile);
  const std::string from = "local/kivodek/.kivo-pending.tmp", to = "local/kivodek/a.ics";
  // The second text is a version 1 journal, written out by hand with no hash after "end". Each
  // path has its length in front: the line reads "replace 31:local/kivodek/.kivo-pending.tmp
  // 19:local/kivodek/a.ics".
  const std::string versions[] = {
      encodeJournal({{JournalStep::Kind::Replace, from, to}}),
      "kivo-journal 1\nreplace " + std::to_string(from.size()) + ":" + from + " " + std::to_string(to.size()) + ":" +
          to + "\nend\n",
  };
  for (const std::string& text : versions) {
    // Both files are written anew for each version, because replaying the first journal changes
    // a.ics and uses up the temporary file.
    writeFile(root() / "local/kivodek/.kivo-pending.tmp", todoFile({"UID:a", "SUMMARY:A changed"}));
    writeFile(root() / "local/kivodek/a.ics", todoFile({"UID:a", "SUMMARY:A"}));
    writeFile(journal, text);
    auto store = open();
    ASSERT_TRUE(granted(*store)) << reported.all();
    EXPECT_EQ(testing::readFile(root() / "local/kivodek/a.ics"), todoFile({"UID:a", "SUMMARY:A changed"}));
    // The journal must go once its steps are done, or the next open would find it again.
    EXPECT_FALSE(fs::exists(journal));
  }
  EXPECT_TRUE(reported.matching({"journal"}).empty()) << reported.all();
}

// ---------------------------------------------------------------------------
// Debris of killed runs

TEST_F(StoreFilesTest, TemporaryDirectoriesOfKilledRunsAreRemovedOnlyWhenTheyHoldOnlyOurFiles) {
  struct Case {
    const char* path;  // relative to the root
    std::vector<std::string> files;
    bool removed;
  };
  // Place and content both decide. Account temporaries lie directly under the root and list
  // temporaries inside an account; they may be empty or hold part of the expected files. One
  // unexpected file, such as notes.txt, keeps the whole directory, and so does lying inside a
  // list.
  const Case cases[] = {
      {".kivo-account-a.tmp", {}, true},
      {".kivo-account-b.tmp", {".kivo-account"}, true},
      {"local/.kivo-list-a.tmp", {"displayname", ".kivo-collection"}, true},
      {"local/.kivo-list-b.tmp", {"displayname"}, true},
      {".kivo-foreign-a.tmp", {".kivo-account", "notes.txt"}, false},
      {"local/.kivo-foreign-b.tmp", {"a.ics"}, false},
      {"local/kivodek/.kivo-never-made-here.tmp", {"displayname"}, false},
  };
  for (const Case& c : cases) {
    // Needed for the case without files, where no write would create the directory.
    fs::create_directories(root() / c.path);
    for (const std::string& file : c.files) writeFile(root() / c.path / file, "x");
  }
  // A link with a temporary's name is removed as a link; what it points at stays.
  writeFile(root() / "elsewhere/.kivo-account", "keep");
  fs::create_symlink(root() / "elsewhere", root() / ".kivo-link.tmp");

  {
    // The store is gone at the end of this block, so the checks below look at what a finished run
    // leaves.
    auto store = open();
    ASSERT_TRUE(granted(*store));
  }
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(root() / c.path), !c.removed) << c.path;
    if (c.removed) {
      EXPECT_EQ(reported.matching({(root() / c.path).string(), "removed"}).size(), 1u) << reported.all();
    }
    if (!c.removed) {
      EXPECT_FALSE(reported.matching({(root() / c.path).string(), "alone"}).empty()) << reported.all();
    }
  }
  // Asks about the link itself, whatever has become of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / ".kivo-link.tmp")));
  EXPECT_EQ(testing::readFile(root() / "elsewhere/.kivo-account"), "keep");

  // What is left alone does not make every later open take the lock (which
  // would create the lock file again).
  fs::remove(root() / ".kivo-lock");
  // The three directories that were kept are still there, so this open meets them again. The lock
  // file was deleted just before, and its absence afterwards shows that no lock was taken.
  auto again = open();
  ASSERT_TRUE(granted(*again));
  EXPECT_FALSE(fs::exists(root() / ".kivo-lock"));
}

// ---------------------------------------------------------------------------
// Links where the store writes

TEST_F(StoreFilesTest, ALinkedLockFileIsRefusedAndItsTargetNeverCreated) {
  const fs::path outside = root() / "outside/made";
  fs::create_symlink(outside, root() / ".kivo-lock");
  auto store = open();
  // Access and fetching still work with the link in place; only operations that write are refused.
  ASSERT_TRUE(granted(*store));
  std::vector<ReminderRef> reminders = testing::fetchList(*store, "local/kivodek");
  ASSERT_EQ(reminders.size(), 2u);
  reminders[0]->title = "A changed";
  // Saving a reminder succeeds because nothing reaches the disk yet. The lock matters at commit,
  // which fails and leaves a.ics unchanged.
  ASSERT_TRUE(store->saveReminder(reminders[0]).isOk());
  EXPECT_EQ(store->commit().code(), StatusCode::Corrupt) << "a link where the lock file belongs";
  EXPECT_FALSE(store->saveNewReminderList("Groceries", "local").isOk());
  // Checks the parent directory, so that not even a directory on the way to the link's target may
  // have been made.
  EXPECT_FALSE(fs::exists(outside.parent_path()));
  EXPECT_EQ(testing::readFile(root() / "local/kivodek/a.ics"), todoFile({"UID:a", "SUMMARY:A"}));
  EXPECT_FALSE(reported.matching({(root() / ".kivo-lock").string(), "symbolic link"}).empty()) << reported.all();
}

}  // namespace
}  // namespace kivo
