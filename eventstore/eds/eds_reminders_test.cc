/*
 * Drives a reminder store against a task service in a private session, with a second client
 * standing for another application that seeds the lists, meddles and reads back the stored text.
 * Most tests follow one path: a new list is filled through that client, a store is opened and
 * fetched from, the returned reminders are altered and saved or removed, and one commit writes
 * what was staged. Results are judged on the raw text read through the second client, so what the
 * store believes it wrote proves nothing by itself. Reminders belong to the store that handed them
 * out and stay usable over several commits of it. The last two tests need no session and check
 * error mapping and zone name scanning directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "eventstore/access.h"
#include "eventstore/eds/client_connection.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/eds_store.h"
#include "eventstore/eds/eds_task_client.h"
#include "eventstore/eds/testing/another_task_client.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "eventstore/eds/testing/private_session.h"
#include "eventstore/eds/testing/session_suite.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/ical/todo_editor.h"

namespace kivo {
namespace {

// The reminders of the service's task lists through the store, checked
// against what a second client of the service (another application) reads
// and writes. One private session per test process, as in eds_store_test.
class EdsRemindersTest : public edstest::SessionSuite {
 protected:
  // Opens a store over the session's service and hands it back once access to reminders was
  // awaited. A test may call this again to act as a later run: the new store knows nothing of
  // reminders the earlier one handed out and must fetch them itself.
  std::unique_ptr<EventStore> openStore() {
    EdsStoreOptions options;
    options.localZoneName = "Europe/Berlin";
    options.localTime = systemLocalTime();
    // The lambda keeps a pointer to the fixture, so a store must not outlive it. The tests hold
    // their stores in locals of the test body, which are destroyed before the fixture is.
    options.report = [this](const std::string& line) { problems_.push_back(line); };
    // Undo records go beside the session's data directory, not into the default state directory of
    // the user who runs the tests. Stores opened in the same session share this place.
    options.stateDirectory = session_->dataHome().parent_path() / "state" / "kivo";
    std::unique_ptr<EventStore> store = openEdsStore(Settings{}, options);
    // This is an EXPECT because GoogleTest's fatal assertions return without a value and so cannot
    // stand in a function that returns a store. When access fails, the test is marked failed but
    // still goes on with the store.
    EXPECT_EQ(awaitAccess(*store, EntityType::Reminder, std::chrono::seconds(30)), AccessOutcome::Granted);
    return store;
  }

  // Creates a task list in the session's registry and returns its UID, the key by which both the
  // store and the second client address it. On failure the UID is empty and the test is marked
  // failed, but the caller continues.
  static std::string newList(const std::string& title) {
    std::string error;
    std::string uid = edstest::createLocalSource(registry_, E_SOURCE_EXTENSION_TASK_LIST, title, "", error);
    EXPECT_FALSE(uid.empty()) << error;
    return uid;
  }

  // The other application's client of the list, and what it does.
  ECalClient* other(const std::string& listUid) { return another_.client(listUid); }
  void importText(const std::string& listUid, const std::string& text) { another_.importText(listUid, text); }
  std::vector<std::string> raw(const std::string& listUid, const std::string& uid) {
    return another_.raw(listUid, uid);
  }
  void changeTitleElsewhere(const std::string& listUid, const std::string& uid, const std::string& title) {
    another_.changeTitle(listUid, uid, title);
  }
  void removeElsewhere(const std::string& listUid, const std::string& uid) { another_.remove(listUid, uid); }

  // The file the service's local backend keeps the list in.
  static std::string storedListText(const std::string& listUid) {
    // Binary mode keeps the CRLF line ends, which the caller's search text includes. A file that
    // cannot be opened gives an empty string, so a search for a line in it fails the test instead
    // of passing unnoticed.
    std::ifstream file(session_->dataHome() / "evolution" / "tasks" / listUid / "tasks.ics", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // The UID alone picks the list here; the other fields of ReminderList stay blank. The limit of
  // 30 seconds keeps a fetch that never answers from hanging the test run.
  static Result<std::vector<ReminderRef>> fetch(EventStore& store, const std::string& listUid) {
    return fetchWithin(store, ReminderList{listUid, "", std::nullopt}, std::chrono::seconds(30));
  }

  // Returns the first reminder with this identifier, or null when there is none. Callers assert on
  // the result before they use it, so a task missing from a fetch ends the test and not the
  // process.
  static ReminderRef byId(const std::vector<ReminderRef>& reminders, const std::string& uid) {
    for (const ReminderRef& reminder : reminders) {
      if (reminder->identifier == uid) return reminder;
    }
    return nullptr;
  }

  // Lines reported by the stores this test opened. GoogleTest builds a new fixture for each test,
  // so it starts empty. Where a test streams front() into a failure message, that is evaluated
  // only when the check failed, which means there is a first element.
  std::vector<std::string> problems_;
  edstest::AnotherTaskClient another_{registry_};
};

// The body has to consist of whole components with CRLF line ends, since it is placed between the
// wrapper lines as it is.
std::string calendar(const std::string& body) { return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n"; }

// Each property in lines must end with CRLF, or it would run into END:VTODO. The fixed DTSTAMP
// makes the text the same on every run. Calling this twice with one UID gives a series and its
// detached instance.
std::string task(const std::string& uid, const std::string& lines) {
  return "BEGIN:VTODO\r\nUID:" + uid + "\r\nDTSTAMP:20261201T090000Z\r\n" + lines + "END:VTODO\r\n";
}

// A zone the system's tzdata does not have: only the list defines it.
const char* kPrivateZone =
    "BEGIN:VTIMEZONE\r\nTZID:Kivo/Plus Five\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0500\r\n"
    "TZOFFSETTO:+0500\r\nTZNAME:P5\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// With hour, minute, second and zone all unset this is an all-day value, which is not the same as
// midnight: 24 December equals DUE;VALUE=DATE:20261224 and no date with a time.
DateComponents date(int y, int m, int d) { return {y, m, d, std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }
// Seconds and zone are optional because a floating time is expected with neither:
// DUE:20261224T170000 reads as 17:00 with both unset, while the UTC and zoned forms read with
// second 0 and a zone name.
DateComponents dateTime(int y, int m, int d, int h, int min, std::optional<int> s, std::optional<std::string> zone) {
  return {y, m, d, h, min, s, std::move(zone)};
}
// Turns whole Unix seconds into an Instant. 1798128000, for instance, is 2026-12-24 16:00:00 UTC.
Instant at(std::time_t t) { return Instant(Seconds(static_cast<double>(t))); }

TEST_F(EdsRemindersTest, FetchReadsEveryTaskAnotherApplicationStored) {
  struct Case {
    std::string uid;
    std::string lines;
    std::optional<std::string> title;
    std::optional<std::string> notes;
    bool completed;
    std::optional<DateComponents> due;
    std::vector<std::optional<Instant>> alarms;
  };
  // The expected values follow from the text. Either STATUS:COMPLETED or a COMPLETED date alone
  // makes a task done, and the escapes \n and \, in DESCRIPTION become a line break and a comma.
  // In the private zone 17:00 at +0500 is 12:00 UTC. An alarm with a date-time trigger has an
  // absolute date, while the one set 15 minutes before has none and yet must still be counted.
  const std::vector<Case> cases = {
      {"plain", "SUMMARY:Plain\r\n", "Plain", std::nullopt, false, std::nullopt, {}},
      {"notes", "SUMMARY:With notes\r\nDESCRIPTION:line one\\nline two\\, comma\r\n", "With notes",
       "line one\nline two, comma", false, std::nullopt, {}},
      {"done-status", "SUMMARY:Done\r\nSTATUS:COMPLETED\r\n", "Done", std::nullopt, true, std::nullopt, {}},
      {"done-date", "SUMMARY:Done too\r\nCOMPLETED:20261202T100000Z\r\n", "Done too", std::nullopt, true, std::nullopt,
       {}},
      {"due-date", "SUMMARY:Date\r\nDUE;VALUE=DATE:20261224\r\n", "Date", std::nullopt, false, date(2026, 12, 24), {}},
      {"due-utc", "SUMMARY:UTC\r\nDUE:20261224T170000Z\r\n", "UTC", std::nullopt, false,
       dateTime(2026, 12, 24, 17, 0, 0, "UTC"), {}},
      {"due-floating", "SUMMARY:Floating\r\nDUE:20261224T170000\r\n", "Floating", std::nullopt, false,
       dateTime(2026, 12, 24, 17, 0, std::nullopt, std::nullopt), {}},
      {"due-zoned", "SUMMARY:Zoned\r\nDUE;TZID=America/New_York:20261224T170000\r\n", "Zoned", std::nullopt, false,
       dateTime(2026, 12, 24, 17, 0, 0, "America/New_York"), {}},
      // Known only through the list's own definition: the instant, in UTC.
      {"due-private", "SUMMARY:Private zone\r\nDUE;TZID=Kivo/Plus Five:20261224T170000\r\n", "Private zone",
       std::nullopt, false, dateTime(2026, 12, 24, 12, 0, 0, "UTC"), {}},
      {"alarms",
       "SUMMARY:Alarms\r\nDUE:20261224T170000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\n"
       "TRIGGER;VALUE=DATE-TIME:20261224T160000Z\r\nEND:VALARM\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
       "DESCRIPTION:y\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n",
       "Alarms", std::nullopt, false, dateTime(2026, 12, 24, 17, 0, 0, "UTC"), {at(1798128000), std::nullopt}},
  };
  // Each case many times over: enough tasks for the read to be shared among
  // threads when more than one is set, the list's own zone looked up by
  // many series.
  constexpr int kCopies = 20;
  // Ten cases with 20 copies each make 200 tasks. The copy number is appended to the UID, since
  // tasks that share a UID would count as one series.
  const std::string list = newList("Imported");
  std::string body = kPrivateZone;
  for (int copy = 0; copy < kCopies; ++copy) {
    for (const Case& c : cases) body += task(c.uid + "-" + std::to_string(copy), c.lines);
  }
  // The zone definition and the tasks travel in one calendar, because the tasks named due-private
  // can be resolved only if their list holds the definition.
  importText(list, calendar(body));

  std::unique_ptr<EventStore> store = openStore();
  Result<std::vector<ReminderRef>> found = fetch(*store, list);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  // The lookups by UID below would not notice extra reminders, so the count is checked as well.
  EXPECT_EQ(found.value().size(), cases.size() * kCopies);
  for (int copy = 0; copy < kCopies; ++copy) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.uid + "-" + std::to_string(copy));
      ReminderRef reminder = byId(found.value(), c.uid + "-" + std::to_string(copy));
      ASSERT_TRUE(reminder);
      EXPECT_EQ(reminder->listIdentifier, list);
      EXPECT_EQ(reminder->title, c.title);
      EXPECT_EQ(reminder->notes, c.notes);
      EXPECT_EQ(reminder->completed, c.completed);
      EXPECT_EQ(reminder->dueDate, c.due);
      // The sizes must agree before the loop indexes both vectors. The comparison goes by
      // position, so alarms are also expected in the order in which the task lists them.
      ASSERT_EQ(reminder->alarms.size(), c.alarms.size());
      for (size_t i = 0; i < c.alarms.size(); ++i) EXPECT_EQ(reminder->alarms[i].absoluteDate, c.alarms[i]);
    }
  }

  // A list that cannot be read is a failure, not an empty answer.
  Result<std::vector<ReminderRef>> missing = fetch(*store, "no-such-list");
  // The failure reaches the caller through the result alone: the check that follows expects no
  // reported line, even after this failed fetch.
  EXPECT_FALSE(missing.isOk());
  EXPECT_TRUE(problems_.empty()) << problems_.front();
}

TEST_F(EdsRemindersTest, CreatedUpdatedAndRemovedRemindersReachTheServiceAndOnlyTheirsChange) {
  const std::string list = newList("Errands");
  // Not the tool's: never touched.
  importText(list, calendar(task("foreign", "SUMMARY:Someone else's\r\nPRIORITY:1\r\n")));
  // A snapshot of the foreign task as the service returns it, compared again after the update and
  // after the removal. The service may rewrite imported text, so the imported string itself would
  // be no fair baseline.
  const std::vector<std::string> foreign = raw(list, "foreign");
  ASSERT_EQ(foreign.size(), 1u);

  std::unique_ptr<EventStore> store = openStore();
  // A new reminder has its identifier before anything is written, which is how the test can look
  // up the created task afterwards. Its list must be set before it is saved.
  ReminderRef fresh = store->newReminder();
  fresh->listIdentifier = list;
  fresh->title = "Buy milk";
  fresh->notes = "two litres";
  // Berlin is one hour ahead of UTC in December, so 17:30 there is 16:30 UTC. That is 1798129800,
  // the alarm's instant below: the alarm goes off just when the task is due.
  fresh->dueDate = dateTime(2026, 12, 24, 17, 30, 0, "Europe/Berlin");
  fresh->alarms = {Alarm{at(1798129800), ""}};
  ASSERT_TRUE(store->saveReminder(fresh).isOk());
  ASSERT_TRUE(store->commit().isOk());

  std::vector<std::string> created = raw(list, fresh->identifier);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("SUMMARY:Buy milk"), std::string::npos) << created[0];
  EXPECT_NE(created[0].find("DUE;TZID=Europe/Berlin:20261224T173000"), std::string::npos) << created[0];
  // The list holds the zone under the very name the DUE uses. Asking the
  // service cannot tell: it answers for a zone it lacks from libical's
  // built-in ones. Its local backend keeps the list in one file.
  EXPECT_NE(storedListText(list).find("\r\nTZID:Europe/Berlin\r\n"),
            std::string::npos);
  GError* error = nullptr;

  // Another application adds what the tool does not own.
  {
    // The component is built from the text just read, so the modification keeps all the store
    // wrote and adds three properties. Each take_property call takes over the property created for
    // it, so none of them is released here.
    ICalComponent* component = i_cal_component_new_from_string(created[0].c_str());
    ASSERT_TRUE(component);
    i_cal_component_take_property(component, i_cal_property_new_from_string("CATEGORIES:Home,Shop"));
    i_cal_component_take_property(component, i_cal_property_new_from_string("X-OTHER-APP;X-P=1:kept"));
    i_cal_component_take_property(component, i_cal_property_new_from_string("PRIORITY:3"));
    // A list of one node on the stack is enough, because the call only reads it. It owns nothing,
    // and the component is released separately below.
    GSList one = {component, nullptr};
    ASSERT_TRUE(e_cal_client_modify_objects_sync(other(list), &one, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE,
                                                 nullptr, &error))
        << takeErrorMessage(error);
    g_object_unref(component);
  }
  // Read back after the service stored the change, to serve as the baseline for the lines the
  // store must leave alone.
  const std::vector<std::string> decorated = raw(list, fresh->identifier);
  ASSERT_EQ(decorated.size(), 1u);

  // A run that reads it and changes the title and due date.
  store = openStore();
  Result<std::vector<ReminderRef>> found = fetch(*store, list);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  // This object comes from the second store. The reminder created earlier belongs to the first one
  // and from here on serves only as a source of expected values and of the UID.
  ReminderRef mine = byId(found.value(), fresh->identifier);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->title, "Buy milk");
  EXPECT_EQ(mine->notes, "two litres");
  EXPECT_EQ(mine->dueDate, fresh->dueDate);
  ASSERT_EQ(mine->alarms.size(), 1u);
  EXPECT_EQ(mine->alarms[0].absoluteDate, at(1798129800));
  mine->title = "Buy oat milk";
  // The due date goes from a zoned time to an all-day value, so the whole DUE property has to
  // change, parameters included: TZID=Europe/Berlin gives way to VALUE=DATE.
  mine->dueDate = date(2026, 12, 27);
  ASSERT_TRUE(store->saveReminder(mine).isOk());
  ASSERT_TRUE(store->commit().isOk());
  std::vector<std::string> updated = raw(list, fresh->identifier);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_NE(updated[0].find("SUMMARY:Buy oat milk"), std::string::npos) << updated[0];
  EXPECT_NE(updated[0].find("DUE;VALUE=DATE:20261227"), std::string::npos) << updated[0];
  // Every line the tool does not own is as the service returned it before.
  EXPECT_EQ(withoutOwnedLines(updated[0]), withoutOwnedLines(decorated[0]));
  EXPECT_EQ(raw(list, "foreign"), foreign);

  // Saved again in the same run: it stands for what was written, so this
  // is an update, not a conflict with its own earlier write.
  mine->notes = std::nullopt;
  // No fetch comes between the two commits. This passes only if a successful commit makes the text
  // it wrote the new base for the reminder's next check.
  ASSERT_TRUE(store->saveReminder(mine).isOk());
  Status again = store->commit();
  ASSERT_TRUE(again.isOk()) << again.message();
  updated = raw(list, fresh->identifier);
  ASSERT_EQ(updated.size(), 1u);
  // The search is for the old notes and not for DESCRIPTION alone, because a display alarm inside
  // the task may carry a DESCRIPTION line of its own.
  EXPECT_EQ(updated[0].find("DESCRIPTION:two litres"), std::string::npos) << updated[0];
  EXPECT_NE(updated[0].find("X-OTHER-APP;X-P=1:kept"), std::string::npos) << updated[0];

  // The same object is still good for a removal after two commits. The foreign task in the list
  // must come through that as well.
  ASSERT_TRUE(store->removeReminder(mine).isOk());
  ASSERT_TRUE(store->commit().isOk());
  EXPECT_TRUE(raw(list, fresh->identifier).empty());
  EXPECT_EQ(raw(list, "foreign"), foreign);
  EXPECT_TRUE(problems_.empty()) << problems_.front();
}

TEST_F(EdsRemindersTest, AReminderMovedToAnotherListLeavesTheFirstWithEverythingItHeld) {
  const std::string from = newList("From");
  const std::string to = newList("To");
  importText(from, calendar(task("moving", "SUMMARY:Moving\r\nCATEGORIES:Kept\r\nDUE;VALUE=DATE:20261230\r\n")));
  std::unique_ptr<EventStore> store = openStore();
  Result<std::vector<ReminderRef>> found = fetch(*store, from);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  ReminderRef moving = byId(found.value(), "moving");
  ASSERT_TRUE(moving);
  // A move is nothing more than a changed list identifier on a fetched reminder. The identifier
  // stays, so the task arrives under the same UID.
  moving->listIdentifier = to;
  ASSERT_TRUE(store->saveReminder(moving).isOk());
  ASSERT_TRUE(store->commit().isOk());

  EXPECT_TRUE(raw(from, "moving").empty());
  std::vector<std::string> arrived = raw(to, "moving");
  ASSERT_EQ(arrived.size(), 1u);
  // The reminder has no field for categories, so this line can arrive only if the move carries the
  // stored text over and does not build a new task from the fields.
  EXPECT_NE(arrived[0].find("CATEGORIES:Kept"), std::string::npos) << arrived[0];
  Result<std::vector<ReminderRef>> there = fetch(*store, to);
  ASSERT_TRUE(there.isOk());
  ASSERT_EQ(there.value().size(), 1u);
  EXPECT_EQ(there.value()[0]->title, "Moving");
  EXPECT_EQ(there.value()[0]->dueDate, date(2026, 12, 30));

  // Changed again in the same run, in its new list.
  moving->title = "Moved";
  // This save has to be an update in the target list. Were the reminder still tied to its first
  // list, where the task is now gone, the commit would end in a conflict.
  ASSERT_TRUE(store->saveReminder(moving).isOk());
  Status again = store->commit();
  ASSERT_TRUE(again.isOk()) << again.message();
  arrived = raw(to, "moving");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_NE(arrived[0].find("SUMMARY:Moved"), std::string::npos) << arrived[0];
}

// What another application does between the fetch and the commit, to the
// task whose change is staged first; the commit must write none of its
// changes.
TEST_F(EdsRemindersTest, ACommitAfterAnotherApplicationChangedAnAffectedTaskWritesNothing) {
  // One value for each kind of staged change that can go stale, with updates covered twice:
  // changed and removed by the other application.
  enum class Meddle { ChangeUpdated, RemoveUpdated, ChangeRemoved, CreateTheNewUid, ChangeMovedOut };
  struct Case {
    const char* name;
    Meddle meddle;
    const char* named;  // what the message names
  };
  const std::vector<Case> cases = {
      {"changed", Meddle::ChangeUpdated, "Updated"},
      {"removed", Meddle::RemoveUpdated, "Updated"},
      {"changed before its removal", Meddle::ChangeRemoved, "Removed"},
      {"new UID taken", Meddle::CreateTheNewUid, ""},
      {"changed before its move", Meddle::ChangeMovedOut, "Moving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has lists and a store of its own, so what one case leaves behind cannot cause or
    // hide a conflict in the next.
    const std::string list = newList(std::string("Conflict ") + c.name);
    const std::string target = newList(std::string("Target ") + c.name);
    importText(list, calendar(task("updated", "SUMMARY:Updated\r\n") + task("removed", "SUMMARY:Removed\r\n") +
                              task("untouched", "SUMMARY:Untouched\r\n") + task("moving", "SUMMARY:Moving\r\n")));
    std::unique_ptr<EventStore> store = openStore();
    Result<std::vector<ReminderRef>> found = fetch(*store, list);
    ASSERT_TRUE(found.isOk()) << found.status().message();
    ReminderRef updated = byId(found.value(), "updated");
    ReminderRef removed = byId(found.value(), "removed");
    ReminderRef moving = byId(found.value(), "moving");
    ASSERT_TRUE(updated && removed && moving);
    // From here an update, a removal, a move and a creation are staged together. Just one of them
    // meets a conflict in each case, so the other three show whether a refused commit wrote part
    // of its work.
    updated->title = "Updated by the tool";
    ASSERT_TRUE(store->saveReminder(updated).isOk());
    ASSERT_TRUE(store->removeReminder(removed).isOk());
    moving->listIdentifier = target;
    ASSERT_TRUE(store->saveReminder(moving).isOk());
    ReminderRef fresh = store->newReminder();
    fresh->listIdentifier = list;
    fresh->title = "New";
    ASSERT_TRUE(store->saveReminder(fresh).isOk());

    // The meddling has to come after the fetch and before the commit: earlier it would be part of
    // what was read, and later there would be nothing left to detect.
    switch (c.meddle) {
      case Meddle::ChangeUpdated:
        changeTitleElsewhere(list, "updated", "Updated elsewhere");
        break;
      case Meddle::RemoveUpdated:
        removeElsewhere(list, "updated");
        break;
      case Meddle::ChangeRemoved:
        changeTitleElsewhere(list, "removed", "Removed elsewhere");
        break;
      case Meddle::CreateTheNewUid:
        // The new reminder's UID is known before the commit, so another task can take it first.
        // The creation must then be refused and must not replace or double that task.
        importText(list, calendar(task(fresh->identifier, "SUMMARY:Same UID elsewhere\r\n")));
        break;
      case Meddle::ChangeMovedOut:
        changeTitleElsewhere(list, "moving", "Moving elsewhere");
        break;
    }
    // Taken after the meddling, so the other application's change is part of what has to survive.
    // A task it removed is recorded as an empty vector and must still be absent after the commit.
    std::map<std::string, std::vector<std::string>> before;
    for (const char* uid : {"updated", "removed", "untouched", "moving"}) before[uid] = raw(list, uid);
    const std::vector<std::string> newBefore = raw(list, fresh->identifier);

    Status status = store->commit();
    // The status must be a conflict and not just any failure, so that a caller can tell stale data
    // from a service that does not answer.
    EXPECT_TRUE(status.isConflict()) << status.message();
    EXPECT_NE(status.message().find(c.named), std::string::npos) << status.message();
    for (const char* uid : {"updated", "removed", "untouched", "moving"}) EXPECT_EQ(raw(list, uid), before[uid]) << uid;
    EXPECT_EQ(raw(list, fresh->identifier), newBefore);
    // A move touches two lists. The source was compared above, and this shows that no copy reached
    // the target.
    EXPECT_TRUE(raw(target, "moving").empty());

    // The staged changes went with the refused commit.
    EXPECT_TRUE(store->commit().isOk());
    // The second commit had nothing to write. Had the removal stayed staged, it could have gone
    // through now in the cases where that task was not touched.
    EXPECT_EQ(raw(list, "removed"), before["removed"]);
  }
}

// A list another application deleted after the fetch cannot be checked: the
// commit fails, and the other list it would have written is untouched.
TEST_F(EdsRemindersTest, AListDeletedBeforeTheCommitFailsItWritingNothing) {
  const std::string doomed = newList("Deleted meanwhile");
  const std::string kept = newList("Kept");
  importText(doomed, calendar(task("updated", "SUMMARY:Updated\r\n")));
  std::unique_ptr<EventStore> store = openStore();
  Result<std::vector<ReminderRef>> found = fetch(*store, doomed);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  ReminderRef updated = byId(found.value(), "updated");
  ASSERT_TRUE(updated);
  updated->title = "Updated by the tool";
  ASSERT_TRUE(store->saveReminder(updated).isOk());
  ReminderRef fresh = store->newReminder();
  // The creation goes into a healthy list on purpose: written list by list without a check of all
  // of them first, it would succeed before the deleted list made the commit fail.
  fresh->listIdentifier = kept;
  fresh->title = "New";
  ASSERT_TRUE(store->saveReminder(fresh).isOk());

  // The registry returns a new reference, which the smart pointer releases at the end of the test.
  GObjectPtr<ESource> source(e_source_registry_ref_source(registry_, doomed.c_str()));
  ASSERT_TRUE(source);
  GError* error = nullptr;
  ASSERT_TRUE(e_source_remove_sync(source.get(), nullptr, &error)) << takeErrorMessage(error);

  Status status = store->commit();
  // Any failure will do here, since no particular code is asked for. The message must contain the
  // UID of the list that could not be checked.
  EXPECT_FALSE(status.isOk());
  EXPECT_NE(status.message().find(doomed), std::string::npos) << status.message();
  EXPECT_TRUE(raw(kept, fresh->identifier).empty());
}

// Many affected tasks are checked (and read back after the write) with one
// read of the whole list rather than one by one.
TEST_F(EdsRemindersTest, ACommitOfManyChangesIsCheckedWholeAndWrittenWhole) {
  const std::string list = newList("Many");
  std::string body;
  for (int i = 0; i < 20; ++i) body += task("many-" + std::to_string(i), "SUMMARY:Task " + std::to_string(i) + "\r\n");
  importText(list, calendar(body));
  std::unique_ptr<EventStore> store = openStore();
  Result<std::vector<ReminderRef>> found = fetch(*store, list);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  ASSERT_EQ(found.value().size(), 20u);
  // The lambda reads found by reference, so after the later fetch it changes the newly read
  // reminders. Its titles combine prefix and identifier, such as "second many-3", so each round
  // differs from the one before. An ASSERT inside leaves only the lambda, not the test.
  auto changeAll = [&](const std::string& prefix) {
    for (const ReminderRef& reminder : found.value()) {
      reminder->title = prefix + reminder->identifier;
      ASSERT_TRUE(store->saveReminder(reminder).isOk());
    }
  };
  changeAll("first ");
  // One stale task among 20 must stop the whole commit. The snapshot is taken after this change,
  // so it holds the foreign title of many-17 and the imported titles of the others.
  changeTitleElsewhere(list, "many-17", "Changed elsewhere");
  std::vector<std::vector<std::string>> before;
  for (int i = 0; i < 20; ++i) before.push_back(raw(list, "many-" + std::to_string(i)));
  Status refused = store->commit();
  EXPECT_TRUE(refused.isConflict()) << refused.message();
  EXPECT_NE(refused.message().find("many-17"), std::string::npos) << refused.message();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(raw(list, "many-" + std::to_string(i)), before[i]) << i;

  // Read again, all change; then again in the same run, over what was written.
  found = fetch(*store, list);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  changeAll("second ");
  Status written = store->commit();
  ASSERT_TRUE(written.isOk()) << written.message();
  // Here, unlike after the refusal, nothing is fetched again: all 20 reminders must already stand
  // for the text of the second round, or this commit would conflict with it.
  changeAll("third ");
  written = store->commit();
  ASSERT_TRUE(written.isOk()) << written.message();
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> now = raw(list, "many-" + std::to_string(i));
    ASSERT_EQ(now.size(), 1u);
    // The line end belongs to the search text. Without it, "third many-1" would also match a title
    // such as "third many-17".
    EXPECT_NE(now[0].find("SUMMARY:third many-" + std::to_string(i) + "\r\n"), std::string::npos) << now[0];
  }
}

TEST_F(EdsRemindersTest, SavingWhatWasReadWritesNothing) {
  const std::string list = newList("Unchanged");
  // Two of these tasks hold more than a reminder shows: the first is due in a private zone but
  // reads as a UTC time, and the second has an alarm without an absolute date. Writing the fields
  // back would alter both. The fixed LAST-MODIFIED would give away a rewrite that did no more than
  // renew the stamp.
  importText(list, calendar(std::string(kPrivateZone) +
                            task("a", "SUMMARY:A\r\nLAST-MODIFIED:20261201T090000Z\r\nDUE;TZID=Kivo/Plus Five:"
                                      "20261224T170000\r\n") +
                            task("b", "SUMMARY:B\r\nLAST-MODIFIED:20261201T090000Z\r\nDESCRIPTION:notes\r\n"
                                      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:b\r\nTRIGGER:-PT5M\r\n"
                                      "END:VALARM\r\n") +
                            task("c", "SUMMARY:C\r\nLAST-MODIFIED:20261201T090000Z\r\n")));
  const std::vector<std::string> a = raw(list, "a"), b = raw(list, "b"), c = raw(list, "c");
  std::unique_ptr<EventStore> store = openStore();
  Result<std::vector<ReminderRef>> found = fetch(*store, list);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  // Saving marks no reminder as changed by itself: whether there is anything to write depends on
  // how its fields compare with what was read.
  for (const ReminderRef& reminder : found.value()) ASSERT_TRUE(store->saveReminder(reminder).isOk());
  // Changed and then changed back before the commit: nothing either.
  ReminderRef third = byId(found.value(), "c");
  third->title = "Changed";
  ASSERT_TRUE(store->saveReminder(third).isOk());
  // What counts is the state at the last save. The earlier save with the other title must be
  // replaced and not written as a step in between.
  third->title = "C";
  ASSERT_TRUE(store->saveReminder(third).isOk());
  ASSERT_TRUE(store->commit().isOk());
  EXPECT_EQ(raw(list, "a"), a);
  EXPECT_EQ(raw(list, "b"), b);
  EXPECT_EQ(raw(list, "c"), c);
}

TEST_F(EdsRemindersTest, ARecurringTaskKeepsItsDetachedInstanceThroughAnUpdate) {
  const std::string list = newList("Series");
  // The weekly series runs on 1, 8, 15 and 22 December at 08:00 UTC. The second component shares
  // its UID and names the occurrence of 8 December by RECURRENCE-ID, moving it to the 9th.
  importText(list, calendar(task("series", "SUMMARY:Water plants\r\nDTSTART:20261201T080000Z\r\n"
                                           "DUE:20261201T090000Z\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n") +
                            task("series", "SUMMARY:Water plants (moved)\r\nRECURRENCE-ID:20261208T080000Z\r\n"
                                           "DTSTART:20261209T080000Z\r\nDUE:20261209T090000Z\r\n")));
  const std::vector<std::string> before = raw(list, "series");
  // Both components come back under one UID. The checks by index below take the master as the
  // first and the detached instance as the second.
  ASSERT_EQ(before.size(), 2u);
  std::unique_ptr<EventStore> store = openStore();
  Result<std::vector<ReminderRef>> found = fetch(*store, list);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  ASSERT_EQ(found.value().size(), 1u);  // one reminder: the master stands for the series
  ReminderRef series = found.value()[0];
  EXPECT_EQ(series->title, "Water plants");
  series->title = "Water all plants";
  ASSERT_TRUE(store->saveReminder(series).isOk());
  ASSERT_TRUE(store->commit().isOk());
  std::vector<std::string> after = raw(list, "series");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[0].find("SUMMARY:Water all plants"), std::string::npos) << after[0];
  // The master may differ in the lines the tool owns, but its RRULE must stay. The instance is
  // compared whole, since renaming the series must not reach it.
  EXPECT_EQ(withoutOwnedLines(after[0]), withoutOwnedLines(before[0]));
  EXPECT_EQ(after[1], before[1]);

  // Moved: master and instance go together.
  const std::string other = newList("Series elsewhere");
  series->listIdentifier = other;
  ASSERT_TRUE(store->saveReminder(series).isOk());
  Status moved = store->commit();
  ASSERT_TRUE(moved.isOk()) << moved.message();
  EXPECT_TRUE(raw(list, "series").empty());
  std::vector<std::string> arrived = raw(other, "series");
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_NE(arrived[1].find("SUMMARY:Water plants (moved)"), std::string::npos) << arrived[1];

  // One removal has to take both components. Removing the master alone would leave the instance
  // behind in the list.
  ASSERT_TRUE(store->removeReminder(series).isOk());
  ASSERT_TRUE(store->commit().isOk());
  EXPECT_TRUE(raw(other, "series").empty());
}

// A server may hand over a detached instance without its master (an
// invitation to one occurrence, say): it reads as a reminder, and removing
// that reminder removes it.
TEST_F(EdsRemindersTest, AnInstanceWithoutItsMasterCanBeUpdatedAndRemoved) {
  const std::string list = newList("Lone instance");
  // The first task has a RECURRENCE-ID, but the list holds no master for its UID. The second is
  // there to show that the removal takes no more than it should.
  importText(list, calendar(task("lone", "SUMMARY:One occurrence\r\nRECURRENCE-ID:20261208T080000Z\r\n"
                                         "DUE:20261208T090000Z\r\n") +
                            task("kept", "SUMMARY:Stays\r\n")));
  ASSERT_EQ(raw(list, "lone").size(), 1u);
  std::unique_ptr<EventStore> store = openStore();
  Result<std::vector<ReminderRef>> found = fetch(*store, list);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  ReminderRef lone = byId(found.value(), "lone");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->title, "One occurrence");

  lone->title = "One occurrence, renamed";
  ASSERT_TRUE(store->saveReminder(lone).isOk());
  Status updated = store->commit();
  ASSERT_TRUE(updated.isOk()) << updated.message();
  std::vector<std::string> now = raw(list, "lone");
  ASSERT_EQ(now.size(), 1u);
  // The comma in the new title is stored escaped, as the iCalendar format requires for text
  // values.
  EXPECT_NE(now[0].find("SUMMARY:One occurrence\\, renamed"), std::string::npos) << now[0];
  // Without its RECURRENCE-ID the component would turn into an ordinary task and no longer name
  // the occurrence it stands for.
  EXPECT_NE(now[0].find("RECURRENCE-ID"), std::string::npos) << now[0];

  ASSERT_TRUE(store->removeReminder(lone).isOk());
  Status removed = store->commit();
  ASSERT_TRUE(removed.isOk()) << removed.message();
  EXPECT_TRUE(raw(list, "lone").empty());
  EXPECT_EQ(raw(list, "kept").size(), 1u);
}

TEST_F(EdsRemindersTest, RemindersTheStoreCannotWriteAreRefused) {
  const std::string list = newList("Refusals");
  std::unique_ptr<EventStore> store = openStore();
  std::unique_ptr<EventStore> another = openStore();
  // Both stores are open on the same service and list, yet a reminder is accepted only by the
  // store that created or read it.
  ReminderRef elsewhere = another->newReminder();
  elsewhere->listIdentifier = list;
  ReminderRef unlisted = store->newReminder();
  unlisted->listIdentifier = "no-such-list";
  ReminderRef renamed = store->newReminder();
  renamed->listIdentifier = list;
  // The identifier is the key under which the task is stored, so a reminder whose identifier was
  // altered after creation is refused and not taken as a rename.
  renamed->identifier = "changed";
  // Built directly and never handed out by a store, so there is no staged or stored state behind
  // it.
  auto bare = std::make_shared<Reminder>();
  bare->listIdentifier = list;
  struct Case {
    const char* name;
    ReminderRef reminder;
    StatusCode code;
  };
  for (const Case& c : {Case{"another store's", elsewhere, StatusCode::Invalid},
                        Case{"no store's", bare, StatusCode::Invalid},
                        Case{"in no list", unlisted, StatusCode::NotFound},
                        Case{"identifier changed", renamed, StatusCode::Invalid}}) {
    // The refusal comes from the save itself, not from the later commit, so the caller learns at
    // once which reminder is at fault. Each case has a valid list or a valid origin, so a single
    // reason accounts for its code.
    EXPECT_EQ(store->saveReminder(c.reminder).code(), c.code) << c.name;
  }
  EXPECT_EQ(store->removeReminder(bare).code(), StatusCode::Invalid);
  // Refused reminders leave nothing staged: the commit succeeds and the list stays empty. A
  // refusal that still staged its change would show up here.
  ASSERT_TRUE(store->commit().isOk());
  Result<std::vector<ReminderRef>> found = fetch(*store, list);
  ASSERT_TRUE(found.isOk());
  EXPECT_TRUE(found.value().empty());
}

// What a refused call of the service means to callers; the message is the
// service's own, after what was being done.
TEST(StatusOfError, MapsTheServicesErrorsOntoStatusCodes) {
  struct Case {
    GQuark domain;
    int code;
    StatusCode expected;
  };
  // The domain counts as well as the code, since codes are numbered separately in each domain. A
  // missing object and an ID already in use both map to Conflict, because they mean the list is
  // not as it was read, while a missing calendar is NotFound. The offline and disk space rows map
  // to IO.
  const Case cases[] = {
      {E_CLIENT_ERROR, E_CLIENT_ERROR_PERMISSION_DENIED, StatusCode::Denied},
      {E_CLIENT_ERROR, E_CLIENT_ERROR_AUTHENTICATION_REQUIRED, StatusCode::Denied},
      {E_CLIENT_ERROR, E_CLIENT_ERROR_INVALID_ARG, StatusCode::Invalid},
      {E_CLIENT_ERROR, E_CLIENT_ERROR_REPOSITORY_OFFLINE, StatusCode::IO},
      {E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND, StatusCode::Conflict},
      {E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_ID_ALREADY_EXISTS, StatusCode::Conflict},
      {E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_NO_SUCH_CALENDAR, StatusCode::NotFound},
      {E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_INVALID_OBJECT, StatusCode::Invalid},
      {G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, StatusCode::Denied},
      {G_IO_ERROR, G_IO_ERROR_NO_SPACE, StatusCode::IO},
  };
  for (const Case& c : cases) {
    Status status = statusOf(g_error_new_literal(c.domain, c.code, "the service says no"), "cannot write");
    EXPECT_EQ(status.code(), c.expected) << g_quark_to_string(c.domain) << " " << c.code;
    EXPECT_EQ(status.message(), "cannot write: the service says no");
  }
  // A call can fail without setting an error. That must still give a failed status, and the null
  // pointer must not be followed.
  EXPECT_EQ(statusOf(nullptr, "cannot write").code(), StatusCode::IO);
}

// Which zones a fetch asks the list for: those the system lacks, however
// the service wrote the TZID.
TEST(UnknownZoneNames, AreTheTzidsTheSystemDoesNotKnow) {
  struct Case {
    const char* text;
    std::vector<std::string> unknown;
  };
  // In the long case the fold, a line end and one space, has to be removed before the name is
  // read, giving Kivo/Plus Five, and the semicolon inside the quotes must not end the parameter.
  // That name occurs twice but is expected once, and the result is in sorted order, not in order
  // of appearance. The slash-prefixed TZID counts as known because it ends in a name the system
  // has.
  const Case cases[] = {
      {"BEGIN:VTODO\r\nDUE;TZID=Europe/Berlin:20261224T170000\r\nEND:VTODO\r\n", {}},
      {"BEGIN:VTODO\r\nDUE;TZID=/freeassociation.sourceforge.net/America/New_York:\r\n 20261224T170000\r\n"
       "END:VTODO\r\n",
       {}},
      {"BEGIN:VTODO\r\nDUE;TZID=Kivo/Plus Five:20261224T170000\r\nEND:VTODO\r\n", {"Kivo/Plus Five"}},
      // Folded inside the name, quoted, in an alarm, named twice.
      {"BEGIN:VTODO\r\nDUE;VALUE=DATE-TIME;TZID=Kivo/Pl\r\n us Five:20261224T170000\r\n"
       "DTSTART;TZID=\"Kivo;Quoted\":20261224T170000\r\nBEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME;TZID=Kivo/Alarm:"
       "20261224T160000\r\nEND:VALARM\r\nX-A;TZID=Kivo/Plus Five:1\r\nEND:VTODO\r\n",
       {"Kivo/Alarm", "Kivo/Plus Five", "Kivo;Quoted"}},
      {"BEGIN:VTODO\r\nSUMMARY:No zone\r\nEND:VTODO\r\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unknownZoneNames({c.text}), c.unknown) << c.text;
}

}  // namespace
}  // namespace kivo
