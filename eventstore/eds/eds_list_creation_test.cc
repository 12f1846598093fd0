#include "eventstore/eds/eds_list_creation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/testing/child_process.h"
#include "eventstore/access.h"
#include "eventstore/eds/eds_store.h"
#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/list_creation_lock.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "eventstore/eds/testing/private_session.h"
#include "eventstore/eds/testing/session_suite.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

// One private session per test process (ctest runs each test in its own).
class EdsListCreationTest : public edstest::SessionSuite {
 protected:
  static std::unique_ptr<EventStore> openStore() {
    EdsStoreOptions options;
    options.localZoneName = "UTC";
    options.report = [](const std::string&) {};
    std::unique_ptr<EventStore> store = openEdsStore(Settings{}, options);
    EXPECT_EQ(awaitAccess(*store, EntityType::Event, std::chrono::seconds(30)), AccessOutcome::Granted);
    return store;
  }

  static std::string errorsOf(const ChildProcess& child) {
    std::string text;
    for (const auto& line : child.errorLines()) text += line.text + "\n";
    return text;
  }

  static std::unique_ptr<ChildProcess> startTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {KIVO_EDS_LIST_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.environment = session_->environment();
    options.inheritEnvironment = true;
    auto child = ChildProcess::start(argv, options);
    EXPECT_TRUE(child) << "cannot start " << KIVO_EDS_LIST_TOOL;
    return child;
  }

  // The lists as a newly started process's store sees them: uid, title, account.
  static std::vector<std::vector<std::string>> listsSeenByAnotherProcess() {
    auto child = startTool({"lists"});
    std::vector<std::vector<std::string>> lists;
    if (!child) return lists;
    for (const auto& line : child->readRemainingLines(testing::Seconds(60))) {
      std::vector<std::string> fields;
      size_t start = 0;
      for (size_t tab; (tab = line.text.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.text.substr(start, tab - start));
      }
      fields.push_back(line.text.substr(start));
      lists.push_back(fields);
    }
    EXPECT_EQ(child->wait(testing::Seconds(30)).code(), 0) << errorsOf(*child);
    return lists;
  }

  static std::vector<std::string> uidsTitled(const std::string& title) {
    std::vector<std::string> uids;
    for (const auto& list : listsSeenByAnotherProcess()) {
      if (list.size() >= 2 && list[1] == title) uids.push_back(list[0]);
    }
    return uids;
  }

};

mode_t permissionsOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(EdsListCreationTest, CreatesADurableListThatAnotherProcessSeesAndALockOnlyTheUserCanOpen) {
  std::unique_ptr<EventStore> store = openStore();
  store->reminderLists();
  Result<ReminderList> made = store->saveNewReminderList("KivoDek", "local-stub");
  ASSERT_TRUE(made.isOk()) << made.status().message();
  EXPECT_EQ(made.value().title, "KivoDek");
  EXPECT_EQ(made.value().accountIdentifier, std::optional<std::string>("local-stub"));

  // Stored by the registry service before the call returned.
  EXPECT_TRUE(fs::exists(session_->configHome() / "evolution" / "sources" / (made.value().identifier + ".source")));
  EXPECT_EQ(uidsTitled("KivoDek"), std::vector<std::string>{made.value().identifier});
  std::vector<ReminderList> lists = store->reminderLists();
  EXPECT_TRUE(std::any_of(lists.begin(), lists.end(), [&](const ReminderList& l) {
    return l.identifier == made.value().identifier && l.accountIdentifier == std::optional<std::string>("local-stub");
  }));

  const fs::path lockDirectory = session_->runtimeDir() / "kivo";
  EXPECT_EQ(permissionsOf(lockDirectory), 0700u);
  EXPECT_EQ(permissionsOf(lockDirectory / ListCreationLock::kFileName), 0600u);
}

TEST_F(EdsListCreationTest, ANewListTakesTasksAtOnce) {
  std::unique_ptr<EventStore> store = openStore();
  store->reminderLists();
  Result<ReminderList> made = store->saveNewReminderList("Fresh", "local-stub");
  ASSERT_TRUE(made.isOk()) << made.status().message();

  GObjectPtr<ESource> source(e_source_registry_ref_source(registry_, made.value().identifier.c_str()));
  ASSERT_TRUE(source);
  GError* error = nullptr;
  GObjectPtr<EClient> client(e_cal_client_connect_sync(source.get(), E_CAL_CLIENT_SOURCE_TYPE_TASKS,
                                                       static_cast<guint32>(-1), nullptr, &error));
  ASSERT_TRUE(client) << takeErrorMessage(error);
  ICalComponent* task = i_cal_component_new_from_string(
      "BEGIN:VTODO\nUID:fresh-task\nDTSTAMP:20261201T090000Z\nSUMMARY:First task\nEND:VTODO\n");
  ASSERT_TRUE(task);
  gchar* uid = nullptr;
  const gboolean created = e_cal_client_create_object_sync(E_CAL_CLIENT(client.get()), task, E_CAL_OPERATION_FLAG_NONE,
                                                           &uid, nullptr, &error);
  g_object_unref(task);
  ASSERT_TRUE(created) << takeErrorMessage(error);
  g_free(uid);
  ICalComponent* read = nullptr;
  ASSERT_TRUE(e_cal_client_get_object_sync(E_CAL_CLIENT(client.get()), "fresh-task", nullptr, &read, nullptr, &error))
      << takeErrorMessage(error);
  EXPECT_STREQ(i_cal_component_get_summary(read), "First task");
  g_object_unref(read);
}

// The service's file backend, opened by two clients at once, takes the
// list for read-only for all of them, and every commit to it fails: runs
// that meet a list the service has not opened yet open it one at a time.
TEST_F(EdsListCreationTest, RunsOpeningANewListTogetherCanAllWriteToIt) {
  constexpr int kRuns = 3;
  // The race is lost only now and then.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Made without opening it: the service opens it for the runs.
    Result<ReminderList> made = createTaskListOnce(registry_, "Opened together " + std::to_string(round), "local-stub", {});
    ASSERT_TRUE(made.isOk()) << made.status().message();
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(startTool({"commit", made.value().identifier}));
    for (auto& run : runs) {
      ASSERT_TRUE(run);
      ASSERT_EQ(run->readLine(testing::Seconds(60)), "ready\n");
    }
    for (auto& run : runs) ASSERT_TRUE(run->write("go\n"));
    for (auto& run : runs) {
      EXPECT_EQ(run->readLine(testing::Seconds(60)), "committed\n") << errorsOf(*run);
      EXPECT_EQ(run->wait(testing::Seconds(30)).code(), 0) << errorsOf(*run);
    }
  }
}

// Whether a list of the title already there is returned or a new one made
// depends on whether reminderLists() showed it to the caller: a list it did
// not show was made by another run meanwhile.
TEST_F(EdsListCreationTest, ReturnsAListAnotherProcessMadeSinceTheListsWereRead) {
  std::unique_ptr<EventStore> store = openStore();
  store->reminderLists();  // before the other run creates it

  auto other = startTool({"create", "Shared", "local-stub"});
  ASSERT_TRUE(other);
  ASSERT_EQ(other->readLine(testing::Seconds(60)), "ready\n");
  ASSERT_TRUE(other->write("go\n"));
  std::string theirs = other->readLine(testing::Seconds(60));
  ASSERT_EQ(other->wait(testing::Seconds(30)).code(), 0) << theirs << errorsOf(*other);
  ASSERT_FALSE(theirs.empty());
  theirs.pop_back();

  Result<ReminderList> ours = store->saveNewReminderList("Shared", "local-stub");
  ASSERT_TRUE(ours.isOk()) << ours.status().message();
  EXPECT_EQ(ours.value().identifier, theirs);
  EXPECT_EQ(ours.value().title, "Shared");
  EXPECT_EQ(ours.value().accountIdentifier, std::optional<std::string>("local-stub"));
  EXPECT_EQ(uidsTitled("Shared"), std::vector<std::string>{theirs});
  // Known to this process's registry too: it can be used at once.
  GObjectPtr<ESource> source(e_source_registry_ref_source(registry_, theirs.c_str()));
  EXPECT_TRUE(source);

  // Once reminderLists() has shown it, asking for the title again means a
  // second list.
  store->reminderLists();
  Result<ReminderList> second = store->saveNewReminderList("Shared", "local-stub");
  ASSERT_TRUE(second.isOk()) << second.status().message();
  EXPECT_NE(second.value().identifier, theirs);
  EXPECT_EQ(uidsTitled("Shared").size(), 2u);

  // A disabled list of the title, or one in a disabled account, is hidden
  // from reminderLists() by the user, and never returned.
  GError* failure = nullptr;
  GObjectPtr<ESource> account(e_source_new(nullptr, nullptr, &failure));
  ASSERT_TRUE(account) << takeErrorMessage(failure);
  e_source_set_display_name(account.get(), "Switched off");
  e_source_set_enabled(account.get(), FALSE);
  ASSERT_TRUE(e_source_registry_commit_source_sync(registry_, account.get(), nullptr, &failure)) << takeErrorMessage(failure);
  struct Hidden {
    const char* title;
    bool listEnabled;
    std::string parent;
  } hiddenLists[] = {{"Disabled", false, "local-stub"},
                     {"In a disabled account", true, e_source_get_uid(account.get())}};
  for (const Hidden& h : hiddenLists) {
    GObjectPtr<ESource> list(e_source_new(nullptr, nullptr, &failure));
    ASSERT_TRUE(list) << takeErrorMessage(failure);
    e_source_set_parent(list.get(), h.parent.c_str());
    e_source_set_display_name(list.get(), h.title);
    e_source_set_enabled(list.get(), h.listEnabled);
    e_source_backend_set_backend_name(
        E_SOURCE_BACKEND(e_source_get_extension(list.get(), E_SOURCE_EXTENSION_TASK_LIST)), "local");
    ASSERT_TRUE(e_source_registry_commit_source_sync(registry_, list.get(), nullptr, &failure)) << takeErrorMessage(failure);
    store->reminderLists();
    Result<ReminderList> made = store->saveNewReminderList(h.title, "local-stub");
    ASSERT_TRUE(made.isOk()) << made.status().message();
    EXPECT_NE(made.value().identifier, e_source_get_uid(list.get())) << h.title;
    EXPECT_EQ(uidsTitled(h.title), std::vector<std::string>{made.value().identifier}) << h.title;
  }
}

// Several rounds: the second run must see the first one's list although
// its own registry may not have heard of it yet, which happens in some
// rounds only.
TEST_F(EdsListCreationTest, TwoProcessesStartedTogetherEndWithOneList) {
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const std::string title = "KivoDek " + std::to_string(round);
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int i = 0; i < 2; ++i) runs.push_back(startTool({"create", title, "local-stub"}));
    for (auto& run : runs) {
      ASSERT_TRUE(run);
      ASSERT_EQ(run->readLine(testing::Seconds(60)), "ready\n");
    }
    for (auto& run : runs) ASSERT_TRUE(run->write("go\n"));
    std::vector<std::string> uids;
    for (auto& run : runs) {
      std::string line = run->readLine(testing::Seconds(60));
      EXPECT_EQ(run->wait(testing::Seconds(30)).code(), 0) << line << errorsOf(*run);
      uids.push_back(line);
    }
    EXPECT_EQ(uids[0], uids[1]) << title;
    ASSERT_FALSE(uids[0].empty());
    uids[0].pop_back();
    EXPECT_EQ(uidsTitled(title), std::vector<std::string>{uids[0]}) << title;
  }
}

// A source with this display name and parent, carrying no data of its
// own (an account's top), or a task list when `backend` is given; its UID.
std::string commitSource(ESourceRegistry* registry, const std::string& title, const std::string& parent,
                         const char* backend) {
  GError* failure = nullptr;
  GObjectPtr<ESource> source(e_source_new(nullptr, nullptr, &failure));
  EXPECT_TRUE(source) << takeErrorMessage(failure);
  if (!source) return {};
  if (!parent.empty()) e_source_set_parent(source.get(), parent.c_str());
  e_source_set_display_name(source.get(), title.c_str());
  if (backend) {
    e_source_backend_set_backend_name(
        E_SOURCE_BACKEND(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_TASK_LIST)), backend);
  }
  EXPECT_TRUE(e_source_registry_commit_source_sync(registry, source.get(), nullptr, &failure)) << takeErrorMessage(failure);
  return e_source_get_uid(source.get());
}

TEST_F(EdsListCreationTest, RefusesAnAccountItCannotCreateInCreatingNothing) {
  std::string error;
  const std::string calendar = edstest::createLocalSource(registry_, E_SOURCE_EXTENSION_CALENDAR, "Work", "", error);
  ASSERT_FALSE(calendar.empty()) << error;
  // An account that is neither this computer nor a collection: its lists
  // live on a server that only the account's own set-up names.
  const std::string standalone = commitSource(registry_, "Standalone", "", nullptr);
  commitSource(registry_, "Its list", standalone, "caldav");

  std::unique_ptr<EventStore> store = openStore();
  store->reminderLists();
  struct Case {
    std::string account;
    StatusCode code;
  } cases[] = {{"no-such-account", StatusCode::NotFound},
               {calendar, StatusCode::NotFound},
               {"", StatusCode::NotFound},
               {standalone, StatusCode::Invalid}};
  for (const Case& c : cases) {
    Result<ReminderList> made = store->saveNewReminderList("Nowhere", c.account);
    ASSERT_FALSE(made.isOk()) << c.account;
    EXPECT_EQ(made.status().code(), c.code) << c.account << ": " << made.status().message();
  }
  EXPECT_TRUE(uidsTitled("Nowhere").empty());
}

// A CalDAV account (a WebDAV collection) whose server cannot be reached:
// the list is made on the server, not by the registry on its own, so the
// creation fails with the server's address and nothing is created.
TEST_F(EdsListCreationTest, ACalDavAccountWhoseServerCannotBeReachedCreatesNothing) {
  GError* failure = nullptr;
  GObjectPtr<ESource> account(e_source_new(nullptr, nullptr, &failure));
  ASSERT_TRUE(account) << takeErrorMessage(failure);
  e_source_set_display_name(account.get(), "Online account");
  auto* collection = E_SOURCE_COLLECTION(e_source_get_extension(account.get(), E_SOURCE_EXTENSION_COLLECTION));
  e_source_backend_set_backend_name(E_SOURCE_BACKEND(collection), "webdav");
  e_source_collection_set_calendar_url(collection, "http://127.0.0.1:9/dav/");
  e_source_collection_set_identity(collection, "someone");
  auto* authentication =
      E_SOURCE_AUTHENTICATION(e_source_get_extension(account.get(), E_SOURCE_EXTENSION_AUTHENTICATION));
  e_source_authentication_set_host(authentication, "127.0.0.1");
  e_source_authentication_set_port(authentication, 9);
  e_source_authentication_set_user(authentication, "someone");
  ASSERT_TRUE(e_source_registry_commit_source_sync(registry_, account.get(), nullptr, &failure)) << takeErrorMessage(failure);
  const std::string uid = e_source_get_uid(account.get());

  std::unique_ptr<EventStore> store = openStore();
  store->reminderLists();
  Result<ReminderList> made = store->saveNewReminderList("Remote", uid);
  ASSERT_FALSE(made.isOk());
  EXPECT_EQ(made.status().code(), StatusCode::IO);
  EXPECT_NE(made.status().message().find("\"Remote\": "), std::string::npos) << made.status().message();
  EXPECT_NE(made.status().message().find("http://127.0.0.1:9/dav/"), std::string::npos) << made.status().message();
  EXPECT_TRUE(uidsTitled("Remote").empty());
}

// How long the lock and the reading of the service's sources take, for a
// call that finds the list already made (no creation).
TEST_F(EdsListCreationTest, FindingAListMadeMeanwhileCostsLittle) {
  std::string error;
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(edstest::createLocalSource(registry_, E_SOURCE_EXTENSION_TASK_LIST, "List " + std::to_string(i), "",
                                            error)
                     .empty())
        << error;
  }
  Result<ReminderList> made = createTaskListOnce(registry_, "Timed", "local-stub", {});
  ASSERT_TRUE(made.isOk()) << made.status().message();
  constexpr int kCalls = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    Result<ReminderList> found = createTaskListOnce(registry_, "Timed", "local-stub", {});
    ASSERT_TRUE(found.isOk()) << found.status().message();
    ASSERT_EQ(found.value().identifier, made.value().identifier);
  }
  const double each =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kCalls;
  RecordProperty("milliseconds_per_call", std::to_string(each));
  std::printf("lock and the service's current sources: %.2f ms per call\n", each);
  EXPECT_LT(each, 1000.0);
}

}  // namespace
}  // namespace kivo
