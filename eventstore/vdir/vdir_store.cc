#include "eventstore/vdir/vdir_store.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "eventstore/answer_threads.h"
#include "eventstore/ical/libical.h"
#include "eventstore/ical/todo_editor.h"
#include "eventstore/ical/vtodo.h"
#include "eventstore/issued_states.h"
#include "eventstore/staging_ledger.h"
#include "eventstore/vdir/collection_reader.h"
#include "eventstore/vdir/event_query.h"
#include "eventstore/vdir/names.h"
#include "eventstore/vdir/problem_report.h"
#include "eventstore/vdir/store_settings.h"
#include "eventstore/vdir/store_tree.h"
#include "eventstore/vdir/store_writer.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The most an item file may hold; a larger one is not read, and the list it
// is in counts as unreadable.
constexpr std::int64_t kItemSizeLimit = 32 << 20;

// What the store remembers of a reminder it handed out: where its file is,
// which version of the file was read, and what was read from it. A reminder
// made by newReminder() has no file yet.
struct ItemState {
  bool isNew = false;
  std::string uid;  // of a new reminder: its UID and file name
  ListPath list;
  std::string fileName;
  FileStat stat;
  std::string text;
  TodoFields asRead;
  // Later files of the list (in name order) holding the same UID: the
  // reminder is read from the first, and every change goes to all of them,
  // so no stale copy survives.
  struct Copy {
    std::string fileName;
    FileStat stat;
    std::string text;
    TodoFields asRead;
  };
  std::vector<Copy> copies;
};

// The identifier of a reminder whose file has no UID: the file name without
// ".ics", hex-encoded unless it is printable ASCII, so it is stable and can
// be written as the UID when the reminder is saved.
std::string identifierFromFileName(const std::string& fileName) {
  std::string stem = fileName.substr(0, fileName.size() - 4);
  bool printable = !stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) { return c > ' ' && c < 127; });
  if (printable) return stem;
  static const char* digits = "0123456789abcdef";
  std::string hex = "file-";
  for (unsigned char c : stem) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The reminder's fields that differ from what was read from its first file,
// put over the fields of another file holding the same UID.
Reminder changesOnto(const TodoFields& copy, const TodoFields& asRead, const Reminder& reminder) {
  TodoFields wanted = fieldsAsWritten(reminder, asRead.uid, asRead.completed);
  Reminder result;
  result.identifier = reminder.identifier;
  result.listIdentifier = reminder.listIdentifier;
  result.title = wanted.title != asRead.title ? wanted.title : copy.title;
  result.notes = wanted.notes != asRead.notes ? wanted.notes : copy.notes;
  result.dueDate = wanted.due != asRead.due ? wanted.due : copy.due;
  TodoFields alarmsOnly;
  alarmsOnly.alarms = asRead.alarms;
  Reminder alarmsOf;
  alarmsOf.alarms = reminder.alarms;
  result.alarms = sameFields(alarmsOnly, alarmsOf) ? copy.alarms : reminder.alarms;
  return result;
}

// Everything the store's threads share; they hold it by shared_ptr, so a
// handler that runs late never reaches freed memory.
struct Core {
  Settings settings;
  std::shared_ptr<FileSystem> files;
  std::function<std::string()> newUnique;
  std::function<std::time_t()> now;
  int fetchThreads = 2;
  std::shared_ptr<const LocalTime> localTime;
  std::unique_ptr<ProblemReport> report;

  IssuedStates<ItemState> issued;

  std::mutex mutex;  // guards what follows
  bool recovered = false;

  const fs::path& root() const { return settings.storeRoot; }
  StoreTree tree() { return StoreTree(*files, root(), *report); }
  StoreWriter writer() { return StoreWriter(*files, root(), newUnique, *report); }

  // Rolls forward what a killed commit left, once per store.
  Status ensureRecovered() {
    {
      std::lock_guard lock(mutex);
      if (recovered) return Status::ok();
    }
    if (files->stat(root()).status().isNotFound()) return Status::ok();
    Status status = writer().recover();
    if (status.isOk()) {
      std::lock_guard lock(mutex);
      recovered = true;
    } else {
      (*report)("cannot finish what an interrupted run left: " + status.message());
    }
    return status;
  }

  // Whatever keeps the store closed is named: the host only hears "denied".
  Status openForAccess() {
    Status status = prepareForAccess();
    if (!status.isOk()) (*report)("no access to the store: " + status.message());
    return status;
  }

  // Events are only read: nothing is created, locked or recovered, and a
  // root that does not exist yet is a store without calendars.
  Status openForReading() {
    Status status = checkReadable();
    if (!status.isOk()) (*report)("no access to the store: " + status.message());
    return status;
  }

  Status checkReadable() {
    Result<FileStat> info = files->stat(root());
    if (info.status().isNotFound()) return Status::ok();
    if (!info.isOk()) return info.status();
    if (!info.value().isDirectory) return Status::corrupt("the store " + root().string() + " is not a directory");
    return files->listDirectory(root()).status();
  }

  Status prepareForAccess() {
    Result<FileStat> info = files->stat(root());
    if (info.isOk() && !info.value().isDirectory) {
      return Status::corrupt("the store " + root().string() + " is not a directory");
    }
    if (!info.isOk() && !info.status().isNotFound()) return info.status();
    if (info.isOk()) {
      Status access = files->checkReadWrite(root());
      if (!access.isOk()) return access;
    }
    if (!info.isOk() || tree().plainSubdirectories(root()).empty()) {
      Status status = writer().createFreshStore();
      if (!status.isOk()) return status;
    }
    return ensureRecovered();
  }

  Result<std::vector<ReminderRef>> fetch(const std::string& listId) {
    // A list that cannot be read whole is no answer at all: reminders
    // missing from it would be created again.
    auto unreadable = [&](const Status& why) { return why.within("cannot read the list " + listId); };
    Status recovered = ensureRecovered();
    if (!recovered.isOk()) return unreadable(recovered);
    std::optional<ListPath> list = parseListIdentifier(listId);
    if (!list) return Status::notFound("no list " + listId + " in this store");
    fs::path directory = tree().collectionPath(*list);
    Result<std::vector<std::string>> listed = listItemFiles(*files, directory);
    if (!listed.isOk()) return unreadable(listed.status());
    std::vector<std::string>& names = listed.value();

    // Each reminder is built where its file is read, so nothing is copied
    // afterwards; a slot stays empty for a file that is not a reminder.
    std::vector<ReminderRef> found(names.size());
    std::vector<std::shared_ptr<const ItemState>> states(names.size());
    std::mutex failureMutex;
    std::optional<Status> failure;
    Status opened = readItemFiles(*files, directory, names, fetchThreads, kItemSizeLimit,
                                      [&](size_t i, Result<FileContent>& content) {
      if (!content.isOk()) {
        std::lock_guard lock(failureMutex);
        if (!failure) failure = content.status();
        return false;  // the answer is a failure now; stop reading
      }
      std::optional<TodoFields> fields = readTodo(content.value().data);
      if (!fields) return true;
      auto reminder = std::make_shared<Reminder>(reminderWithFields(*fields));
      if (!fields->uid) reminder->identifier = identifierFromFileName(names[i]);
      reminder->listIdentifier = listId;
      states[i] = std::make_shared<const ItemState>(ItemState{false, "", *list, std::move(names[i]),
                                                              content.value().stat, std::move(content.value().data),
                                                              std::move(*fields), {}});
      reminder->storeState = states[i];
      found[i] = std::move(reminder);
      return true;
    });
    if (!opened.isOk()) return unreadable(opened);
    if (failure) return unreadable(*failure);

    joinDuplicates(listId, found, states);
    std::erase(found, nullptr);
    std::erase(states, nullptr);
    issued.issueAll(states);
    return found;
  }

  // Files of one list with the same UID are one reminder: the first in name
  // order stands for it and the later ones become its copies.
  void joinDuplicates(const std::string& listId, std::vector<ReminderRef>& found,
                      std::vector<std::shared_ptr<const ItemState>>& states) {
    std::unordered_map<std::string_view, size_t> first;
    std::vector<std::pair<size_t, size_t>> duplicates;  // (first, later)
    for (size_t i = 0; i < found.size(); ++i) {
      if (!found[i] || !states[i]->asRead.uid) continue;
      auto [at, inserted] = first.emplace(*states[i]->asRead.uid, i);
      if (!inserted) duplicates.emplace_back(at->second, i);
    }
    if (duplicates.empty()) return;
    std::unordered_map<size_t, ItemState> joined;
    for (auto [original, later] : duplicates) {
      auto entry = joined.try_emplace(original, *states[original]);
      const ItemState& copy = *states[later];
      entry.first->second.copies.push_back({copy.fileName, copy.stat, copy.text, copy.asRead});
      (*report)("in the list " + listId + ", " + states[original]->fileName + " and " + copy.fileName +
           " hold the same UID; the reminder is read from " + states[original]->fileName +
           " and every change to it is written to both");
      found[later] = nullptr;
      states[later] = nullptr;
    }
    for (auto& [index, state] : joined) {
      states[index] = std::make_shared<const ItemState>(std::move(state));
      found[index]->storeState = states[index];
    }
  }
};

// One staged save or removal; both for a reminder moved to another list.
struct StagedChange {
  ReminderRef reminder;
  std::optional<ItemWrite> write;
  std::optional<ItemRemoval> removal;
  TodoFields written;  // the fields as saved, what the file holds after the commit
  bool removes = false;  // a removal: the reminder has no file after the commit
  // The same for the later files holding the reminder's UID.
  std::vector<ItemWrite> copyWrites;
  std::vector<ItemRemoval> copyRemovals;
  std::shared_ptr<const ItemState> before;
  std::vector<ItemState::Copy> copiesAfter;  // their texts and fields after the commit
};

class VdirStore : public EventStore {
 public:
  explicit VdirStore(std::shared_ptr<Core> core) : core_(std::move(core)), staged_(core_->issued) {}

  ~VdirStore() override { answers_.joinAll(); }

  void requestAccess(EntityType type, AccessHandler handler) override {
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
    if (!isPlainName(name)) return Status::invalid("cannot make a directory name for the list");
    Status made = core_->writer().createDirectoryWith(
        tree.accountPath(accountIdentifier), name,
        {{"displayname", title}, {std::string(kCollectionSettingsFile), collectionSettingsText({false, true})}});
    if (!made.isOk()) return made;
    return ReminderList{listIdentifier({accountIdentifier, name}), title, accountIdentifier};
  }

  void fetchReminders(const ReminderList& list, FetchHandler handler) override {
    answers_.spawn(
        [core = core_, listId = list.identifier, handler = std::move(handler)] { handler(core->fetch(listId)); });
  }

  ReminderRef newReminder() override {
    auto reminder = std::make_shared<Reminder>();
    ItemState state;
    state.isNew = true;
    state.uid = core_->newUnique();
    reminder->identifier = state.uid;
    reminder->storeState = core_->issued.issue(std::move(state));
    return reminder;
  }

  Status saveReminder(const ReminderRef& reminder) override {
    Result<std::shared_ptr<const ItemState>> opened = staged_.openSave(reminder);
    if (!opened.isOk()) return opened.status();
    std::shared_ptr<const ItemState> state = std::move(opened.value());
    std::optional<ListPath> list = parseListIdentifier(reminder->listIdentifier);
    if (!list || !listExists(*list)) {
      return Status::notFound("the list \"" + reminder->listIdentifier + "\" does not exist");
    }

    // The identifier is the file's UID (or stands in for a missing one); a
    // reminder whose identifier was changed cannot be written consistently.
    std::string identifier = state->isNew ? state->uid
                                          : state->asRead.uid.value_or(identifierFromFileName(state->fileName));
    if (reminder->identifier != identifier) return Status::invalid("the reminder's identifier was changed");
    if (state->isNew && !isItemFileName(state->uid + ".ics")) {
      return Status::invalid("cannot make a file name for the reminder");
    }

    StagedChange change;
    change.reminder = reminder;
    change.written = fieldsAsWritten(*reminder, state->isNew ? std::optional(state->uid) : state->asRead.uid,
                                     state->asRead.completed);
    bool moved = !state->isNew && !(state->list.account == list->account && state->list.collection == list->collection);
    if (!state->isNew && !moved && sameFields(state->asRead, *reminder)) {
      staged_.unstage(reminder.get());  // as it is on disk: nothing to write
      return Status::ok();
    }
    change.before = state;
    for (const ItemState::Copy& copy : state->copies) {
      // Each copy gets the fields that changed, and keeps the others.
      Reminder changed = changesOnto(copy.asRead, state->asRead, *reminder);
      change.copiesAfter.push_back(copy);
      if (sameFields(copy.asRead, changed)) continue;
      Result<std::string> text = renderUpdatedTodo(copy.text, copy.asRead, changed, identifier, core_->now());
      if (!text.isOk()) return text.status().within(copy.fileName);
      change.copyWrites.push_back(ItemWrite{state->list, copy.fileName, text.value(), copy.stat});
      change.copiesAfter.back().text = std::move(text.value());
      change.copiesAfter.back().asRead = fieldsAsWritten(changed, copy.asRead.uid, copy.asRead.completed);
    }
    Result<std::string> content =
        state->isNew ? renderNewTodo(*reminder, state->uid, core_->now())
                     : renderUpdatedTodo(state->text, state->asRead, *reminder, identifier, core_->now());
    if (!content.isOk()) return content.status();
    if (state->isNew) {
      change.write = ItemWrite{*list, state->uid + ".ics", std::move(content.value()), std::nullopt};
    } else if (moved) {
      change.write = ItemWrite{*list, state->fileName, std::move(content.value()), std::nullopt};
      change.removal = ItemRemoval{state->list, state->fileName, state->stat};
    } else {
      change.write = ItemWrite{*list, state->fileName, std::move(content.value()), state->stat};
    }
    staged_.stage(std::move(change));
    return Status::ok();
  }

  Status removeReminder(const ReminderRef& reminder) override {
    Result<std::shared_ptr<const ItemState>> opened = staged_.openRemoval(reminder);
    if (!opened.isOk()) return opened.status();
    std::shared_ptr<const ItemState> state = std::move(opened.value());
    if (!state) return Status::ok();  // never written: forgetting it was removing it
    StagedChange change;
    change.reminder = reminder;
    // A file holding other components keeps them: only the reminder's VTODO
    // (and its overrides) leave it.
    change.removes = true;
    if (std::optional<std::string> rest = textWithoutTodo(state->text)) {
      change.write = ItemWrite{state->list, state->fileName, std::move(*rest), state->stat};
    } else {
      change.removal = ItemRemoval{state->list, state->fileName, state->stat};
    }
    for (const ItemState::Copy& copy : state->copies) {
      if (std::optional<std::string> rest = textWithoutTodo(copy.text)) {
        change.copyWrites.push_back(ItemWrite{state->list, copy.fileName, std::move(*rest), copy.stat});
      } else {
        change.copyRemovals.push_back(ItemRemoval{state->list, copy.fileName, copy.stat});
      }
    }
    staged_.stage(std::move(change));
    return Status::ok();
  }

  Status commit() override {
    std::vector<StagedChange> changes = staged_.takeAll();
    Batch batch;
    for (StagedChange& change : changes) {
      if (change.write) batch.writes.push_back(std::move(*change.write));
      for (ItemWrite& write : change.copyWrites) batch.writes.push_back(std::move(write));
      if (change.removal) batch.removals.push_back(*change.removal);
      for (const ItemRemoval& removal : change.copyRemovals) batch.removals.push_back(removal);
    }
    if (batch.empty()) return Status::ok();
    Status status = core_->writer().commit(batch);
    if (status.isOk()) rememberCommitted(changes, batch);
    return status;
  }

  // Reads only: a store that does not exist yet holds no events.
  Result<std::vector<Event>> events(Instant start, Instant end) override {
    StoreTree tree = core_->tree();
    SpanCacheOptions cache{core_->settings.cacheDirectory, [core = core_] { return std::int64_t{core->now()}; },
                           core_->newUnique};
    return queryEvents(*core_->files, tree, *core_->localTime, start, end, core_->fetchThreads, *core_->report,
                       &cache);
  }

 private:
  static ReminderList listOf(const CollectionInfo& collection) {
    return {listIdentifier(collection.path), collection.title, collection.path.account};
  }

  // Checked once per list and run; the commit checks again.
  bool listExists(const ListPath& list) {
    std::string identifier = listIdentifier(list);
    if (existingLists_.count(identifier)) return true;
    Result<FileStat> info = core_->files->stat(core_->tree().collectionPath(list));
    if (!info.isOk() || !info.value().isDirectory) return false;
    existingLists_.insert(identifier);
    return true;
  }

  // Written reminders now stand for their new files, so saving them again
  // in a later commit updates those files.
  // `batch.writes` holds the writes of `changes` in the same order: each
  // change's own write, then those of its copies.
  void rememberCommitted(std::vector<StagedChange>& changes, Batch& batch) {
    size_t next = 0;
    for (StagedChange& change : changes) {
      ItemWrite* own = change.write ? &batch.writes[next++] : nullptr;
      size_t firstCopy = next;
      next += change.copyWrites.size();
      if (change.removes || (!own && change.copyWrites.empty())) continue;
      ItemState state;
      if (own) {
        Result<FileStat> info = core_->files->stat(core_->tree().collectionPath(own->list) / own->fileName);
        if (!info.isOk()) continue;
        state.list = own->list;
        state.fileName = own->fileName;
        state.stat = info.value();
        state.text = std::move(own->content);
        state.asRead = std::move(change.written);
      } else {
        state = *change.before;
      }
      state.copies = std::move(change.copiesAfter);
      for (size_t i = firstCopy; i < next; ++i) {
        const ItemWrite& write = batch.writes[i];
        Result<FileStat> info = core_->files->stat(core_->tree().collectionPath(write.list) / write.fileName);
        for (ItemState::Copy& copy : state.copies) {
          if (copy.fileName == write.fileName && info.isOk()) copy.stat = info.value();
        }
      }
      change.reminder->storeState = core_->issued.issue(std::move(state));
    }
  }

  std::shared_ptr<Core> core_;
  std::vector<std::string> listsReturned_;
  std::unordered_set<std::string> existingLists_;
  StagingLedger<ItemState, StagedChange> staged_;
  AnswerThreads answers_;
};

}  // namespace

std::unique_ptr<EventStore> openVdirStore(const Settings& settings) { return openVdirStore(settings, {}); }

std::unique_ptr<EventStore> openVdirStore(const Settings& settings, VdirStoreOptions options) {
  prepareLibical();
  auto core = std::make_shared<Core>();
  core->settings = settings;
  core->files = options.fileSystem ? options.fileSystem : posixFileSystem();
  core->newUnique = options.newUnique ? options.newUnique : randomUuid;
  core->now = options.now ? options.now : [] { return std::time(nullptr); };
  core->fetchThreads = options.fetchThreads;
  core->localTime = options.localTime ? options.localTime : std::shared_ptr<const LocalTime>(systemLocalTime());
  core->report = std::make_unique<ProblemReport>(options.report);
  return std::make_unique<VdirStore>(std::move(core));
}

}  // namespace kivo
