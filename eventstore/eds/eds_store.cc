/*
 * Implements the event store on a source registry that is connected only when access is requested.
 * The request runs on its own thread, stores the registry and hands it to the reminders object;
 * until then event reads and list creation are denied, and the list and account queries come back
 * empty. A mutex guards the registry pointer, which stays set for the store's life once a
 * connection succeeds. Reminder calls are passed straight to the reminders object.
 */
#include "eventstore/eds/eds_store.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "eventstore/answer_threads.h"
#include "eventstore/eds/eds_event_query.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/eds_list_creation.h"
#include "eventstore/eds/eds_reminders.h"
#include "eventstore/eds/eds_sources.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/registry_connection.h"
#include "eventstore/ical/local_time.h"

namespace kivo {
namespace {

// The zone name of TZ (":" prefix allowed) or of the /etc/localtime link.
std::string systemZoneName() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) return tz[0] == ':' ? tz + 1 : tz;
  char target[512];
  // readlink() adds no terminating zero, so the string below is built from the returned length. A
  // negative length, as when the path is no link, gives an empty name.
  ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
  if (length <= 0) return {};
  std::string path(target, static_cast<size_t>(length));
  const std::string marker = "zoneinfo/";
  size_t at = path.find(marker);
  // For "/usr/share/zoneinfo/Europe/Berlin" the marker is found at 11 and is 9 long, so the name
  // starts at 20: "Europe/Berlin". Searching for the marker also handles relative links.
  return at == std::string::npos ? std::string() : path.substr(at + marker.size());
}

class EdsStore : public EventStore {
 public:
  explicit EdsStore(EdsStoreOptions options) : options_(std::move(options)) {
    // The defaults are filled in before the reminders object is built, because it is given the
    // zone name and the report function from these options.
    if (!options_.report) options_.report = toStandardError;
    if (!options_.localTime) options_.localTime = systemLocalTime();
    if (options_.localZoneName.empty()) options_.localZoneName = systemZoneName();
    reminders_ = std::make_unique<EdsReminders>(
        EdsReminderOptions{options_.localZoneName, {}, options_.report, options_.stateDirectory});
  }

  ~EdsStore() override {
    // The access threads use `this` and attach the registry to `reminders_`, so they must end
    // before that object goes.
    answers_.joinAll();
    reminders_.reset();  // waits for its fetches
  }

  void requestAccess(EntityType, AccessHandler handler) override {
    // The entity type plays no part: one connection serves both events and reminders. A failure is
    // reported before the handler hears of it.
    answers_.spawn([this, handler = std::move(handler)] {
      Status connected = connect();
      if (!connected.isOk()) options_.report(connected.message());
      handler(connected.isOk(), connected.isOk() ? std::nullopt : std::optional(connected.message()));
    });
  }

  Result<std::vector<Event>> events(Instant start, Instant end) override {
    ESourceRegistry* registry = connectedRegistry();
    if (!registry) return Status::denied("the Evolution Data Server store is not connected");
    ICalTimezone* zone = nullptr;
    if (!options_.localZoneName.empty()) {
      // The zone stays null when the name is empty or libical does not know it.
      zone = i_cal_timezone_get_builtin_timezone(options_.localZoneName.c_str());  // owned by libical
    }
    EdsEventQueryContext context{registry, options_.localTime.get(), zone, options_.report};
    return queryEdsEvents(context, start, end);
  }

  std::vector<ReminderList> reminderLists() override {
    ESourceRegistry* registry = connectedRegistry();
    std::vector<ReminderList> lists = registry ? enabledTaskLists(registry) : std::vector<ReminderList>{};
    // Remembers what the caller was last shown, for saveNewReminderList() to pass on. Without a
    // connection this becomes empty too.
    listsReturned_.clear();
    for (const ReminderList& list : lists) listsReturned_.push_back(list.identifier);
    return lists;
  }

  std::optional<ReminderList> defaultListForNewReminders() override {
    ESourceRegistry* registry = connectedRegistry();
    return registry ? defaultTaskList(registry) : std::nullopt;
  }

  std::vector<Account> accounts() override {
    ESourceRegistry* registry = connectedRegistry();
    return registry ? taskListAccounts(registry) : std::vector<Account>{};
  }

  Result<ReminderList> saveNewReminderList(const std::string& title, const std::string& accountIdentifier) override {
    ESourceRegistry* registry = connectedRegistry();
    if (!registry) return Status::denied("the Evolution Data Server store is not connected");
    return createTaskListOnce(registry, title, accountIdentifier, listsReturned_);
  }

  // Reminders: see EdsReminders for what a commit guarantees here.
  void fetchReminders(const ReminderList& list, FetchHandler handler) override {
    reminders_->fetch(list.identifier, std::move(handler));
  }
  ReminderRef newReminder() override { return reminders_->newReminder(); }
  Status saveReminder(const ReminderRef& reminder) override { return reminders_->save(reminder); }
  Status removeReminder(const ReminderRef& reminder) override { return reminders_->remove(reminder); }
  Status commit() override { return reminders_->commit(); }

 private:
  Status connect() {
    // Held during the whole connection attempt, so a second request waits and then finds the
    // registry set instead of connecting again. connectedRegistry() waits here as well. A failed
    // attempt leaves `registry_` empty, and the next request tries anew.
    std::lock_guard lock(mutex_);
    if (registry_) return Status::ok();
    Result<GObjectPtr<ESourceRegistry>> registry = connectSourceRegistry();
    if (!registry.isOk()) return registry.status();
    registry_ = std::move(registry.value());
    reminders_->attach(registry_.get());
    return Status::ok();
  }

  ESourceRegistry* connectedRegistry() {
    std::lock_guard lock(mutex_);
    // The bare pointer outlives the lock because connect() sets `registry_` once and nothing
    // replaces it before the store is destroyed.
    return registry_.get();
  }

  EdsStoreOptions options_;
  std::mutex mutex_;
  GObjectPtr<ESourceRegistry> registry_;
  AnswerThreads answers_;
  // The lists reminderLists() returned when last called.
  std::vector<std::string> listsReturned_;
  std::unique_ptr<EdsReminders> reminders_;
};

}  // namespace

std::unique_ptr<EventStore> openEdsStore(const Settings&, EdsStoreOptions options) {
  return std::make_unique<EdsStore>(std::move(options));
}

}  // namespace kivo
