// Times the store on generated lists: fetching N small reminders, an
// unchanged save-and-commit over all of them, and creating N in one commit.
// Prints figures; asserts nothing about time.
//
//   vdir_fetch_timing [count...]     (default: 5000 20000)

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "eventstore/access.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/vdir/vdir_store.h"

namespace {

using namespace kivo;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (all threads), in milliseconds: unlike the
// wall clock, it does not depend on what else the machine runs.
double cpuMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Each call opens the store anew on the same root, which lets a later round read what an earlier
// store object committed.
std::unique_ptr<EventStore> openAt(const std::filesystem::path& root) {
  Settings settings;
  settings.storeRoot = root;
  return openVdirStore(settings);
}

// Waits up to five minutes. A failed fetch gives an empty vector, so it appears in the figures as
// 0 read.
std::vector<ReminderRef> fetch(EventStore& store, const std::string& list) {
  Result<std::vector<ReminderRef>> reminders = fetchWithin(store, {list, "", std::nullopt}, std::chrono::minutes(5));
  return reminders.isOk() ? std::move(reminders.value()) : std::vector<ReminderRef>{};
}

// Fills a temporary store with one commit, then measures three rounds of fetching and saving it
// back unchanged. The first store lives in its own block, so it is released before the rounds open
// theirs.
void measure(int count) {
  testing::TempDir dir;
  std::filesystem::path root = dir.path() / "store";
  std::string list;
  {
    auto store = openAt(root);
    // The answer comes through a callback that refers to this local promise; waiting on its future
    // below keeps the promise alive until the answer is in.
    std::promise<bool> access;
    store->requestAccess(EntityType::Reminder, [&](bool granted, auto) { access.set_value(granted); });
    if (!access.get_future().get()) {
      std::fprintf(stderr, "no access\n");
      std::exit(1);
    }
    list = store->saveNewReminderList("KivoDek", "local").value().identifier;
    // Started after access and list creation, so neither counts towards staging.
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
      ReminderRef reminder = store->newReminder();
      reminder->listIdentifier = list;
      reminder->title = "Reminder number " + std::to_string(i);
      // The remainders keep every field valid for any count: days stop at 28, which all months
      // have. Reminder 29 falls on 2 June 2024 at 05:29.
      reminder->dueDate = DateComponents{2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60, std::nullopt, std::nullopt};
      reminder->alarms.push_back({Instant(Seconds(1704067200.0 + i * 60)), ""});
      store->saveReminder(reminder);
    }
    // Splits one running clock in two: the commit figure is the total since the start less this
    // value.
    double staged = millisecondsSince(start);
    Status committed = store->commit();
    std::printf("%6d reminders: create and stage %8.1f ms, commit %8.1f ms (%s)\n", count, staged,
                millisecondsSince(start) - staged, committed.isOk() ? "ok" : committed.message().c_str());
  }
  for (int round = 0; round < 3; ++round) {
    auto store = openAt(root);
    // Taken after the store is opened, so the fetch figure leaves out the opening.
    Clock::time_point start = Clock::now();
    double cpuStart = cpuMilliseconds();
    std::vector<ReminderRef> reminders = fetch(*store, list);
    double fetched = millisecondsSince(start);
    double fetchCpu = cpuMilliseconds() - cpuStart;
    // Nothing is changed before saving, so this measures what the store spends on reminders that
    // are already up to date.
    for (const ReminderRef& reminder : reminders) store->saveReminder(reminder);
    Status committed = store->commit();
    std::printf("%6d reminders: fetch %8.1f ms (cpu %6.1f ms, %zu read), unchanged save+commit %6.1f ms (%s)\n",
                count, fetched, fetchCpu, reminders.size(), millisecondsSince(start) - fetched,
                committed.isOk() ? "ok" : "failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  // atoi gives 0 for text that is not a number, and such an argument is then measured as an empty
  // list.
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {5000, 20000};
  for (int count : counts) measure(count);
}
