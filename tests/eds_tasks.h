// Tasks on a test's EDS session, read and changed as another application would.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "eventstore/eds/eds_headers.h"

namespace kivo::hosttest {

// A task as another libecal client reads it from the session's EDS.
struct EdsTask {
  std::string uid;
  std::string text;  // the component as EDS returns it
  std::optional<std::string> summary;
  std::string due;  // DUE's value as written ("20240501T100000"), empty for none
  std::string dueZone;  // its TZID, empty for none
  bool completed = false;
  std::vector<std::string> alarmTriggers;  // each VALARM's TRIGGER line
};

// Tasks and task lists of the EDS session this process's environment
// names, read and changed through libecal as any other application would.
// Every call opens what it needs afresh, so it sees what other processes
// wrote. Failures are test failures (and empty results).
class EdsTasks {
 public:
  // The UIDs of the task lists with this display name (waiting up to five
  // seconds for one to appear).
  std::vector<std::string> listsTitled(const std::string& title);

  // Every task of the list, in UID order.
  std::vector<EdsTask> tasks(const std::string& listUid);
  std::optional<EdsTask> task(const std::string& listUid, const std::string& uid);

  // Creates a local task list; its UID. With `readOnlyFile`, the list is
  // that iCalendar file, which the service opens read-only (as Evolution
  // does for a calendar file the user marked so).
  std::string createList(const std::string& title, const std::string& readOnlyFile = "");

  // Removes a task list with everything in it.
  bool removeList(const std::string& listUid);

  // Adds a VTODO (its text, without VCALENDAR) to the list.
  bool addTask(const std::string& listUid, const std::string& vtodoText);

  // Changes a task as another application would: `edit` gets the component
  // as read, and it is written back whole.
  bool changeTask(const std::string& listUid, const std::string& uid,
                  const std::function<void(ICalComponent*)>& edit);

  // Marks a task completed, as a task application does.
  bool completeTask(const std::string& listUid, const std::string& uid);

  bool removeTask(const std::string& listUid, const std::string& uid);
};

}  // namespace kivo::hosttest
