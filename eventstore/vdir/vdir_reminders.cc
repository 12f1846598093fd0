#include "eventstore/vdir/vdir_reminders.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "eventstore/ical/todo_editor.h"
#include "eventstore/ical/vtodo.h"
#include "eventstore/issued_states.h"
#include "eventstore/vdir/collection_reader.h"
#include "eventstore/vdir/item_index.h"
#include "eventstore/vdir/reminder_index.h"
#include "eventstore/vdir/vdir_core.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The most an item file may hold; a larger one is not read, and the list it
// is in counts as unreadable.
constexpr std::int64_t kItemSizeLimit = 32 << 20;

}  // namespace

// What the store remembers of a reminder it handed out: where its file is,
// which version of the file was read, and what was read from it. A reminder
// made by newReminder() has no file yet.
struct VdirItemState {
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
    std::optional<std::uint64_t> unreadTextHash;  // as below
  };
  std::vector<Copy> copies;
  // Set when the fields came from the index and `text` was not read: the
  // checksum of the bytes they were read from.
  std::optional<std::uint64_t> unreadTextHash;
};

namespace {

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

}  // namespace

// What the reminders' fetch threads share with the store.
struct VdirReminderCore {
  std::shared_ptr<VdirCore> store;
  IssuedStates<VdirItemState> issued;

  Result<std::vector<ReminderRef>> fetch(const std::string& listId) {
    // A list that cannot be read whole is no answer at all: reminders
    // missing from it would be created again.
    auto unreadable = [&](const Status& why) { return why.within("cannot read the list " + listId); };
    Status recovered = store->ensureRecovered();
    if (!recovered.isOk()) return unreadable(recovered);
    std::optional<ListPath> list = parseListIdentifier(listId);
    if (!list) return Status::notFound("no list " + listId + " in this store");
    fs::path directory = store->tree().collectionPath(*list);
    Result<std::vector<std::string>> listed = listItemFiles(*store->files, directory);
    if (!listed.isOk()) return unreadable(listed.status());
    std::vector<std::string>& names = listed.value();

    // Each reminder is built where its file is read, or taken from the
    // index, so nothing is copied afterwards; a slot stays empty for a file
    // that is not a reminder.
    std::vector<ReminderRef> found(names.size());
    std::vector<std::shared_ptr<const VdirItemState>> states(names.size());
    CacheOptions cache = store->cacheOptions();
    std::optional<fs::path> absolute = absoluteCollectionPath(directory);
    CollectionIndex index(*store->files, absolute ? &cache : nullptr,
                          IndexKey{kReminderIndexKind, absolute.value_or(fs::path()),
                                   absolute ? store->zoneContext() : 0});
    std::vector<size_t> unread = takeIndexed(index, directory, listId, *list, names, found, states);
    std::vector<std::string> toRead;
    toRead.reserve(unread.size());
    for (size_t i : unread) toRead.push_back(names[i]);
    std::mutex failureMutex;
    std::optional<Status> failure;
    Status opened = readItemFiles(*store->files, directory, toRead, store->fetchThreads, kItemSizeLimit,
                                  [&](size_t k, Result<FileContent>& content) {
      if (!content.isOk()) {
        std::lock_guard lock(failureMutex);
        if (!failure) failure = content.status();
        return false;  // the answer is a failure now; stop reading
      }
      size_t i = unread[k];
      std::optional<TodoFields> fields = readTodo(content.value().data);
      index.record(names[i], content.value().stat, content.value().data, encodeTodoPayload(fields));
      if (!fields) return true;
      found[i] = makeReminder(listId, *list, std::move(names[i]), content.value().stat,
                              std::move(content.value().data), std::nullopt, std::move(*fields), states[i]);
      return true;
    });
    if (!opened.isOk()) return unreadable(opened);
    if (failure) return unreadable(*failure);
    if (Status saved = index.save(); !saved.isOk()) {
      (*store->report)("the reminders index is not kept: " + saved.message());
    }

    joinDuplicates(listId, found, states);
    std::erase(found, nullptr);
    std::erase(states, nullptr);
    issued.issueAll(states);
    return found;
  }

  ReminderRef makeReminder(const std::string& listId, const ListPath& list, std::string fileName, const FileStat& stat,
                           std::string text, std::optional<std::uint64_t> unreadTextHash, TodoFields fields,
                           std::shared_ptr<const VdirItemState>& state) {
    auto reminder = std::make_shared<Reminder>(reminderWithFields(fields));
    if (!fields.uid) reminder->identifier = identifierFromFileName(fileName);
    reminder->listIdentifier = listId;
    state = std::make_shared<const VdirItemState>(VdirItemState{false, "", list, std::move(fileName), stat,
                                                                std::move(text), std::move(fields), {},
                                                                unreadTextHash});
    reminder->storeState = state;
    return reminder;
  }

  // Builds the reminders of the files that the index remembers at their
  // present version, without reading them, on the fetch threads; gives the
  // positions of the files still to read, in name order.
  std::vector<size_t> takeIndexed(CollectionIndex& index, const fs::path& directory, const std::string& listId,
                                  const ListPath& list, std::vector<std::string>& names,
                                  std::vector<ReminderRef>& found,
                                  std::vector<std::shared_ptr<const VdirItemState>>& states) {
    // Without remembered entries every file is read, and reading takes its
    // version: no stat before.
    Result<std::shared_ptr<DirectoryHandle>> opened =
        index.rememberedAny() ? store->files->openDirectory(directory) : Status::notFound("nothing remembered");
    std::vector<char> taken(names.size(), 0);
    if (opened.isOk()) {
      forEachInParallel(names.size(), store->fetchThreads, [&](size_t i) {
        Result<FileStat> now = opened.value()->stat(names[i]);
        const IndexEntryView* entry = now.isOk() ? index.valid(names[i], now.value()) : nullptr;
        std::optional<std::optional<TodoFields>> fields = entry ? decodeTodoPayload(entry->payload) : std::nullopt;
        if (!fields) return;
        taken[i] = 1;
        if (*fields) {
          found[i] = makeReminder(listId, list, std::move(names[i]), entry->version, "", entry->contentHash,
                                  std::move(**fields), states[i]);
        }
      });
    }
    std::vector<size_t> unread;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!taken[i]) unread.push_back(i);
    }
    return unread;
  }

  // The text of an item file as the fetch saw it: read now when the fetch
  // took its fields from the index.
  Result<std::string> textOf(const ListPath& list, const std::string& fileName, const FileStat& stat,
                             const std::string& text, const std::optional<std::uint64_t>& unreadTextHash) {
    if (!unreadTextHash) return text;
    return readIndexedText(*store->files, store->tree().collectionPath(list) / fileName, stat, *unreadTextHash,
                           kItemSizeLimit);
  }

  // Files of one list with the same UID are one reminder: the first in name
  // order stands for it and the later ones become its copies.
  void joinDuplicates(const std::string& listId, std::vector<ReminderRef>& found,
                      std::vector<std::shared_ptr<const VdirItemState>>& states) {
    std::unordered_map<std::string_view, size_t> first;
    std::vector<std::pair<size_t, size_t>> duplicates;  // (first, later)
    for (size_t i = 0; i < found.size(); ++i) {
      if (!found[i] || !states[i]->asRead.uid) continue;
      auto [at, inserted] = first.emplace(*states[i]->asRead.uid, i);
      if (!inserted) duplicates.emplace_back(at->second, i);
    }
    if (duplicates.empty()) return;
    std::unordered_map<size_t, VdirItemState> joined;
    for (auto [original, later] : duplicates) {
      auto entry = joined.try_emplace(original, *states[original]);
      const VdirItemState& copy = *states[later];
      entry.first->second.copies.push_back({copy.fileName, copy.stat, copy.text, copy.asRead, copy.unreadTextHash});
      (*store->report)("in the list " + listId + ", " + states[original]->fileName + " and " + copy.fileName +
                       " hold the same UID; the reminder is read from " + states[original]->fileName +
                       " and every change to it is written to both");
      found[later] = nullptr;
      states[later] = nullptr;
    }
    for (auto& [index, state] : joined) {
      states[index] = std::make_shared<const VdirItemState>(std::move(state));
      found[index]->storeState = states[index];
    }
  }
};

// One staged save or removal; both for a reminder moved to another list.
struct VdirStagedChange {
  ReminderRef reminder;
  std::optional<ItemWrite> write;
  std::optional<ItemRemoval> removal;
  TodoFields written;  // the fields as saved, what the file holds after the commit
  bool removes = false;  // a removal: the reminder has no file after the commit
  // The same for the later files holding the reminder's UID.
  std::vector<ItemWrite> copyWrites;
  std::vector<ItemRemoval> copyRemovals;
  std::shared_ptr<const VdirItemState> before;
  std::vector<VdirItemState::Copy> copiesAfter;  // their texts and fields after the commit
  // A file found changed before "go" (when its text was read from the
  // index's version): the commit is refused with this, as it would be then.
  std::optional<Status> refusal;
};

VdirReminders::VdirReminders(std::shared_ptr<VdirCore> store)
    : store_(std::move(store)), core_(std::make_shared<VdirReminderCore>()) {
  core_->store = store_;
  staged_ = std::make_unique<StagingLedger<VdirItemState, VdirStagedChange>>(core_->issued);
}

VdirReminders::~VdirReminders() { fetches_.joinAll(); }

void VdirReminders::fetch(const std::string& listId, ReminderStore::FetchHandler handler) {
  fetches_.spawn([core = core_, listId, handler = std::move(handler)] { handler(core->fetch(listId)); });
}

ReminderRef VdirReminders::newReminder() {
  auto reminder = std::make_shared<Reminder>();
  VdirItemState state;
  state.isNew = true;
  state.uid = store_->newUnique();
  reminder->identifier = state.uid;
  reminder->storeState = core_->issued.issue(std::move(state));
  return reminder;
}

Status VdirReminders::save(const ReminderRef& reminder) {
  Result<std::shared_ptr<const VdirItemState>> opened = staged_->openSave(reminder);
  if (!opened.isOk()) return opened.status();
  std::shared_ptr<const VdirItemState> state = std::move(opened.value());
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

  VdirStagedChange change;
  change.reminder = reminder;
  change.written = fieldsAsWritten(*reminder, state->isNew ? std::optional(state->uid) : state->asRead.uid,
                                   state->asRead.completed);
  bool moved = !state->isNew && !(state->list.account == list->account && state->list.collection == list->collection);
  if (!state->isNew && !moved && sameFields(state->asRead, *reminder)) {
    staged_->unstage(reminder.get());  // as it is on disk: nothing to write
    return Status::ok();
  }
  change.before = state;
  for (const VdirItemState::Copy& copy : state->copies) {
    // Each copy gets the fields that changed, and keeps the others.
    Reminder changed = changesOnto(copy.asRead, state->asRead, *reminder);
    change.copiesAfter.push_back(copy);
    if (sameFields(copy.asRead, changed)) continue;
    Result<std::string> copyText = core_->textOf(state->list, copy.fileName, copy.stat, copy.text,
                                                 copy.unreadTextHash);
    if (!copyText.isOk()) return stageRefusal(reminder, copyText.status());
    Result<std::string> text = renderUpdatedTodo(copyText.value(), copy.asRead, changed, identifier, store_->now());
    if (!text.isOk()) return text.status().within(copy.fileName);
    change.copyWrites.push_back(ItemWrite{state->list, copy.fileName, text.value(), copy.stat});
    change.copiesAfter.back().text = std::move(text.value());
    change.copiesAfter.back().unreadTextHash.reset();
    change.copiesAfter.back().asRead = fieldsAsWritten(changed, copy.asRead.uid, copy.asRead.completed);
  }
  Result<std::string> before =
      state->isNew ? Result<std::string>(std::string())
                   : core_->textOf(state->list, state->fileName, state->stat, state->text, state->unreadTextHash);
  if (!before.isOk()) return stageRefusal(reminder, before.status());
  Result<std::string> content =
      state->isNew ? renderNewTodo(*reminder, state->uid, store_->now())
                   : renderUpdatedTodo(before.value(), state->asRead, *reminder, identifier, store_->now());
  if (!content.isOk()) return content.status();
  if (state->isNew) {
    change.write = ItemWrite{*list, state->uid + ".ics", std::move(content.value()), std::nullopt};
  } else if (moved) {
    change.write = ItemWrite{*list, state->fileName, std::move(content.value()), std::nullopt};
    change.removal = ItemRemoval{state->list, state->fileName, state->stat};
  } else {
    change.write = ItemWrite{*list, state->fileName, std::move(content.value()), state->stat};
  }
  staged_->stage(std::move(change));
  return Status::ok();
}

Status VdirReminders::remove(const ReminderRef& reminder) {
  Result<std::shared_ptr<const VdirItemState>> opened = staged_->openRemoval(reminder);
  if (!opened.isOk()) return opened.status();
  std::shared_ptr<const VdirItemState> state = std::move(opened.value());
  if (!state) return Status::ok();  // never written: forgetting it was removing it
  VdirStagedChange change;
  change.reminder = reminder;
  // A file holding other components keeps them: only the reminder's VTODO
  // (and its overrides) leave it.
  change.removes = true;
  Result<std::string> text =
      core_->textOf(state->list, state->fileName, state->stat, state->text, state->unreadTextHash);
  if (!text.isOk()) return stageRefusal(reminder, text.status());
  if (std::optional<std::string> rest = textWithoutTodo(text.value())) {
    change.write = ItemWrite{state->list, state->fileName, std::move(*rest), state->stat};
  } else {
    change.removal = ItemRemoval{state->list, state->fileName, state->stat};
  }
  for (const VdirItemState::Copy& copy : state->copies) {
    Result<std::string> copyText = core_->textOf(state->list, copy.fileName, copy.stat, copy.text,
                                                 copy.unreadTextHash);
    if (!copyText.isOk()) return stageRefusal(reminder, copyText.status());
    if (std::optional<std::string> rest = textWithoutTodo(copyText.value())) {
      change.copyWrites.push_back(ItemWrite{state->list, copy.fileName, std::move(*rest), copy.stat});
    } else {
      change.copyRemovals.push_back(ItemRemoval{state->list, copy.fileName, copy.stat});
    }
  }
  staged_->stage(std::move(change));
  return Status::ok();
}

Status VdirReminders::commit() {
  std::vector<VdirStagedChange> changes = staged_->takeAll();
  for (const VdirStagedChange& change : changes) {
    if (change.refusal) return *change.refusal;
  }
  Batch batch;
  for (VdirStagedChange& change : changes) {
    if (change.write) batch.writes.push_back(std::move(*change.write));
    for (ItemWrite& write : change.copyWrites) batch.writes.push_back(std::move(write));
    if (change.removal) batch.removals.push_back(*change.removal);
    for (const ItemRemoval& removal : change.copyRemovals) batch.removals.push_back(removal);
  }
  if (batch.empty()) return Status::ok();
  Status status = store_->writer().commit(batch);
  if (status.isOk()) rememberCommitted(changes, batch);
  return status;
}

// A change that cannot be made because its file changed since the fetch:
// staged as the refusal of the whole commit, which writes nothing.
Status VdirReminders::stageRefusal(const ReminderRef& reminder, Status why) {
  VdirStagedChange change;
  change.reminder = reminder;
  change.refusal = std::move(why);
  staged_->stage(std::move(change));
  return Status::ok();
}

// Checked once per list and run; the commit checks again.
bool VdirReminders::listExists(const ListPath& list) {
  std::string identifier = listIdentifier(list);
  if (existingLists_.count(identifier)) return true;
  Result<FileStat> info = store_->files->stat(store_->tree().collectionPath(list));
  if (!info.isOk() || !info.value().isDirectory) return false;
  existingLists_.insert(identifier);
  return true;
}

// Written reminders now stand for their new files, so saving them again
// in a later commit updates those files.
// `batch.writes` holds the writes of `changes` in the same order: each
// change's own write, then those of its copies.
void VdirReminders::rememberCommitted(std::vector<VdirStagedChange>& changes, Batch& batch) {
  size_t next = 0;
  for (VdirStagedChange& change : changes) {
    ItemWrite* own = change.write ? &batch.writes[next++] : nullptr;
    size_t firstCopy = next;
    next += change.copyWrites.size();
    if (change.removes || (!own && change.copyWrites.empty())) continue;
    VdirItemState state;
    if (own) {
      Result<FileStat> info = store_->files->stat(store_->tree().collectionPath(own->list) / own->fileName);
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
      Result<FileStat> info = store_->files->stat(store_->tree().collectionPath(write.list) / write.fileName);
      for (VdirItemState::Copy& copy : state.copies) {
        if (copy.fileName == write.fileName && info.isOk()) copy.stat = info.value();
      }
    }
    change.reminder->storeState = core_->issued.issue(std::move(state));
  }
}

}  // namespace kivo
