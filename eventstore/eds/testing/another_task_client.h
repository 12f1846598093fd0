#pragma once

// Another application's client of the service's task lists, for tests that
// change tasks behind the store's back and read what the service holds.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "eventstore/eds/eds_headers.h"

namespace kivo::edstest {

class AnotherTaskClient {
 public:
  explicit AnotherTaskClient(ESourceRegistry* registry) : registry_(registry) {}
  ~AnotherTaskClient();
  AnotherTaskClient(const AnotherTaskClient&) = delete;
  AnotherTaskClient& operator=(const AnotherTaskClient&) = delete;

  // The client of the task list with this source UID, connected once.
  ECalClient* client(const std::string& listUid);
  // Imports a calendar text (zones, tasks, detached instances) as another
  // application would.
  void importText(const std::string& listUid, const std::string& text);
  void changeTitle(const std::string& listUid, const std::string& uid, const std::string& title);
  // Removes the task with every instance of it.
  void remove(const std::string& listUid, const std::string& uid);
  // The components of a UID as the service holds them, master first.
  std::vector<std::string> raw(const std::string& listUid, const std::string& uid);
  // Calls `visit` with every component of the list.
  void forEachComponent(const std::string& listUid, const std::function<void(ICalComponent*)>& visit);
  // The lists a client was connected to, by source UID.
  std::vector<std::string> lists() const;

 private:
  ESourceRegistry* registry_;
  std::map<std::string, ECalClient*> clients_;
};

}  // namespace kivo::edstest
