// New task lists on EDS, made once however many runs ask at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/reminder_store.h"

namespace kivo {

struct TaskListCreationOptions {
  // Where the lock that serialises creation between runs lives;
  // listCreationLockDirectory() when empty.
  std::filesystem::path lockDirectory;
  // How long to wait for another run to finish creating.
  std::chrono::milliseconds lockLimit = std::chrono::seconds(30);
  // How long to wait for this process's registry to show a source that the
  // registry service already holds.
  std::chrono::milliseconds sourceShownLimit = std::chrono::seconds(10);
};

// Creates an enabled task list titled `title` under the account (a source
// that is a task list's parent: "local-stub" for lists on this computer, or
// a collection such as an online account, which creates it on its server)
// and returns it once the registry service has stored it. Runs that create
// at the same time are serialised by a lock, and under it the registry
// service's sources as they are now are read: an enabled task list titled
// `title` that is not in `listsReturned` (the identifiers reminderLists()
// gave) was made by another run meanwhile and is returned instead of a
// second one. An unknown account is NotFound; the registry's refusals keep
// its message.
Result<ReminderList> createTaskListOnce(ESourceRegistry* registry, const std::string& title,
                                        const std::string& accountIdentifier,
                                        const std::vector<std::string>& listsReturned,
                                        const TaskListCreationOptions& options = {});

}  // namespace kivo
