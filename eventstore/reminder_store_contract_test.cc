// The contract of every ReminderStore (eventstore/reminder_store.h), stated
// once and run against each backend: the in-memory store the tools' tests
// use, the vdir store and the store over the desktop's Evolution Data
// Server (on a private session). Each backend puts reminders in place and
// changes them "elsewhere" the way another program would.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/file_text.h"
#include "common/testing/temp_dir.h"
#include "eventstore/testing/await.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/testing/memory_store.h"
#include "eventstore/vdir/vdir_store.h"

#include "eventstore/access.h"
#include "eventstore/ical/local_time.h"

#ifdef KIVO_WITH_EDS
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/eds_store.h"
#include "eventstore/eds/testing/another_task_client.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "eventstore/eds/testing/session_suite.h"
#endif

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Makes lists comparable whatever order a backend gives them in. The argument is a copy, so the
// caller's vector keeps its order.
std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The in-memory store behind the set of methods the tests call on a backend. There is no common
// base class: the tests are templates, so another backend has to offer the same names and
// signatures. The methods ending in "Elsewhere" bypass the staged changes and work on what is
// committed.
class MemoryBackend {
 public:
  // Nothing to prepare, but the fixture calls both suite functions on whichever backend it is
  // given.
  static void SetUpSuite() {}
  static void TearDownSuite() {}
  // newList() puts its lists in the account "local", so the account is added first.
  MemoryBackend() { memory_.addAccount(Account{"local", AccountType::Local}); }
  ReminderStore& store() { return memory_; }
  std::string newList(const std::string& title) { return memory_.addList(title, "local").identifier; }
  // The identifier is given by the test and not by the store, so later steps can find the reminder
  // by a known name.
  void addElsewhere(const std::string& list, const std::string& uid, const std::string& title, bool completed = false) {
    Reminder reminder;
    reminder.identifier = uid;
    reminder.listIdentifier = list;
    reminder.title = title;
    reminder.completed = completed;
    memory_.addReminder(std::move(reminder));
  }
  // The memory store keeps no components: a series is one reminder.
  void addSeriesElsewhere(const std::string& list, const std::string& uid, const std::string& title) {
    addElsewhere(list, uid, title);
  }
  // The identifier alone finds a reminder here; the list is in the signature for the other
  // backends.
  void changeTitleElsewhere(const std::string&, const std::string& uid, const std::string& title) {
    memory_.changeElsewhere(uid, [&](Reminder& reminder) { reminder.title = title; });
  }
  void removeElsewhere(const std::string&, const std::string& uid) { memory_.removeElsewhere(uid); }
  std::vector<std::string> titlesElsewhere(const std::string& list) {
    std::vector<std::string> titles;
    for (const Reminder& reminder : memory_.committedReminders(list)) titles.push_back(reminder.title.value_or(""));
    return sorted(titles);
  }
  // A series is kept as one reminder, so this gives 1 for it before a removal and 0 after.
  int componentsElsewhere(const std::string& list, const std::string& uid) {
    std::vector<Reminder> committed = memory_.committedReminders(list);
    return static_cast<int>(std::count_if(committed.begin(), committed.end(),
                                          [&](const Reminder& reminder) { return reminder.identifier == uid; }));
  }
  // What the store has written: the count of its writes.
  std::string writtenState() { return std::to_string(memory_.writtenReminders()) + " reminders written"; }

 private:
  MemoryStore memory_;
};

// A store over a temporary directory tree. Lists and reminders are put in place by writing files
// directly, while the store under test is opened once and kept, because its staged changes live in
// that object.
class VdirBackend {
 public:
  static void SetUpSuite() {}
  static void TearDownSuite() {}
  // Marks the directory "local" as an account before any store is opened on the tree.
  VdirBackend() { testing::writeFile(root() / "local/.kivo-account", "type=local\n"); }
  ReminderStore& store() {
    // Opened at first use, so the files a test writes beforehand are already there when the store
    // first looks.
    if (!store_) {
      store_ = open();
      EXPECT_TRUE(testing::requestAccessAndWait(*store_, EntityType::Reminder)->first);
    }
    return *store_;
  }
  std::string newList(const std::string& title) {
    std::string directory;
    // Letters and digits become lower case and everything else a dash: "Conflict the saved one
    // changed" gives "conflict-the-saved-one-changed". Titles that differ only in case or
    // punctuation would share a directory, so a test needs titles that differ in more.
    for (char c : title) directory += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '-';
    testing::writeFile(root() / "local" / directory / "displayname", title);
    // A list's identifier is its path below the root, which is why the other methods can append it
    // to root() as it is.
    return "local/" + directory;
  }
  void addElsewhere(const std::string& list, const std::string& uid, const std::string& title, bool completed = false) {
    std::vector<std::string> lines = {"UID:" + uid, "DTSTAMP:20240101T000000Z", "SUMMARY:" + title};
    if (completed) lines.push_back("STATUS:COMPLETED");
    // The file is named after the UID, so writing the same UID again replaces the reminder;
    // changeTitleElsewhere() depends on this.
    testing::writeFile(root() / list / (uid + ".ics"), testing::todoFile(lines));
  }
  // A series with one occurrence moved: the master and its override.
  void addSeriesElsewhere(const std::string& list, const std::string& uid, const std::string& title) {
    // The summary is left without its line end so that the override can add " (moved)" to it. Both
    // components carry the same UID, which ties them into one series.
    const std::string head = "BEGIN:VTODO\nUID:" + uid + "\nDTSTAMP:20240101T000000Z\nSUMMARY:" + title;
    const std::string master = head + "\nDTSTART:20240501T080000Z\nRRULE:FREQ=DAILY;COUNT=5\nEND:VTODO\n";
    // RECURRENCE-ID names the occurrence by its original start, 08:00 on 2 May, and DTSTART moves
    // it to 10:00.
    const std::string moved = head + " (moved)\nRECURRENCE-ID:20240502T080000Z\nDTSTART:20240502T100000Z\nEND:VTODO\n";
    testing::writeFile(root() / list / (uid + ".ics"), testing::calendarText(master + moved));
  }

  void changeTitleElsewhere(const std::string& list, const std::string& uid, const std::string& title) {
    // The whole file is written anew, not just its title, so a reminder that was completed would
    // come out as not completed.
    addElsewhere(list, uid, title);
  }
  // The file holds the master and its overrides, so they go together.
  void removeElsewhere(const std::string& list, const std::string& uid) { fs::remove(root() / list / (uid + ".ics")); }
  std::vector<std::string> titlesElsewhere(const std::string& list) {
    std::vector<std::string> titles;
    // A second store is opened for each call, so the titles come from the files and not from
    // anything the store under test has staged or remembered.
    for (const ReminderRef& reminder : testing::fetchList(*open(), list)) {
      titles.push_back(reminder->title.value_or(""));
    }
    return sorted(titles);
  }
  // Counts UID lines in the files themselves, so an override left without its master is found too.
  // A series as written above counts as 2.
  int componentsElsewhere(const std::string& list, const std::string& uid) {
    int found = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root() / list)) {
      std::string text = testing::readFile(entry.path());
      // With the line end included, "walk" does not match a longer UID such as "walking".
      const std::string line = "UID:" + uid + "\r\n";
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
    }
    return found;
  }
  // Every entry of the tree with its bytes, mode, inode and modification
  // time: a file rewritten with the same bytes counts as written.
  std::string writtenState() {
    std::string state;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root())) {
      // lstat() describes a symbolic link itself and not the file it points to.
      struct stat info;
      ::lstat(entry.path().c_str(), &info);
      // Directories are listed as well. Their modification time changes when an entry is added or
      // removed, so even a temporary file that is gone again leaves a trace.
      state += entry.path().string() + " " + std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " " +
               std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "\n";
      if (entry.is_regular_file()) state += testing::readFile(entry.path()) + "\n";
    }
    return state;
  }

 private:
  fs::path root() const { return dir_.path() / "store"; }
  // Each call gives a separate store over the same tree; store() keeps one, titlesElsewhere()
  // drops its own after reading.
  std::unique_ptr<EventStore> open() {
    Settings settings;
    settings.storeRoot = root();
    return openVdirStore(settings, VdirStoreOptions{});
  }

  // Declared before the store, so it is destroyed after it and the directory still exists while
  // the store closes.
  testing::TempDir dir_;
  std::unique_ptr<EventStore> store_;
};


#ifdef KIVO_WITH_EDS
// Task lists on a private session bus, changed elsewhere through a client
// of the service of the test's own (another application). One session per
// test process: ctest runs each test in a process of its own.
class EdsBackend {
 public:
  // The session is shared by all tests of the suite in this process, while each backend object
  // brings its own store and client.
  static void SetUpSuite() { edstest::SessionSuite::startSession(); }
  static void TearDownSuite() { edstest::SessionSuite::TearDownTestSuite(); }
  EdsBackend() {
    // A constructor cannot use the ASSERT macros, which return from the function, so the failure
    // is recorded and the test goes on to fail with this reason in its output.
    if (std::string why = edstest::SessionSuite::setUpError(); !why.empty()) {
      ADD_FAILURE() << "the private EDS session did not start: " << why;
    }
  }
  // Members are destroyed in reverse order, which would end the other client before the store.
  // Resetting the store here closes it first.
  ~EdsBackend() { store_.reset(); }
  EdsBackend(const EdsBackend&) = delete;
  EdsBackend& operator=(const EdsBackend&) = delete;

  ReminderStore& store() {
    if (!store_) {
      EdsStoreOptions options;
      options.localZoneName = "Europe/Berlin";
      options.localTime = systemLocalTime();
      options.report = [](const std::string&) {};
      // The state directory sits next to the session's data directory, so it belongs to the
      // private session and not to the user.
      options.stateDirectory = edstest::SessionSuite::session()->dataHome().parent_path() / "state" / "kivo";
      store_ = openEdsStore(Settings{}, options);
      // The answer comes from a service that may still be starting, hence the generous limit of 30
      // seconds.
      EXPECT_EQ(awaitAccess(*store_, EntityType::Reminder, std::chrono::seconds(30)), AccessOutcome::Granted);
    }
    return *store_;
  }
  std::string newList(const std::string& title) {
    std::string error;
    // The source's UID serves as the list's identifier. An empty one means failure, with the
    // reason in the last argument.
    std::string uid = edstest::createLocalSource(registry(), E_SOURCE_EXTENSION_TASK_LIST, title, "", error);
    EXPECT_FALSE(uid.empty()) << error;
    return uid;
  }
  void addElsewhere(const std::string& list, const std::string& uid, const std::string& title, bool completed = false) {
    importText(list, todo(uid, "SUMMARY:" + title + "\n" + (completed ? "STATUS:COMPLETED\n" : "")));
  }
  void addSeriesElsewhere(const std::string& list, const std::string& uid, const std::string& title) {
    // Master and override are imported as one text with the same UID, the same series that the
    // vdir backend writes.
    importText(list, todo(uid, "SUMMARY:" + title + "\nDTSTART:20240501T080000Z\nRRULE:FREQ=DAILY;COUNT=5\n") +
                         todo(uid, "SUMMARY:" + title + " (moved)\nRECURRENCE-ID:20240502T080000Z\n"
                                   "DTSTART:20240502T100000Z\n"));
  }
  void changeTitleElsewhere(const std::string& list, const std::string& uid, const std::string& title) {
    another_.changeTitle(list, uid, title);
  }
  void removeElsewhere(const std::string& list, const std::string& uid) { another_.remove(list, uid); }
  // The titles of the list's tasks, overrides left out.
  std::vector<std::string> titlesElsewhere(const std::string& list) {
    std::vector<std::string> titles;
    another_.forEachComponent(list, [&](ICalComponent* component) {
      // The property is handed over with a reference of its own, so it has to be released before
      // leaving. An override is skipped because its " (moved)" title would otherwise stand beside
      // the master's.
      ICalProperty* recurrenceId = i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY);
      if (recurrenceId) {
        g_object_unref(recurrenceId);
        return;
      }
      const char* summary = i_cal_component_get_summary(component);
      // A task without a summary gives null, from which no string may be built; it is listed with
      // an empty title.
      titles.push_back(summary ? summary : "");
    });
    return sorted(titles);
  }
  int componentsElsewhere(const std::string& list, const std::string& uid) {
    int found = 0;
    another_.forEachComponent(list, [&](ICalComponent* component) {
      const char* componentUid = i_cal_component_get_uid(component);
      // Overrides are counted here, unlike in titlesElsewhere(). The null check comes first
      // because comparing a null pointer with a string is undefined.
      if (componentUid && componentUid == uid) ++found;
    });
    return found;
  }
  // Every component of every list the test made, as the service holds it:
  // a rewrite stamps DTSTAMP, LAST-MODIFIED and SEQUENCE anew.
  std::string writtenState() {
    std::vector<std::string> texts;
    for (const std::string& list : another_.lists()) {
      another_.forEachComponent(list, [&](ICalComponent* component) {
        // The text is allocated for the caller, so it is copied into the list and then freed.
        gchar* text = i_cal_component_as_ical_string(component);
        texts.push_back(list + ": " + text);
        g_free(text);
      });
    }
    std::string state;
    // Sorting makes two states equal when the components are, whatever order the service lists
    // them in.
    for (const std::string& text : sorted(texts)) state += text;
    return state;
  }

 private:
  static ESourceRegistry* registry() { return edstest::SessionSuite::registry(); }
  // The extra lines must be empty or end in a line break, because END:VTODO follows them directly.
  static std::string todo(const std::string& uid, const std::string& lines) {
    return "BEGIN:VTODO\nUID:" + uid + "\nDTSTAMP:20240101T000000Z\n" + lines + "END:VTODO\n";
  }

  void importText(const std::string& list, const std::string& components) {
    another_.importText(list, testing::calendarText(components));
  }

  std::unique_ptr<EventStore> store_;
  // Built from the session's registry, so SetUpSuite() has to run before a backend is created.
  edstest::AnotherTaskClient another_{registry()};
};
#endif  // KIVO_WITH_EDS

// Runs each test below once per backend. googletest builds a new fixture for every test, so each
// starts with its own backend and an "Errands" list of two open reminders and one completed. The
// tests write this-> because members of a base that depends on a template parameter are not found
// by their bare names.
template <typename Backend>
class ReminderStoreContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Backend::SetUpSuite(); }
  static void TearDownTestSuite() { Backend::TearDownSuite(); }

  // The reminders are added as another program would add them, without calling store(), so a
  // backend that opens its store late finds them already there.
  void SetUp() override {
    list_ = backend_.newList("Errands");
    backend_.addElsewhere(list_, "milk", "Milk");
    backend_.addElsewhere(list_, "bread", "Bread");
    backend_.addElsewhere(list_, "stamps", "Stamps", true);
  }

  ReminderStore& store() { return backend_.store(); }
  std::vector<ReminderRef> fetch() { return testing::fetchList(store(), list_); }
  ReminderRef byId(const std::vector<ReminderRef>& reminders, const std::string& uid) {
    for (const ReminderRef& reminder : reminders) {
      if (reminder->identifier == uid) return reminder;
    }
    // A missing reminder fails the test without stopping it. An empty reminder is returned in
    // place of null, so callers can use the result without a check.
    ADD_FAILURE() << "no reminder " << uid;
    return std::make_shared<Reminder>();
  }
  // Saves but does not commit. The list is set before saving because a reminder whose list does
  // not exist is refused. The shared object is returned so that a test can change it after the
  // save.
  ReminderRef stageNew(const std::string& title) {
    ReminderRef created = store().newReminder();
    created->listIdentifier = list_;
    created->title = title;
    EXPECT_TRUE(store().saveReminder(created).isOk());
    return created;
  }

  Backend backend_;
  std::string list_;
};

// Without the EDS backend in the build, the other two.
#ifdef KIVO_WITH_EDS
using Backends = ::testing::Types<MemoryBackend, VdirBackend, EdsBackend>;
#else
using Backends = ::testing::Types<MemoryBackend, VdirBackend>;
#endif
// Gives the suites readable names in place of numbers. The last name is the fallback, because
// EdsBackend is not declared in every build; a further backend needs its own line before it.
class BackendNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, MemoryBackend>) return "Memory";
    if (std::is_same_v<T, VdirBackend>) return "Vdir";
    return "Eds";
  }
};
TYPED_TEST_SUITE(ReminderStoreContract, Backends, BackendNames);

TYPED_TEST(ReminderStoreContract, FetchGivesEveryReminderOfTheListCompletedOrNot) {
  // The first fetch is also what opens a store that its backend opens late.
  std::vector<ReminderRef> reminders = this->fetch();
  std::vector<std::string> identifiers;
  for (const ReminderRef& reminder : reminders) identifiers.push_back(reminder->identifier);
  EXPECT_EQ(sorted(identifiers), (std::vector<std::string>{"bread", "milk", "stamps"}));
  EXPECT_EQ(this->byId(reminders, "milk")->title, "Milk");
  EXPECT_EQ(this->byId(reminders, "milk")->listIdentifier, this->list_);
  EXPECT_FALSE(this->byId(reminders, "milk")->completed);
  EXPECT_TRUE(this->byId(reminders, "stamps")->completed);
  EXPECT_TRUE(this->fetch().size() == 3u) << "a second fetch reads the same list";
}

TYPED_TEST(ReminderStoreContract, StagedChangesReachTheStoreOnlyAtCommitAndAllTogether) {
  std::vector<ReminderRef> reminders = this->fetch();
  ReminderRef milk = this->byId(reminders, "milk");
  milk->title = "Oat milk";
  ASSERT_TRUE(this->store().saveReminder(milk).isOk());
  ASSERT_TRUE(this->store().removeReminder(this->byId(reminders, "bread")).isOk());
  // The commit below thus carries one change, one removal and one addition.
  ReminderRef eggs = this->stageNew("Eggs");
  EXPECT_FALSE(eggs->identifier.empty());
  eggs->title = "Changed after the save";  // a save stages the fields as they are at the call
  const std::vector<std::string> before = {"Bread", "Milk", "Stamps"};
  // The backend is asked and not the store, since the question is what another program would see
  // at this point.
  EXPECT_EQ(this->backend_.titlesElsewhere(this->list_), before) << "nothing is written before the commit";

  ASSERT_TRUE(this->store().commit().isOk());
  const std::vector<std::string> after = {"Eggs", "Oat milk", "Stamps"};
  EXPECT_EQ(this->backend_.titlesElsewhere(this->list_), after);
  std::vector<std::string> fetchedAgain;
  for (const ReminderRef& reminder : this->fetch()) fetchedAgain.push_back(*reminder->title);
  EXPECT_EQ(sorted(fetchedAgain), after) << "the store reads back what it committed";

  // A committed reminder saved again updates what the commit wrote.
  eggs->title = "Brown eggs";
  // The reminder was not fetched again after the commit. The store must have noted what it wrote,
  // or its own earlier write would look like another program's change and this commit would end in
  // a conflict.
  ASSERT_TRUE(this->store().saveReminder(eggs).isOk());
  ASSERT_TRUE(this->store().commit().isOk());
  EXPECT_EQ(this->backend_.titlesElsewhere(this->list_),
            (std::vector<std::string>{"Brown eggs", "Oat milk", "Stamps"}));
}

// Stages a change, a removal and an addition, then disturbs exactly one of them from outside. The
// other two have no conflict of their own, so finding them unwritten shows that the commit is all
// or nothing.
TYPED_TEST(ReminderStoreContract, ACommitAfterAnotherProgramChangedAnAffectedReminderWritesNothing) {
  enum class Meddle { ChangeSaved, RemoveSaved, ChangeRemoved, TakeTheNewIdentifier };
  const struct {
    const char* name;
    Meddle meddle;
  } cases[] = {
      {"the saved one changed", Meddle::ChangeSaved},
      {"the saved one removed", Meddle::RemoveSaved},
      {"the removed one changed", Meddle::ChangeRemoved},
      {"the new one's identifier taken", Meddle::TakeTheNewIdentifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own backend, so nothing staged or changed in one reaches the next. The
    // list's title includes the case's name because an EDS session outlasts a single backend.
    TypeParam backend;
    std::string list = backend.newList(std::string("Conflict ") + c.name);
    backend.addElsewhere(list, "milk", "Milk");
    backend.addElsewhere(list, "bread", "Bread");
    // No change is staged for this one; it should be listed in every outcome.
    backend.addElsewhere(list, "stamps", "Stamps");
    ReminderStore& store = backend.store();
    // The fetch has to come before the outside change, as it fixes the state the commit compares
    // against.
    std::vector<ReminderRef> reminders = testing::fetchList(store, list);
    ReminderRef milk = this->byId(reminders, "milk");
    milk->title = "Oat milk";
    ASSERT_TRUE(store.saveReminder(milk).isOk());
    ASSERT_TRUE(store.removeReminder(this->byId(reminders, "bread")).isOk());
    ReminderRef eggs = store.newReminder();
    eggs->listIdentifier = list;
    eggs->title = "Eggs";
    ASSERT_TRUE(store.saveReminder(eggs).isOk());

    switch (c.meddle) {
      case Meddle::ChangeSaved: backend.changeTitleElsewhere(list, "milk", "Milk elsewhere"); break;
      case Meddle::RemoveSaved: backend.removeElsewhere(list, "milk"); break;
      case Meddle::ChangeRemoved: backend.changeTitleElsewhere(list, "bread", "Bread elsewhere"); break;
      // A new reminder has its identifier before it is saved, so another program can create one
      // under the same identifier first. The commit must not overwrite it.
      case Meddle::TakeTheNewIdentifier: backend.addElsewhere(list, eggs->identifier, "Eggs elsewhere"); break;
    }
    // Taken after the outside change and before the commit, so a later difference can only come
    // from the commit.
    const std::vector<std::string> meddled = backend.titlesElsewhere(list);
    const std::string written = backend.writtenState();

    EXPECT_EQ(store.commit().code(), StatusCode::Conflict);
    // In the first case this is "Bread", "Milk elsewhere" and "Stamps": the removal did not happen
    // and "Eggs" was not added.
    EXPECT_EQ(backend.titlesElsewhere(list), meddled);
    EXPECT_EQ(backend.writtenState(), written) << "a refused commit writes nothing";
    // The refused commit dropped all three changes, so this one has nothing to do and succeeds
    // without writing.
    EXPECT_TRUE(store.commit().isOk()) << "the refused changes are no longer staged";
    EXPECT_EQ(backend.writtenState(), written);
  }
}

TYPED_TEST(ReminderStoreContract, RemindersTheStoreDidNotHandOutAreRefused) {
  ReminderRef milk = this->byId(this->fetch(), "milk");
  // The copy keeps a real identifier and list, and only its store state is foreign. The state is a
  // void pointer that does not tell its type, so the store has to recognise its own before reading
  // it.
  auto madeUp = std::make_shared<Reminder>(*milk);
  madeUp->storeState = std::make_shared<int>(1);
  madeUp->title = "Made up";
  EXPECT_FALSE(this->store().saveReminder(madeUp).isOk());
  EXPECT_FALSE(this->store().removeReminder(madeUp).isOk());
  // The commit succeeds because the refused calls staged nothing, and the titles below show that
  // the real "Milk" was left alone.
  ASSERT_TRUE(this->store().commit().isOk());
  EXPECT_EQ(this->backend_.titlesElsewhere(this->list_), (std::vector<std::string>{"Bread", "Milk", "Stamps"}));

  // This one does come from the store, so the unknown list is the only reason to refuse it.
  ReminderRef orphan = this->store().newReminder();
  orphan->listIdentifier = "no such list";
  orphan->title = "Orphan";
  EXPECT_FALSE(this->store().saveReminder(orphan).isOk()) << "a reminder whose list does not exist";
}

TYPED_TEST(ReminderStoreContract, RemovingAReminderRemovesItsOverridesToo) {
  // Added before the first call to store(), like the reminders from SetUp().
  this->backend_.addSeriesElsewhere(this->list_, "walk", "Walk");
  std::vector<ReminderRef> reminders = this->fetch();
  auto isWalk = [](const ReminderRef& reminder) { return reminder->identifier == "walk"; };
  EXPECT_EQ(std::count_if(reminders.begin(), reminders.end(), isWalk), 1) << "a series is one reminder";
  ASSERT_TRUE(this->store().removeReminder(this->byId(reminders, "walk")).isOk());
  ASSERT_TRUE(this->store().commit().isOk());
  // Components are counted because titles would not reveal an override left behind: the EDS
  // backend leaves overrides out of its titles.
  EXPECT_EQ(this->backend_.componentsElsewhere(this->list_, "walk"), 0);
  EXPECT_EQ(this->backend_.titlesElsewhere(this->list_), (std::vector<std::string>{"Bread", "Milk", "Stamps"}));
}

TYPED_TEST(ReminderStoreContract, ACommitOfNothingOrOfUnchangedRemindersWritesNothing) {
  // Taken before the first call to store(), so where the store is opened late, anything written by
  // opening it would count as a difference too.
  const std::string before = this->backend_.writtenState();
  ASSERT_TRUE(this->store().commit().isOk());
  std::vector<ReminderRef> reminders = this->fetch();
  // Saving a reminder just as it was fetched is accepted, but must not lead to a write at the
  // commit.
  for (const ReminderRef& reminder : reminders) ASSERT_TRUE(this->store().saveReminder(reminder).isOk());
  // Changed and changed back before the commit: nothing either.
  ReminderRef milk = this->byId(reminders, "milk");
  milk->title = "Changed";
  ASSERT_TRUE(this->store().saveReminder(milk).isOk());
  milk->title = "Milk";
  // The second save replaces the first, which leaves "Milk" as it was read. The commit has to
  // compare contents: a record that the reminder was once changed would cause a needless write.
  ASSERT_TRUE(this->store().saveReminder(milk).isOk());
  ASSERT_TRUE(this->store().commit().isOk());
  // A rewrite with equal contents would fail here as well, since the backends count writes or
  // compare file times and change stamps.
  EXPECT_EQ(this->backend_.writtenState(), before);
}

}  // namespace
}  // namespace kivo
