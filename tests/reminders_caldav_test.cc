// kivo-reminders on the desktop's Evolution Data Server with a CalDAV
// account, served by Radicale on a loopback port: the list made on the
// server through the account, reminders written to it, a reminder
// completed by another CalDAV client, and a conflict with one.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/testing/private_session.h"
#include "tests/eds_tasks.h"
#include "tests/radicale_server.h"
#include "tests/reminders_eds_fixture.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;
using edstest::PrivateSession;

// The login the test types when the account asks for it; Radicale here
// takes any password, so this one is a test's own and opens nothing else.
constexpr const char* kLogin = "kivo";
constexpr const char* kTestOnlyPassword = "kivo-test-only";

const Json kRefused = {{"ok", false}, {"error", "Reminders would not save the changes"}};

std::string mkcalendarBody(const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><C:mkcalendar xmlns:D=\"DAV:\" "
         "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop><D:displayname>" +
         title +
         "</D:displayname><C:supported-calendar-component-set><C:comp name=\"VTODO\"/>"
         "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>";
}

// A session whose default task list lives in a CalDAV account on a Radicale
// server: the user's principal /kivo/ holds the list "Tasks".
class RemindersCalDavTest : public RemindersOnEdsTest {
 protected:
  void SetUp() override {
    RemindersOnEdsTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;

    server_ = RadicaleServer::start(sandbox.dir() / "radicale", error);
    ASSERT_TRUE(server_) << error;
    ASSERT_EQ(httpRequest("MKCOL", server_->url("/kivo/")).status, 201);
    ASSERT_EQ(httpRequest("MKCALENDAR", server_->url("/kivo/tasks/"), mkcalendarBody("Tasks")).status, 201);

    GError* failure = nullptr;
    registry_.reset(e_source_registry_new_sync(nullptr, &failure));
    ASSERT_TRUE(registry_) << takeErrorMessage(failure);
    ASSERT_NO_FATAL_FAILURE(addAccount());
  }

  void TearDown() override {
    registry_.reset();
    server_.reset();
    RemindersOnEdsTest::TearDown();
  }

  // The account as the desktop's settings make it (a WebDAV collection with
  // the server's calendar address), the user's login typed when it asks,
  // and its list "Tasks" made the default for new reminders.
  void addAccount() {
    GError* failure = nullptr;
    GObjectPtr<ESource> account(e_source_new(nullptr, nullptr, &failure));
    ASSERT_TRUE(account) << takeErrorMessage(failure);
    e_source_set_display_name(account.get(), "Radicale");
    auto* collection = E_SOURCE_COLLECTION(e_source_get_extension(account.get(), E_SOURCE_EXTENSION_COLLECTION));
    e_source_backend_set_backend_name(E_SOURCE_BACKEND(collection), "webdav");
    e_source_collection_set_calendar_url(collection, server_->url("/kivo/").c_str());
    e_source_collection_set_contacts_enabled(collection, FALSE);
    e_source_collection_set_mail_enabled(collection, FALSE);
    auto* login = E_SOURCE_AUTHENTICATION(e_source_get_extension(account.get(), E_SOURCE_EXTENSION_AUTHENTICATION));
    e_source_authentication_set_host(login, "127.0.0.1");
    e_source_authentication_set_port(login, static_cast<guint16>(server_->port()));
    e_source_authentication_set_user(login, kLogin);
    ASSERT_TRUE(e_source_registry_commit_source_sync(registry_.get(), account.get(), nullptr, &failure))
        << takeErrorMessage(failure);
    account_ = e_source_get_uid(account.get());

    GObjectPtr<ESource> stored(e_source_registry_ref_source(registry_.get(), account_.c_str()));
    ASSERT_TRUE(stored);
    ENamedParameters* credentials = e_named_parameters_new();
    e_named_parameters_set(credentials, E_SOURCE_CREDENTIAL_USERNAME, kLogin);
    e_named_parameters_set(credentials, E_SOURCE_CREDENTIAL_PASSWORD, kTestOnlyPassword);
    const gboolean authenticated = e_source_invoke_authenticate_sync(stored.get(), credentials, nullptr, &failure);
    e_named_parameters_free(credentials);
    ASSERT_TRUE(authenticated) << takeErrorMessage(failure);

    // The account finds its list on the server.
    GObjectPtr<ESource> tasks;
    for (int i = 0; i < 200 && !tasks; ++i) {
      GList* lists = e_source_registry_list_sources(registry_.get(), E_SOURCE_EXTENSION_TASK_LIST);
      for (GList* item = lists; item; item = item->next) {
        ESource* list = E_SOURCE(item->data);
        if (account_ == (e_source_get_parent(list) ? e_source_get_parent(list) : "")) {
          tasks.reset(E_SOURCE(g_object_ref(list)));
        }
      }
      g_list_free_full(lists, g_object_unref);
      if (!tasks) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(tasks) << "the account did not show its list \"Tasks\"";
    e_source_registry_set_default_task_list(registry_.get(), tasks.get());
    g_settings_sync();
  }

  // The collections on the server titled `title`.
  std::vector<fs::path> serverListsTitled(const std::string& title) const {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(server_->storageOf("/kivo/"))) {
      if (readFile(entry.path() / ".Radicale.props").find("\"D:displayname\": \"" + title + "\"") !=
          std::string::npos) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // The item texts of a collection on the server, by file name.
  static std::map<std::string, std::string> serverItems(const fs::path& list) {
    std::map<std::string, std::string> items;
    for (const fs::directory_entry& entry : fs::directory_iterator(list)) {
      if (entry.path().extension() == ".ics") items[entry.path().filename()] = readFile(entry.path());
    }
    return items;
  }

  // What another CalDAV client does: reads the item holding `uid` from the
  // server and writes it back changed, guarded by its ETag.
  void changeOnServer(const fs::path& list, const std::string& uid,
                      const std::function<std::string(std::string)>& edit) {
    std::string href;
    for (const auto& [name, text] : serverItems(list)) {
      if (text.find("UID:" + uid) != std::string::npos) href = "/kivo/" + list.filename().string() + "/" + name;
    }
    ASSERT_FALSE(href.empty()) << "no item " << uid << " on the server";
    HttpReply read = httpRequest("GET", server_->url(href));
    ASSERT_EQ(read.status, 200);
    HttpReply written = httpRequest("PUT", server_->url(href), edit(read.body),
                                    {"If-Match: " + read.headers["etag"], "Content-Type: text/calendar"});
    ASSERT_TRUE(written.status == 201 || written.status == 204) << written.status << " " << written.body;
  }

  static std::string completed(std::string text) {
    size_t end = text.find("END:VTODO");
    if (end != std::string::npos) text.insert(end, "STATUS:COMPLETED\r\n");
    return text;
  }

  std::unique_ptr<RadicaleServer> server_;
  GObjectPtr<ESourceRegistry> registry_;
  std::string account_;
  EdsTasks eds;
};

// All the server's items of a list, as one text.
std::string allText(const std::map<std::string, std::string>& items) {
  std::string all;
  for (const auto& [name, text] : items) all += text;
  return all;
}

TEST_F(RemindersCalDavTest, TheListIsMadeOnTheServerAndACompletionByAnotherClientIsReported) {
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  ASSERT_EQ(first["added"], 2) << first;

  // "KivoDek" is a calendar on the server, in the account, holding both.
  std::vector<fs::path> lists = serverListsTitled("KivoDek");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_NE(readFile(lists[0] / ".Radicale.props").find("\"C:supported-calendar-component-set\": \"VTODO\""),
            std::string::npos);
  std::vector<std::string> edsLists = eds.listsTitled("KivoDek");
  ASSERT_EQ(edsLists.size(), 1u);
  GObjectPtr<ESource> list(e_source_registry_ref_source(registry_.get(), edsLists[0].c_str()));
  ASSERT_TRUE(list);
  EXPECT_EQ(e_source_get_parent(list.get()), account_);
  std::map<std::string, std::string> items = serverItems(lists[0]);
  ASSERT_EQ(items.size(), 2u);
  for (const char* key : {"k1", "k2"}) {
    EXPECT_NE(allText(items).find("UID:" + first["map"][key].get<std::string>()), std::string::npos) << key;
  }
  EXPECT_NE(allText(items).find("SUMMARY:Call"), std::string::npos) << allText(items);
  EXPECT_NE(allText(items).find("SUMMARY:Write"), std::string::npos) << allText(items);

  // Another client ticks "Call" off on the server: the next run reports it,
  // in the same list.
  ASSERT_NO_FATAL_FAILURE(changeOnServer(lists[0], first["map"]["k1"], completed));
  Json second = syncCommitted({{"known", first["map"]},
                               {"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  EXPECT_EQ(second["done"], Json::array({{{"key", "k1"}, {"when", kMay1At0800Z}}})) << second;
  EXPECT_EQ(second["map"], first["map"]);
  EXPECT_EQ(serverListsTitled("KivoDek").size(), 1u) << "the run found the list it made";
  EXPECT_EQ(eds.listsTitled("KivoDek").size(), 1u);
}

// Another application changes a reminder of the CalDAV list between the
// map and "go": the commit is refused, and the server keeps its change.
TEST_F(RemindersCalDavTest, ACommitIsRefusedWhenAnotherApplicationChangedAReminder) {
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  ASSERT_EQ(first["added"], 2) << first;
  std::vector<fs::path> lists = serverListsTitled("KivoDek");
  ASSERT_EQ(lists.size(), 1u);
  const std::string list = eds.listsTitled("KivoDek").at(0);

  ToolSession run(sandbox, remindersBinary());
  ASSERT_NO_FATAL_FAILURE(sendUntilMap(
      run, {{"known", first["map"]},
            {"items", {item("k1", "Call back", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}}));
  ASSERT_TRUE(eds.changeTask(list, first["map"]["k1"], [](ICalComponent* task) {
    i_cal_component_set_summary(task, "Call changed elsewhere");
  }));
  run.send("go\n");
  ToolRun finished = run.finish();
  std::vector<Json> lines = replyLines(finished);
  ASSERT_EQ(lines.size(), 2u) << describe(finished);
  EXPECT_EQ(lines[1], kRefused) << describe(finished);
  EXPECT_NE(finished.errors.find("another program changed the reminders"), std::string::npos) << describe(finished);
  const std::string onServer = allText(serverItems(lists[0]));
  EXPECT_NE(onServer.find("SUMMARY:Call changed elsewhere"), std::string::npos) << onServer;
  EXPECT_EQ(onServer.find("SUMMARY:Call back"), std::string::npos) << onServer;
}

// The server refuses connections when the host says "go": the Evolution
// Data Server does not queue the changes, it fails the first call at once;
// the tool answers that the changes were not saved, with the reason, and
// nothing is written then or later. The next run makes the changes.
TEST_F(RemindersCalDavTest, AServerThatCannotBeReachedAtGoFailsTheCommitWritingNothing) {
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  ASSERT_EQ(first["added"], 2) << first;
  std::vector<fs::path> lists = serverListsTitled("KivoDek");
  ASSERT_EQ(lists.size(), 1u);
  const std::string list = eds.listsTitled("KivoDek").at(0);
  const std::map<std::string, std::string> before = serverItems(lists[0]);
  const Json request = {{"known", first["map"]},
                        {"items", {item("k1", "Call back", kMay1At0800Z), item("k2", "Write", kMay1At0800Z),
                                   item("k3", "New", kMay1At0800Z)}}};

  ToolSession run(sandbox, remindersBinary());
  ASSERT_NO_FATAL_FAILURE(sendUntilMap(run, request));
  server_->stop();
  run.send("go\n");
  ToolRun finished = run.finish();
  std::vector<Json> lines = replyLines(finished);
  ASSERT_EQ(lines.size(), 2u) << describe(finished);
  EXPECT_EQ(lines[1], kRefused) << describe(finished);
  EXPECT_NE(finished.errors.find("127.0.0.1"), std::string::npos) << describe(finished);
  std::set<std::string> titles;
  for (const EdsTask& task : eds.tasks(list)) titles.insert(task.summary.value_or(""));
  EXPECT_EQ(titles, (std::set<std::string>{"Call", "Write"})) << "nothing kept to be written later";

  std::string error;
  ASSERT_TRUE(server_->restart(error)) << error;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(serverItems(lists[0]), before);

  Json next = syncCommitted(request);
  EXPECT_EQ(next["added"], 1) << next;
  EXPECT_EQ(next["updated"], 1) << next;
  const std::map<std::string, std::string> after = serverItems(lists[0]);
  EXPECT_EQ(after.size(), 3u);
  EXPECT_NE(allText(after).find("SUMMARY:Call back"), std::string::npos) << allText(after);
  EXPECT_NE(allText(after).find("SUMMARY:New"), std::string::npos) << allText(after);
}

}  // namespace
}  // namespace kivo::hosttest
