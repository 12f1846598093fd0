// A task list read over the calendar service's D-Bus interface as iCalendar text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"
#include "common/status.h"

namespace kivo {

// A second handle on a task list, over the calendar service's own D-Bus
// interface, that reads components as the iCalendar text the service sends.
// libecal parses every component it returns and the store needs the text
// back, so for a list of thousands of tasks a read through this handle takes
// half the time of one through libecal.
//
// The interface is the service's own and not promised to stay; this one is
// EDS 3.46's. open() gives null when the service does not speak it, and the
// caller reads through libecal instead. Safe on any thread.
class TaskListChannel {
 public:
  // A channel to the list `listUid`, which the service must already have
  // open for this process (a connected ECalClient of it); null when it
  // cannot be had, with `why` saying why.
  static std::unique_ptr<TaskListChannel> open(const std::string& listUid, std::string& why);
  ~TaskListChannel();  // closes the service's side of it
  TaskListChannel(const TaskListChannel&) = delete;
  TaskListChannel& operator=(const TaskListChannel&) = delete;

  // Every component the search expression matches, one text each: a
  // master and each detached instance apart.
  Result<std::vector<std::string>> objectList(const std::string& query);

  // The components of one UID, master and detached instances, one text
  // each; none when the list holds no such UID.
  Result<std::vector<std::string>> objectsOfUid(const std::string& uid);

 private:
  TaskListChannel(GObjectPtr<GDBusConnection> bus, std::string service, std::string path)
      : bus_(std::move(bus)), service_(std::move(service)), path_(std::move(path)) {}
  // The reply, or null with `error` set.
  GVariant* call(const char* method, GVariant* parameters, const char* replyType, int timeoutMs, GError** error);

  GObjectPtr<GDBusConnection> bus_;
  std::string service_;
  std::string path_;
};

}  // namespace kivo
