// A second process on the test's private session, for tests of list
// creation between processes. With the session's environment:
//   eds_list_tool lists
//     prints each reminders list of a newly opened store: uid<TAB>title<TAB>account
//   eds_list_tool create <title> <account>
//     opens the store, reads its lists, prints "ready", waits for a line on
//     standard input, then creates the list and prints its uid (or
//     "error: ..." and exits 1)
//   eds_list_tool commit <uid>
//     opens the store, prints "ready", waits for a line on standard input,
//     then reads the list, adds a reminder to it and commits: prints
//     "committed" (or "error: ..." and exits 1)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "eventstore/access.h"
#include "eventstore/eds/eds_store.h"

using namespace kivo;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "lists" && argc == 2) && !(mode == "create" && argc == 4) && !(mode == "commit" && argc == 3)) {
    std::cerr << "usage: eds_list_tool lists | create <title> <account> | commit <uid>\n";
    return 2;
  }
  EdsStoreOptions options;
  options.localZoneName = "UTC";
  std::unique_ptr<EventStore> store = openEdsStore(Settings{}, options);
  if (awaitAccess(*store, EntityType::Event, std::chrono::seconds(30)) != AccessOutcome::Granted) {
    std::cout << "error: no access to the store" << std::endl;
    return 1;
  }
  std::vector<ReminderList> lists = store->reminderLists();
  if (mode == "lists") {
    for (const ReminderList& list : lists) {
      std::cout << list.identifier << '\t' << list.title << '\t' << list.accountIdentifier.value_or("") << '\n';
    }
    std::cout << std::flush;
    return 0;
  }
  std::cout << "ready" << std::endl;
  std::string go;
  if (!std::getline(std::cin, go)) return 1;
  if (mode == "commit") {
    auto list = std::find_if(lists.begin(), lists.end(), [&](const ReminderList& l) { return l.identifier == argv[2]; });
    if (list == lists.end()) {
      std::cout << "error: no list " << argv[2] << std::endl;
      return 1;
    }
    Result<std::vector<ReminderRef>> fetched = fetchWithin(*store, *list, std::chrono::seconds(30));
    ReminderRef reminder = store->newReminder();
    reminder->listIdentifier = list->identifier;
    reminder->title = "From process " + std::to_string(::getpid());
    Status status = fetched.isOk() ? store->saveReminder(reminder) : fetched.status();
    if (status.isOk()) status = store->commit();
    std::cout << (status.isOk() ? "committed" : "error: " + status.message()) << std::endl;
    return status.isOk() ? 0 : 1;
  }
  Result<ReminderList> made = store->saveNewReminderList(argv[2], argv[3]);
  if (!made.isOk()) {
    std::cout << "error: " << made.status().message() << std::endl;
    return 1;
  }
  std::cout << made.value().identifier << std::endl;
  return 0;
}
