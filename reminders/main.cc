#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/line_reader.h"
#include "common/settings.h"
#include "eventstore/user_calendar.h"
#include "eventstore/vdir/vdir_store.h"
#include "reminders/sync.h"

int main() {
  kivo::Settings settings = kivo::loadSettings();
  kivo::reportSettingsProblems(settings, "kivo-reminders");
  std::unique_ptr<kivo::EventStore> store = kivo::openVdirStore(settings);
  std::unique_ptr<kivo::UserCalendar> calendar = kivo::systemCalendar();
  kivo::LineReader input(STDIN_FILENO);
  kivo::SyncEnd end = kivo::runSync(*store, *calendar, input, STDOUT_FILENO);
  // After a time-out the store's answering thread may still be busy, and
  // destroying the store would wait for it while the host waits for our
  // exit. The reply is already out (written unbuffered), so end at once.
  if (end == kivo::SyncEnd::AccessTimedOut || end == kivo::SyncEnd::FetchTimedOut) std::_Exit(0);
  return 0;
}
