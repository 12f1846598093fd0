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
                      store = kivo::openToolStore(settings, "kivo-calendar", argv);
                      // Only the build that goes on names them, so they are named once.
                      kivo::reportSettingsProblems(settings, "kivo-calendar");
                      return store;
                    },
                    STDOUT_FILENO);
  std::_Exit(0);
}
