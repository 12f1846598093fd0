#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/line_reader.h"
#include "common/settings.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/open_event_store.h"
#include "reminders/sync.h"

int main(int, char* argv[]) {
  // A run allocates and frees in bursts (the request, the fetched files, the
  // replies), and every page the kernel hands out anew costs a fault. Keep
  // freed memory, large blocks included, for the next burst instead of
  // giving it back. 32 MiB is the largest threshold glibc accepts (it
  // refuses a larger one and keeps its own).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  kivo::Settings settings = kivo::loadSettings();
  std::unique_ptr<kivo::EventStore> store = kivo::openToolStore(settings, "kivo-reminders", argv);
  // Only the build that goes on names them, so they are named once.
  kivo::reportSettingsProblems(settings, "kivo-reminders");
  std::unique_ptr<kivo::LocalTime> localTime = kivo::systemLocalTime();
  kivo::LineReader input(STDIN_FILENO);
  kivo::runSync(*store, *localTime, input, STDOUT_FILENO);
  // Every reply is out (written unbuffered) and a commit is complete. End
  // at once: after a time-out the store's answering thread may still be
  // busy and destroying the store would wait for it, and otherwise freeing
  // thousands of reminders one by one only delays the host.
  std::_Exit(0);
}
