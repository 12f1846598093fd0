/*
 * Serves the EventStore interface from a directory tree, with one shared VdirCore that carries the
 * files, clock, name source, settings and problem report. List and account queries let the core
 * recover first and then read the tree; reminder calls pass to VdirReminders, and event queries
 * read the tree without recovery. Access requests answer on threads that the destructor joins. Two
 * calls share state: reminderLists() records the identifiers it returned, and
 * saveNewReminderList() uses them to tell a list the caller has seen from one that appeared since.
 */
#include "eventstore/vdir/vdir_store.h"

#include <algorithm>
#include <vector>

#include "eventstore/answer_threads.h"
#include "eventstore/ical/libical.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/vdir/event_query.h"
#include "eventstore/vdir/names.h"
#include "eventstore/vdir/store_settings.h"
#include "eventstore/vdir/vdir_core.h"
#include "eventstore/vdir/vdir_reminders.h"

namespace kivo {
namespace {

class VdirStore : public EventStore {
 public:
  // The initializer of reminders_ reads the member core_, because the parameter has been moved
  // from by then. core_ must therefore stay declared before reminders_.
  explicit VdirStore(std::shared_ptr<VdirCore> core) : core_(std::move(core)), reminders_(core_) {}

  // Joining here, before any member is destroyed, means that access handlers have finished while
  // the store is still whole.
  ~VdirStore() override { answers_.joinAll(); }

  void requestAccess(EntityType type, AccessHandler handler) override {
    // The lambda holds its own reference to the core and does not use the store object; the
    // handler is moved in because it runs on the other thread.
    answers_.spawn([core = core_, type, handler = std::move(handler)] {
      Status status = type == EntityType::Reminder ? core->openForAccess() : core->openForReading();
      if (!status.isOk()) {
        handler(false, status.message());
        return;
      }
      handler(true, std::nullopt);
    });
  }

  std::vector<ReminderList> reminderLists() override {
    core_->ensureRecovered();
    std::vector<ReminderList> lists;
    for (const CollectionInfo& collection : core_->tree().collections()) {
      if (collection.serves.reminders) lists.push_back(listOf(collection));
    }
    // The record is replaced, not extended, so only the latest answer counts as seen by the
    // caller.
    listsReturned_.clear();
    for (const ReminderList& list : lists) listsReturned_.push_back(list.identifier);
    return lists;
  }

  std::optional<ReminderList> defaultListForNewReminders() override {
    core_->ensureRecovered();
    std::optional<CollectionInfo> collection = core_->tree().defaultReminderList();
    if (!collection) return std::nullopt;
    return listOf(*collection);
  }

  std::vector<Account> accounts() override {
    core_->ensureRecovered();
    std::vector<Account> result;
    for (const AccountInfo& account : core_->tree().accounts()) result.push_back({account.name, account.type});
    return result;
  }

  // The account is checked before the lock is taken, so an unknown one is refused without writing.
  // held lives until the return, which keeps the title search and the creation under one lock.
  Result<ReminderList> saveNewReminderList(const std::string& title, const std::string& accountIdentifier) override {
    StoreTree tree = core_->tree();
    if (!tree.account(accountIdentifier)) return Status::notFound("no account named " + accountIdentifier);
    StoreWriter writer = core_->writer();
    Result<std::shared_ptr<FileLock>> held = writer.lock();
    if (!held.isOk()) return held.status();
    Status status = writer.recoverLocked();
    if (!status.isOk()) return status;
    // Another run may have created the list since reminderLists() answered.
    for (const CollectionInfo& collection : tree.collections()) {
      if (!collection.serves.reminders || collection.title != title) continue;
      std::string identifier = listIdentifier(collection.path);
      // A matching list missing from the record is returned as it is; one in the record is
      // skipped, so a second list with that title can be made. If reminderLists() was not called
      // before, the record is empty and the first title match is returned.
      if (std::find(listsReturned_.begin(), listsReturned_.end(), identifier) == listsReturned_.end()) {
        return listOf(collection);
      }
    }
    // What cannot be read may be that very list; a second one would split it.
    if (tree.unreadable()) {
      Status refused = Status::ioError("not creating the list \"" + title + "\": part of the store cannot be read (" +
                                     *tree.unreadable() + ")");
      (*core_->report)(refused.message());
      return refused;
    }
    std::string name = core_->newUnique();
    // The name source can be replaced through the options, so its result is checked before it
    // becomes part of a path.
    if (!isPlainName(name)) return Status::invalid("cannot make a directory name for the list");
    Status made = core_->writer().createDirectoryWith(
        tree.accountPath(accountIdentifier), name,
        {{"displayname", title}, {std::string(kCollectionSettingsFile), collectionSettingsText({false, true})}});
    if (!made.isOk()) return made;
    return ReminderList{listIdentifier({accountIdentifier, name}), title, accountIdentifier};
  }

  // Reminders: see VdirReminders for what a commit guarantees.
  void fetchReminders(const ReminderList& list, FetchHandler handler) override {
    reminders_.fetch(list.identifier, std::move(handler));
  }
  ReminderRef newReminder() override { return reminders_.newReminder(); }
  Status saveReminder(const ReminderRef& reminder) override { return reminders_.save(reminder); }
  Status removeReminder(const ReminderRef& reminder) override { return reminders_.remove(reminder); }
  Status commit() override { return reminders_.commit(); }

  // Reads only: a store that does not exist yet holds no events.
  Result<std::vector<Event>> events(Instant start, Instant end) override {
    StoreTree tree = core_->tree();
    // Lent to the query by address; it must outlive the call, which it does as a local.
    CacheOptions cache = core_->cacheOptions();
    return queryEvents(*core_->files, tree, *core_->localTime, start, end, core_->fetchThreads, *core_->report,
                       &cache);
  }

 private:
  static ReminderList listOf(const CollectionInfo& collection) {
    return {listIdentifier(collection.path), collection.title, collection.path.account};
  }

  std::shared_ptr<VdirCore> core_;
  std::vector<std::string> listsReturned_;
  VdirReminders reminders_;
  AnswerThreads answers_;
};

}  // namespace

std::unique_ptr<EventStore> openVdirStore(const Settings& settings) { return openVdirStore(settings, {}); }

std::unique_ptr<EventStore> openVdirStore(const Settings& settings, VdirStoreOptions options) {
  prepareLibical();
  auto core = std::make_shared<VdirCore>();
  core->settings = settings;
  // Each option left unset falls back to the system's own files, names, clock or time zone.
  core->files = options.fileSystem ? options.fileSystem : posixFileSystem();
  core->newUnique = options.newUnique ? options.newUnique : randomUuid;
  core->now = options.now ? options.now : [] { return std::time(nullptr); };
  core->fetchThreads = options.fetchThreads;
  core->localTime = options.localTime ? options.localTime : std::shared_ptr<const LocalTime>(systemLocalTime());
  core->report = std::make_unique<ProblemReport>(options.report);
  return std::make_unique<VdirStore>(std::move(core));
}

}  // namespace kivo
