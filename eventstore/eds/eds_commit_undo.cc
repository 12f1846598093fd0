/*
 * Reverts a commit in two phases. The first reads the recorded tasks once, compares each with the
 * texts in the record and sorts the work into three batches; the second sends the batches to the
 * service, one call each. No write is made until every step has been judged, and a failed call
 * ends the undo with the earlier batches already applied. A later run reads the list afresh and
 * skips what is already back.
 */
#include "eventstore/eds/eds_commit_undo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>

#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/ical/libical.h"

namespace kivo {
namespace {

// A component as the comparison sees it: parsed and written out again,
// without what the service adds to every write (the stamps DTSTAMP,
// CREATED and LAST-MODIFIED, an X-EVOLUTION-ALARM-UID in each alarm), so
// that what the commit sent and what the service stored of it compare
// equal.
std::string comparable(const std::string& text) {
  // Text that does not parse is compared as it stands.
  ComponentPtr component = parseComponent(text);
  if (!component) return text;
  for (icalproperty_kind kind : {ICAL_DTSTAMP_PROPERTY, ICAL_CREATED_PROPERTY, ICAL_LASTMODIFIED_PROPERTY}) {
    // Asks for the first property anew each round, because the one just found is removed; this
    // also clears repeated stamps.
    while (icalproperty* property = icalcomponent_get_first_property(component.get(), kind)) {
      icalcomponent_remove_property(component.get(), property);
      // Removing only detaches the property from its component, so it has to be freed separately.
      icalproperty_free(property);
    }
  }
  for (icalcomponent* alarm = icalcomponent_get_first_component(component.get(), ICAL_VALARM_COMPONENT); alarm;
       alarm = icalcomponent_get_next_component(component.get(), ICAL_VALARM_COMPONENT)) {
    // Gathered first and removed afterwards, since removing a property during the walk would
    // disturb the component's iterator.
    std::vector<icalproperty*> alarmUids;
    for (icalproperty* property = icalcomponent_get_first_property(alarm, ICAL_X_PROPERTY); property;
         property = icalcomponent_get_next_property(alarm, ICAL_X_PROPERTY)) {
      const char* name = icalproperty_get_x_name(property);
      if (name && std::string_view(name) == "X-EVOLUTION-ALARM-UID") alarmUids.push_back(property);
    }
    for (icalproperty* property : alarmUids) {
      icalcomponent_remove_property(alarm, property);
      icalproperty_free(property);
    }
  }
  return serializeComponent(component.get()).value_or(text);
}

// Sorting makes the order of a series' parts irrelevant, while their number still counts: {A, B}
// equals {B, A}, but not {A, A, B}.
std::vector<std::string> comparable(const std::vector<std::string>& texts) {
  std::vector<std::string> result;
  for (const std::string& text : texts) result.push_back(comparable(text));
  std::sort(result.begin(), result.end());
  return result;
}

// Consumes the error, which statusOf frees.
Status failed(GError* error, const std::string& what, const std::string& listUid) {
  return statusOf(error, "cannot undo the unfinished commit: cannot " + what + " in the list " + listUid);
}

}  // namespace

Status undoCommit(TaskList& list, const CommitUndoRecord& record, const ProblemSink& report) {
  std::vector<std::string> uids;
  for (const CommitUndoStep& step : record.steps) uids.push_back(step.uid);
  Result<std::map<std::string, TaskSeries>> now = readSeries(list, uids);
  if (!now.isOk()) return now.status().within("cannot undo the unfinished commit to the list " + record.listUid);
  // Only reports: the remaining steps are still undone, and a kept task does not make the result a
  // failure.
  auto kept = [&](const std::string& uid) {
    report("the list " + record.listUid + ": the task " + uid +
           " was changed by another program after a commit that did not finish; it is kept as it is");
  };

  // One call per kind, as the commit made them: the removed tasks created
  // again, the changed ones given their old text, the created ones removed.
  GObjectPtr<ICalComponent> recreate(i_cal_component_new_vcalendar());
  // A set, so that tasks sharing the same zone text add it once.
  std::set<std::string> zoneTexts;
  bool recreating = false;
  GObjectList restores;
  std::vector<std::string> removals;
  // Returned from inside the loop below, so an unreadable text ends the undo before anything is
  // written to the list.
  auto unreadable = [](const std::string& uid) {
    return Status::corrupt("the undo record holds a task that cannot be read: " + uid);
  };
  for (const CommitUndoStep& step : record.steps) {
    auto found = now.value().find(step.uid);
    const TaskSeries* series = found == now.value().end() ? nullptr : &found->second;
    switch (step.kind) {
      case CommitUndoStep::Kind::Created:
        if (!series) break;  // never created, or already removed again
        // Compares the whole series, so an override added to a created task since then makes the
        // texts differ and the task is kept.
        if (comparable(series->texts) == comparable(step.written)) {
          removals.push_back(step.uid);
        } else {
          kept(step.uid);
        }
        break;
      case CommitUndoStep::Kind::Changed: {
        // Gone: another program removed it since; nothing to put back.
        if (!series || series->texts.empty()) break;
        // Only the first text counts for a changed task, so such a step needs at least one text
        // both before and written. With "before" recorded as old and "after" as written, a current
        // "before" is skipped, "after" is restored, and anything else is kept.
        const std::string current = comparable(series->texts.front());
        if (current == comparable(step.before.front())) break;  // never changed, or already back
        if (current != comparable(step.written.front())) {
          kept(step.uid);
          break;
        }
        // Restores the recorded text itself, stamps included, not the reduced form used for
        // comparing.
        ICalComponent* component = i_cal_component_new_from_string(step.before.front().c_str());
        if (!component) return unreadable(step.uid);
        *restores.out() = g_slist_prepend(*restores.out(), component);
        break;
      }
      case CommitUndoStep::Kind::Removed: {
        // Still there: the commit never removed it. Gone: it is created
        // again, even if another program removed it after the commit; a
        // reminder too many is better than one lost.
        if (series) break;
        if (!step.zones.empty()) zoneTexts.insert(step.zones);
        for (const std::string& text : step.before) {
          ICalComponent* component = i_cal_component_new_from_string(text.c_str());
          if (!component) return unreadable(step.uid);
          // The calendar takes ownership of the component, so it is not released here.
          i_cal_component_take_component(recreate.get(), component);
        }
        recreating = true;
        break;
      }
    }
  }
  GError* error = nullptr;
  if (recreating) {
    for (const std::string& zones : zoneTexts) {
      // The zone text can hold several VTIMEZONE blocks in a row; the wrapper lets them parse as
      // one component. Text that does not parse is skipped, and the tasks are still created.
      GObjectPtr<ICalComponent> holder(
          i_cal_component_new_from_string(("BEGIN:VCALENDAR\r\n" + zones + "END:VCALENDAR\r\n").c_str()));
      if (!holder) continue;
      for (ICalComponent* zone = i_cal_component_get_first_component(holder.get(), I_CAL_VTIMEZONE_COMPONENT); zone;
           zone = i_cal_component_get_next_component(holder.get(), I_CAL_VTIMEZONE_COMPONENT)) {
        // The zone belongs to its holder, so a clone is handed over; the reference returned by the
        // iteration is dropped separately.
        i_cal_component_take_component(recreate.get(), i_cal_component_clone(zone));
        g_object_unref(zone);
      }
    }
    if (!e_cal_client_receive_objects_sync(list.client(), recreate.get(), E_CAL_OPERATION_FLAG_NONE, nullptr, &error)) {
      return failed(error, "create the removed tasks again", record.listUid);
    }
    commitCrashPoint();
  }
  if (restores.get()) {
    if (!e_cal_client_modify_objects_sync(list.client(), restores.get(), E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE,
                                          nullptr, &error)) {
      return failed(error, "put back the changed tasks", record.listUid);
    }
    commitCrashPoint();
  }
  if (!removals.empty()) {
    GSList* ids = nullptr;
    for (const std::string& uid : removals) ids = g_slist_prepend(ids, e_cal_component_id_new(uid.c_str(), nullptr));
    // With no recurrence ID in the ids, E_CAL_OBJ_MOD_ALL removes each series with its overrides.
    bool removed = e_cal_client_remove_objects_sync(list.client(), ids, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE,
                                                    nullptr, &error);
    // Freed before the result is looked at, so the failure path releases the ids too.
    g_slist_free_full(ids, reinterpret_cast<GDestroyNotify>(e_cal_component_id_free));
    if (!removed) return failed(error, "remove the tasks it created", record.listUid);
    commitCrashPoint();
  }
  return Status::ok();
}

// The variable is read once, at the first call; unset, not a number, zero or negative turns the
// exit off, and then calls are not counted. With N=2 the first call raises the count to 1 and
// returns, the second ends the process without running destructors or flushing streams.
void commitCrashPoint() {
  static const long exitAt = [] {
    const char* value = std::getenv("KIVO_TEST_EDS_EXIT_AT");
    return value ? std::strtol(value, nullptr, 10) : 0L;
  }();
  static std::atomic<long> reached{0};
  if (exitAt > 0 && ++reached == exitAt) _exit(75);
}

}  // namespace kivo
