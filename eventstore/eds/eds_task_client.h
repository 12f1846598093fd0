// The task lists of EDS as the reminders read and write them: clients, series of components, zones.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/task_list_channel.h"
#include "common/status.h"

namespace kivo {

// The VTODO components of one UID in a task list, as the service returned
// them: the master (no RECURRENCE-ID) first, then its detached instances in
// the order of their texts, so two reads of the same data compare equal.
struct TaskSeries {
  std::string uid;
  std::vector<std::string> texts;
};

// One task list as a run reads it: its libecal client, for writes and
// zones, and the texts of its components, read through the service's own
// interface when it speaks it, else through libecal. A list reads one way
// for the whole run, so two reads of the same data give the same texts.
class TaskList {
 public:
  // Without a channel, everything is read through the client.
  TaskList(GObjectPtr<EClient> client, std::unique_ptr<TaskListChannel> channel)
      : client_(std::move(client)), channel_(std::move(channel)) {}

  ECalClient* client() const { return E_CAL_CLIENT(client_.get()); }
  bool readsThroughService() const { return channel_ != nullptr; }

  // Every component of the list, one text each.
  Result<std::vector<std::string>> allComponents();
  // The components of one UID (master and detached instances); none when
  // the list holds no such UID.
  Result<std::vector<std::string>> componentsOf(const std::string& uid);

 private:
  GObjectPtr<EClient> client_;
  std::unique_ptr<TaskListChannel> channel_;
};

// The connections to the task lists, one per list, made on first use and
// kept for the run. Safe on any thread: the service's sync calls need no
// running main loop.
class TaskClients {
 public:
  explicit TaskClients(std::string localZoneName) : localZoneName_(std::move(localZoneName)) {}

  // Takes a reference to the registry the lists are looked up in.
  void attach(ESourceRegistry* registry);
  bool attached();

  // Whether the registry holds an enabled task list with this UID.
  bool listExists(const std::string& listUid);

  // The list; null, with `status` set, when it cannot be had.
  TaskList* list(const std::string& listUid, Status& status);

 private:
  std::string localZoneName_;
  std::mutex mutex_;
  GObjectPtr<ESourceRegistry> registry_;
  std::map<std::string, std::unique_ptr<TaskList>> lists_;
};

// Every VTODO of the list grouped by UID, in the order the service gave the
// first component of each UID; components without a UID are left out.
Result<std::vector<TaskSeries>> readAllSeries(TaskList& list);

// The series of these UIDs (those the list holds): one by one when they are
// few, else from one read of the whole list.
Result<std::map<std::string, TaskSeries>> readSeries(TaskList& list, const std::vector<std::string>& uids);

// The definition the list holds of a zone, as VTIMEZONE text; empty when
// it holds none.
std::string listZoneText(ECalClient* client, const std::string& tzid);

// The definitions the list holds of zones, each asked of the service once:
// as listZoneText gives them.
class ListZones {
 public:
  explicit ListZones(ECalClient* client) : client_(client) {}
  std::string text(const std::string& tzid);

 private:
  ECalClient* client_;
  std::map<std::string, std::string> texts_;
};

// The TZIDs that the component texts (and their alarms) name and the system's
// tzdata does not know.
std::vector<std::string> unknownZoneNames(const std::vector<std::string>& componentTexts);

}  // namespace kivo
