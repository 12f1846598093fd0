#include "eventstore/eds/eds_reminders.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "eventstore/eds/eds_commit_undo.h"
#include "eventstore/eds/eds_task_client.h"
#include "eventstore/ical/content_lines.h"
#include "eventstore/ical/libical.h"
#include "eventstore/ical/todo_editor.h"
#include "eventstore/ical/vtodo.h"
#include "eventstore/issued_states.h"

namespace kivo {

// What the store remembers of a reminder it handed out: the list and the
// components it was read from. A reminder made by newReminder() has none.
struct EdsItemState {
  bool isNew = false;
  std::string uid;
  std::string listUid;
  // As the service returned them, master first (TaskSeries order); what the
  // commit compares the list's current components with.
  std::vector<std::string> components;
  // The VTIMEZONEs of the zones only the list defines that the components use.
  std::string zoneTexts;
  TodoFields asRead;

  // A calendar of those zones and the components: what was read, and what
  // an update edits. Made when needed: a fetch of thousands of reminders
  // would otherwise hold every text twice.
  std::string calendarText() const {
    std::string text;
    appendCalendarText(text, zoneTexts, components);
    return text;
  }
  static void appendCalendarText(std::string& text, const std::string& zones,
                                 const std::vector<std::string>& components) {
    text += "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    text += zones;
    for (const std::string& component : components) text += component;
    text += "END:VCALENDAR\r\n";
  }
};

// One staged save or removal; both for a reminder moved to another list.
struct EdsStagedChange {
  ReminderRef reminder;
  std::shared_ptr<const EdsItemState> before;
  std::string targetList;                  // where the reminder is after the commit; empty when removed
  std::vector<std::string> createTexts;    // its components, to create in targetList
  std::optional<std::string> modifyText;   // its component, changed in place
  bool removeFromBefore = false;           // its components leave before->listUid
  std::vector<std::string> zones;          // TZIDs of the VTIMEZONEs targetList needs for what is written
};

struct EdsReminderCore {
  EdsReminderOptions options;
  TaskClients clients;
  CommitRecords records;

  IssuedStates<EdsItemState> issued;

  explicit EdsReminderCore(EdsReminderOptions o)
      : options(std::move(o)),
        clients(options.localZoneName),
        records(options.stateDirectory.empty() ? CommitRecords::defaultDirectory() : options.stateDirectory,
                posixFileSystem()) {}

  void report(const std::string& line) const {
    if (options.report) options.report(line);
  }

  // Undoes a commit to the list that left its undo record behind; under
  // the records' lock, so a commit another run is making is waited for.
  Status undoUnfinishedCommit(const std::string& listUid, TaskList& list) {
    if (!records.mayExist(listUid)) return Status::ok();
    Result<std::shared_ptr<FileLock>> lock = records.lock();
    if (!lock.isOk()) return lock.status();
    Result<std::optional<CommitUndoRecord>> record = records.read(listUid);
    if (!record.isOk()) {
      if (!record.status().isCorrupt()) return record.status();
      report(record.status().message());  // moved aside: the list is read as it is
      return Status::ok();
    }
    if (!record.value()) return Status::ok();  // another run finished it meanwhile
    Status undone = undoCommit(list, *record.value(), [this](const std::string& line) { report(line); });
    if (!undone.isOk()) return undone;
    report("the list " + listUid + ": a commit that did not finish was undone");
    return records.remove(listUid);
  }

  // The state of a series read from the list, with its fields; nothing when
  // it holds no VTODO that reads as a reminder. `scratch` is reused from
  // one series to the next.
  std::optional<EdsItemState> readState(const std::string& listUid, TaskSeries series, ListZones& zones,
                                        std::string& scratch) {
    std::string zoneTexts;
    for (const std::string& name : unknownZoneNames(series.texts)) zoneTexts += zones.text(name);
    scratch.clear();
    EdsItemState::appendCalendarText(scratch, zoneTexts, series.texts);
    std::optional<TodoFields> fields = readTodo(scratch);
    if (!fields) return std::nullopt;
    EdsItemState state;
    state.uid = series.uid;
    state.listUid = listUid;
    state.components = std::move(series.texts);
    state.zoneTexts = std::move(zoneTexts);
    state.asRead = std::move(*fields);
    return state;
  }

  Result<std::vector<ReminderRef>> fetch(const std::string& listUid) {
    // A list that cannot be read whole is no answer at all: reminders
    // missing from it would be created again.
    auto unreadable = [&](const Status& why) { return why.within("cannot read the list " + listUid); };
    Status status = Status::ok();
    TaskList* list = clients.list(listUid, status);
    if (!list) return unreadable(status);
    Status undone = undoUnfinishedCommit(listUid, *list);
    if (!undone.isOk()) return unreadable(undone);
    Result<std::vector<TaskSeries>> read = readAllSeries(*list);
    if (!read.isOk()) return unreadable(read.status());
    std::vector<TaskSeries>& all = read.value();
    std::vector<ReminderRef> found;
    std::vector<std::shared_ptr<const EdsItemState>> states;
    found.reserve(all.size());
    states.reserve(all.size());
    ListZones zones(list->client());
    std::string scratch;
    for (TaskSeries& series : all) {
      std::optional<EdsItemState> state = readState(listUid, std::move(series), zones, scratch);
      if (!state) continue;
      auto reminder = std::make_shared<Reminder>(reminderWithFields(state->asRead));
      reminder->identifier = state->uid;
      reminder->listIdentifier = listUid;
      states.push_back(std::make_shared<const EdsItemState>(std::move(*state)));
      reminder->storeState = states.back();
      found.push_back(std::move(reminder));
    }
    issued.issueAll(states);
    return found;
  }
};

namespace {

// The VTODOs and VTIMEZONEs of a calendar text the renderer wrote, cut
// from the text (parsing it would cost a first sync of thousands of
// reminders more than the service's write).
struct RenderedParts {
  std::vector<std::string> todos;
  std::vector<std::pair<std::string, std::string>> zones;  // TZID, text
};

std::optional<RenderedParts> partsOf(const std::string& text) {
  ContentLines content = splitContentLines(text);
  RenderedParts parts;
  for (size_t i = 0; i < content.components.size(); ++i) {
    const ComponentSpan& span = content.components[i];
    bool topLevel = span.parent >= 0 && content.components[static_cast<size_t>(span.parent)].parent < 0 &&
                    nameIs(content.components[static_cast<size_t>(span.parent)].name, "VCALENDAR");
    if (!topLevel || !span.closed) continue;
    if (nameIs(span.name, "VTODO")) parts.todos.emplace_back(content.rawComponent(i));
    if (!nameIs(span.name, "VTIMEZONE")) continue;
    for (size_t line : content.ownLines(i)) {
      if (!nameIs(content.lines[line].name, "TZID")) continue;
      std::string unfolded = unfold(content.raw(line));
      parts.zones.emplace_back(unfolded.substr(valueStart(unfolded)), std::string(content.rawComponent(i)));
      break;
    }
  }
  if (parts.todos.empty()) return std::nullopt;
  return parts;
}

std::string describeReminder(const EdsItemState& state) {
  return state.asRead.title ? "\"" + *state.asRead.title + "\" (" + state.uid + ")" : state.uid;
}

// Components owned as a GSList, for the write calls.
class ComponentBatch {
 public:
  ComponentBatch() = default;
  ComponentBatch(const ComponentBatch&) = delete;
  ComponentBatch& operator=(const ComponentBatch&) = delete;
  ~ComponentBatch() { g_slist_free_full(list_, g_object_unref); }
  bool add(const std::string& text) {
    ICalComponent* component = i_cal_component_new_from_string(text.c_str());
    if (!component) return false;
    list_ = g_slist_prepend(list_, component);
    return true;
  }
  // In the order added.
  GSList* get() {
    if (!reversed_) list_ = g_slist_reverse(list_);
    reversed_ = true;
    return list_;
  }
  bool empty() const { return list_ == nullptr; }

 private:
  GSList* list_ = nullptr;
  bool reversed_ = false;
};

// Everything one commit does in one list.
struct ListPlan {
  // UID -> the components expected there now (empty: none may exist), and
  // the change that expects it, for the message.
  std::map<std::string, std::pair<std::vector<std::string>, const EdsStagedChange*>> checks;
  std::map<std::string, std::string> zones;  // TZID -> VTIMEZONE text
  std::vector<std::string> creates;
  std::vector<std::vector<std::string>> seriesCreates;  // masters with their detached instances
  std::vector<std::string> modifies;
  std::vector<std::string> removes;
  std::vector<std::string> written;  // UIDs created or changed, to read back
};

Status expectation(const std::string& listUid, const std::string& uid, const std::vector<std::string>& expected,
                   const TaskSeries* now, const EdsStagedChange& change) {
  if (expected.empty()) {
    if (!now) return Status::ok();
    return Status::conflict("a task with the UID " + uid + " appeared in the list " + listUid +
                            " since the reminders were read");
  }
  std::string name = change.before ? describeReminder(*change.before) : uid;
  if (!now) return Status::conflict("the reminder " + name + " was removed by another program since it was read");
  if (now->texts != expected) {
    return Status::conflict("the reminder " + name + " was changed by another program since it was read");
  }
  return Status::ok();
}

// What the commit does in each list: the checks, then the writes.
std::map<std::string, ListPlan> planCommit(const std::vector<EdsStagedChange>& changes,
                                           std::unordered_map<std::string, std::string>& zoneTexts) {
  std::map<std::string, ListPlan> plans;
  for (const EdsStagedChange& change : changes) {
    const EdsItemState& before = *change.before;
    if (!before.isNew && (change.modifyText || change.removeFromBefore)) {
      plans[before.listUid].checks[before.uid] = {before.components, &change};
    }
    if (!change.createTexts.empty()) {
      ListPlan& plan = plans[change.targetList];
      plan.checks[before.uid] = {{}, &change};
      if (change.createTexts.size() == 1) {
        plan.creates.push_back(change.createTexts.front());
      } else {
        plan.seriesCreates.push_back(change.createTexts);
      }
      plan.written.push_back(before.uid);
    }
    if (change.modifyText) {
      plans[before.listUid].modifies.push_back(*change.modifyText);
      plans[before.listUid].written.push_back(before.uid);
    }
    if (change.removeFromBefore) plans[before.listUid].removes.push_back(before.uid);
    if (!change.targetList.empty()) {
      for (const std::string& tzid : change.zones) plans[change.targetList].zones.emplace(tzid, zoneTexts[tzid]);
    }
  }
  return plans;
}

// Every affected task as it was read, right before writing anything; the
// lists to write to, or why not.
Result<std::map<std::string, TaskList*>> checkUnchanged(TaskClients& clients, std::map<std::string, ListPlan>& plans) {
  std::map<std::string, TaskList*> listOf;
  for (auto& [listUid, plan] : plans) {
    // The service may keep a deleted list open and take writes to it, which
    // would then be lost with it while the commit counted as done.
    if (!clients.listExists(listUid)) {
      return Status::notFound("the list " + listUid + " was deleted or turned off since the reminders were read");
    }
    Status status = Status::ok();
    TaskList* list = clients.list(listUid, status);
    if (!list) return status;
    // A read-only list (a calendar file opened read-only, a subscription)
    // takes writes into the service's memory only: they would be lost when
    // it restarts, while the commit counted as done.
    if (e_client_is_readonly(E_CLIENT(list->client()))) {
      return Status::denied("the list " + listUid + " is read-only");
    }
    listOf[listUid] = list;
    std::vector<std::string> uids;
    for (const auto& entry : plan.checks) uids.push_back(entry.first);
    Result<std::map<std::string, TaskSeries>> now = readSeries(*list, uids);
    if (!now.isOk()) return now.status().within("cannot check the list " + listUid + " before writing");
    for (const auto& [uid, expected] : plan.checks) {
      auto found = now.value().find(uid);
      Status check = expectation(listUid, uid, expected.first, found == now.value().end() ? nullptr : &found->second,
                                 *expected.second);
      if (!check.isOk()) return check;
    }
  }
  return listOf;
}

// Creations before changes before removals: a move that fails half way
// leaves two copies rather than none.
Status writePlans(std::map<std::string, ListPlan>& plans, std::map<std::string, TaskList*>& listOf) {
  auto failed = [](GError* error, const std::string& what, const std::string& listUid) {
    return statusOf(error, "cannot " + what + " in the list " + listUid);
  };
  for (auto& [listUid, plan] : plans) {
    for (const auto& [tzid, text] : plan.zones) {
      GObjectPtr<ICalComponent> component(i_cal_component_new_from_string(text.c_str()));
      if (!component) continue;
      GObjectPtr<ICalTimezone> zone(i_cal_timezone_new());
      if (!i_cal_timezone_set_component(zone.get(), component.get())) continue;
      GError* error = nullptr;
      if (!e_cal_client_add_timezone_sync(listOf[listUid]->client(), zone.get(), nullptr, &error)) {
        return failed(error, "add the time zone " + tzid, listUid);
      }
      commitCrashPoint();
    }
  }
  for (auto& [listUid, plan] : plans) {
    ComponentBatch batch;
    for (const std::string& text : plan.creates) {
      if (!batch.add(text)) return Status::corrupt("a task to create cannot be read back");
    }
    GError* error = nullptr;
    if (!batch.empty()) {
      GSList* uids = nullptr;
      if (!e_cal_client_create_objects_sync(listOf[listUid]->client(), batch.get(), E_CAL_OPERATION_FLAG_NONE, &uids, nullptr,
                                            &error)) {
        return failed(error, "create tasks", listUid);
      }
      g_slist_free_full(uids, g_free);
      commitCrashPoint();
    }
    // A series with detached instances comes in as one calendar: created
    // one by one, each instance would be refused as a UID already in use.
    if (!plan.seriesCreates.empty()) {
      GObjectPtr<ICalComponent> calendar(i_cal_component_new_vcalendar());
      for (const std::vector<std::string>& series : plan.seriesCreates) {
        for (const std::string& text : series) {
          ICalComponent* component = i_cal_component_new_from_string(text.c_str());
          if (!component) return Status::corrupt("a task to create cannot be read back");
          i_cal_component_take_component(calendar.get(), component);
        }
      }
      if (!e_cal_client_receive_objects_sync(listOf[listUid]->client(), calendar.get(), E_CAL_OPERATION_FLAG_NONE, nullptr,
                                             &error)) {
        return failed(error, "create tasks", listUid);
      }
      commitCrashPoint();
    }
  }
  for (auto& [listUid, plan] : plans) {
    ComponentBatch batch;
    for (const std::string& text : plan.modifies) {
      if (!batch.add(text)) return Status::corrupt("a changed task cannot be read back");
    }
    if (batch.empty()) continue;
    GError* error = nullptr;
    // Only the reminder's own component is sent; THIS on a master replaces
    // the master and leaves the series' detached instances as they are.
    if (!e_cal_client_modify_objects_sync(listOf[listUid]->client(), batch.get(), E_CAL_OBJ_MOD_THIS,
                                          E_CAL_OPERATION_FLAG_NONE, nullptr, &error)) {
      return failed(error, "change tasks", listUid);
    }
    commitCrashPoint();
  }
  for (auto& [listUid, plan] : plans) {
    if (plan.removes.empty()) continue;
    GSList* ids = nullptr;
    for (const std::string& uid : plan.removes) ids = g_slist_prepend(ids, e_cal_component_id_new(uid.c_str(), nullptr));
    GError* error = nullptr;
    bool removed = e_cal_client_remove_objects_sync(listOf[listUid]->client(), ids, E_CAL_OBJ_MOD_ALL,
                                                    E_CAL_OPERATION_FLAG_NONE, nullptr, &error);
    g_slist_free_full(ids, reinterpret_cast<GDestroyNotify>(e_cal_component_id_free));
    if (!removed) return failed(error, "remove tasks", listUid);
    commitCrashPoint();
  }
  return Status::ok();
}

// Writes the plans with the undo record of each list in place: a commit
// cut short is undone from it, now or by the next run.
Status writeUndoably(EdsReminderCore& core, const std::vector<EdsStagedChange>& changes,
                     std::map<std::string, ListPlan>& plans, std::map<std::string, TaskList*>& listOf) {
  std::map<std::string, CommitUndoRecord> undo;
  for (const EdsStagedChange& change : changes) {
    const EdsItemState& before = *change.before;
    using Kind = CommitUndoStep::Kind;
    if (!change.createTexts.empty()) {
      undo[change.targetList].steps.push_back({Kind::Created, before.uid, {}, change.createTexts, {}});
    }
    if (change.modifyText) {
      undo[before.listUid].steps.push_back({Kind::Changed, before.uid, {before.components.front()}, {*change.modifyText}, {}});
    }
    if (change.removeFromBefore) {
      undo[before.listUid].steps.push_back({Kind::Removed, before.uid, before.components, {}, before.zoneTexts});
    }
  }
  Result<std::shared_ptr<FileLock>> lock = core.records.lock();
  if (!lock.isOk()) return lock.status().within("cannot lock the undo records of commits");
  for (auto& [listUid, record] : undo) {
    record.listUid = listUid;
    Status placed = core.records.place(record);
    if (!placed.isOk()) {
      for (const auto& entry : undo) core.records.remove(entry.first);
      return placed;
    }
  }
  commitCrashPoint();
  Status written = writePlans(plans, listOf);
  if (!written.isOk()) {
    for (const auto& [listUid, record] : undo) {
      Status undone = undoCommit(*listOf[listUid], record, [&core](const std::string& line) { core.report(line); });
      if (undone.isOk()) undone = core.records.remove(listUid);
      if (!undone.isOk()) core.report(undone.message() + "; the next run that reads the list undoes the commit");
    }
    return written;
  }
  for (const auto& entry : undo) {
    Status removed = core.records.remove(entry.first);
    if (!removed.isOk()) return removed;  // the next run undoes the commit, which this reply reports as failed
  }
  return Status::ok();
}

// Written reminders now stand for what the service holds (it stamps what
// it stores), so saving them again later in the run updates that.
void refreshWritten(EdsReminderCore& core, std::vector<EdsStagedChange>& changes,
                    std::map<std::string, ListPlan>& plans, std::map<std::string, TaskList*>& listOf) {
  std::map<std::pair<std::string, std::string>, EdsStagedChange*> byTarget;
  for (EdsStagedChange& change : changes) {
    if (!change.targetList.empty()) byTarget[{change.targetList, change.before->uid}] = &change;
  }
  for (auto& [listUid, plan] : plans) {
    if (plan.written.empty()) continue;
    Result<std::map<std::string, TaskSeries>> now = readSeries(*listOf[listUid], plan.written);
    if (!now.isOk()) continue;  // a later save of these meets the check instead
    ListZones zones(listOf[listUid]->client());
    std::string scratch;
    for (auto& [uid, series] : now.value()) {
      auto change = byTarget.find({listUid, uid});
      if (change == byTarget.end()) continue;
      std::optional<EdsItemState> state = core.readState(listUid, std::move(series), zones, scratch);
      if (state) change->second->reminder->storeState = core.issued.issue(std::move(*state));
    }
  }
}

}  // namespace

EdsReminders::EdsReminders(EdsReminderOptions options) {
  prepareLibical();
  if (!options.now) options.now = [] { return std::time(nullptr); };
  core_ = std::make_shared<EdsReminderCore>(std::move(options));
  staged_ = std::make_unique<StagingLedger<EdsItemState, EdsStagedChange>>(core_->issued);
}

EdsReminders::~EdsReminders() { fetches_.joinAll(); }

void EdsReminders::attach(ESourceRegistry* registry) { core_->clients.attach(registry); }

void EdsReminders::fetch(const std::string& listUid, ReminderStore::FetchHandler handler) {
  fetches_.spawn([core = core_, listUid, handler = std::move(handler)] { handler(core->fetch(listUid)); });
}

ReminderRef EdsReminders::newReminder() {
  auto reminder = std::make_shared<Reminder>();
  EdsItemState state;
  state.isNew = true;
  gchar* uid = g_uuid_string_random();
  state.uid = uid;
  g_free(uid);
  reminder->identifier = state.uid;
  reminder->storeState = core_->issued.issue(std::move(state));
  return reminder;
}

Status EdsReminders::save(const ReminderRef& reminder) {
  Result<std::shared_ptr<const EdsItemState>> opened = staged_->openSave(reminder);
  if (!opened.isOk()) return opened.status();
  std::shared_ptr<const EdsItemState> state = std::move(opened.value());
  if (reminder->identifier != state->uid) return Status::invalid("the reminder's identifier was changed");
  if (!core_->clients.listExists(reminder->listIdentifier)) {
    return Status::notFound("the list \"" + reminder->listIdentifier + "\" does not exist");
  }
  const bool moved = !state->isNew && state->listUid != reminder->listIdentifier;
  if (!state->isNew && !moved && sameFields(state->asRead, *reminder)) {
    staged_->unstage(reminder.get());  // as the service holds it: nothing to write
    return Status::ok();
  }
  Result<std::string> rendered =
      state->isNew ? renderNewTodo(*reminder, state->uid, core_->options.now())
                   : renderUpdatedTodo(state->calendarText(), state->asRead, *reminder, state->uid, core_->options.now());
  if (!rendered.isOk()) return rendered.status();
  std::optional<RenderedParts> parts = partsOf(rendered.value());
  if (!parts) return Status::corrupt("the reminder " + state->uid + " cannot be written as a task");

  EdsStagedChange change;
  change.reminder = reminder;
  change.before = state;
  change.targetList = reminder->listIdentifier;
  // The zones the written text defines that the list may lack: the one the
  // renderer added for a new due date, and for a move every one.
  for (auto& [tzid, text] : parts->zones) {
    if (state->isNew || moved || state->zoneTexts.find(text) == std::string::npos) {
      change.zones.push_back(tzid);
      zoneTexts_.try_emplace(tzid, std::move(text));
    }
  }
  if (state->isNew || moved) {
    change.createTexts = std::move(parts->todos);
    change.removeFromBefore = moved;
  } else {
    // The first VTODO is the reminder's (master first); only it changed.
    change.modifyText = std::move(parts->todos.front());
  }
  staged_->stage(std::move(change));
  return Status::ok();
}

Status EdsReminders::remove(const ReminderRef& reminder) {
  Result<std::shared_ptr<const EdsItemState>> opened = staged_->openRemoval(reminder);
  if (!opened.isOk()) return opened.status();
  std::shared_ptr<const EdsItemState> state = std::move(opened.value());
  if (!state) return Status::ok();  // never written: forgetting it was removing it
  EdsStagedChange change;
  change.reminder = reminder;
  change.before = state;
  change.removeFromBefore = true;
  staged_->stage(std::move(change));
  return Status::ok();
}

Status EdsReminders::commit() {
  std::vector<EdsStagedChange> changes = staged_->takeAll();
  if (changes.empty()) return Status::ok();
  std::map<std::string, ListPlan> plans = planCommit(changes, zoneTexts_);
  Result<std::map<std::string, TaskList*>> lists = checkUnchanged(core_->clients, plans);
  if (!lists.isOk()) return lists.status();
  Status written = writeUndoably(*core_, changes, plans, lists.value());
  if (!written.isOk()) return written;
  refreshWritten(*core_, changes, plans, lists.value());
  return Status::ok();
}

}  // namespace kivo
