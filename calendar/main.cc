// kivo-calendar <startISO> <endISO>: prints the calendar events of the
// window as one JSON object line and exits with status 0.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "calendar/driver.h"
#include "common/settings.h"
#include "eventstore/open_event_store.h"
#ifndef KIVO_EDS_BUILD
#include "eventstore/eds_handoff.h"
#endif

namespace {

// kivo-calendar-eds opens either store; kivo-calendar becomes it when the
// settings choose EDS.
std::unique_ptr<kivo::EventStore> openStore(const kivo::Settings& settings, [[maybe_unused]] char* argv[]) {
#ifdef KIVO_EDS_BUILD
  return kivo::openEventStore(settings);
#else
  return kivo::openStoreOrHandOverToEds(settings, "kivo-calendar", argv);
#endif
}

}  // namespace

int main(int argc, char* argv[]) {
  // A host that stops reading must not turn the exit status into a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  // Kept here, not in the driver: after a time-out the store's answering
  // thread may still run, and destroying the store would wait for it.
  std::shared_ptr<kivo::EventStore> store;
  kivo::runCalendar(args,
                    [&store, argv] {
                      // Settings and store are read only once the window is known.
                      kivo::Settings settings = kivo::loadSettings();
                      store = openStore(settings, argv);
                      // Only the build that goes on names them, so they are named once.
                      kivo::reportSettingsProblems(settings, "kivo-calendar");
                      return store;
                    },
                    STDOUT_FILENO);
  std::_Exit(0);
}
