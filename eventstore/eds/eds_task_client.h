#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/status.h"

namespace kivo {

// The failure a GError stands for, with the service's message; frees it.
Status statusOfError(GError* error, const std::string& context);

// The VTODO components of one UID in a task list, as the service returned
// them: the master (no RECURRENCE-ID) first, then its detached instances in
// the order of their texts, so two reads of the same data compare equal.
struct TaskSeries {
  std::string uid;
  std::vector<std::string> texts;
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

  // The client of the list; null, with `status` set, when it cannot be had.
  ECalClient* client(const std::string& listUid, Status& status);

 private:
  std::string localZoneName_;
  std::mutex mutex_;
  GObjectPtr<ESourceRegistry> registry_;
  std::map<std::string, GObjectPtr<EClient>> clients_;
};

// Every VTODO of the list grouped by UID, in the order the service gave the
// first component of each UID; components without a UID are left out.
Result<std::vector<TaskSeries>> readAllSeries(ECalClient* client);

// The series of these UIDs (those the list holds): one by one when they are
// few, else from one read of the whole list.
Result<std::map<std::string, TaskSeries>> readSeries(ECalClient* client, const std::vector<std::string>& uids);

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
