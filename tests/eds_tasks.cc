/*
 * Drives the Evolution Data Server through libecal's blocking calls, so that a test can play a
 * second application. Work on tasks goes from a new source registry to the list's source and then
 * to a connected client. Creating, finding or removing a list needs only the registry. Components
 * that are read become plain EdsTask values before their GObject references are dropped, so no
 * library object reaches the caller except the one lent to an edit callback. No state is kept
 * between calls, and each helper records its own failure, so callers only test for null and
 * return.
 */
#include "tests/eds_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "eventstore/eds/client_connection.h"
#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/gobject_ptr.h"

namespace kivo::hosttest {
namespace {

// Null after a failure that is already recorded here; callers return quietly instead of reporting
// it again.
GObjectPtr<ESourceRegistry> openRegistry() {
  GError* error = nullptr;
  ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
  if (!registry) ADD_FAILURE() << "no source registry: " << takeErrorMessage(error);
  return GObjectPtr<ESourceRegistry>(registry);
}

// Turns a list's UID into a connected client. Null can mean no registry, an unknown UID or a
// refused connection; each has recorded its own failure by then.
GObjectPtr<ECalClient> openList(const std::string& listUid) {
  GObjectPtr<ESourceRegistry> registry = openRegistry();
  if (!registry) return GObjectPtr<ECalClient>(nullptr);
  GObjectPtr<ESource> source(e_source_registry_ref_source(registry.get(), listUid.c_str()));
  if (!source) {
    ADD_FAILURE() << "no task list " << listUid;
    return GObjectPtr<ECalClient>(nullptr);
  }
  GError* error = nullptr;
  GObjectPtr<EClient> client = connectCalendarClient(source.get(), E_CAL_CLIENT_SOURCE_TYPE_TASKS, &error);
  if (!client) ADD_FAILURE() << "cannot open the task list " << listUid << ": " << takeErrorMessage(error);
  // release() passes the one reference on to the returned pointer. With get() both pointers would
  // drop it.
  return GObjectPtr<ECalClient>(client ? E_CAL_CLIENT(client.release()) : nullptr);
}

// Copies the fields a test looks at out of a component, which stays the caller's. What the
// component lacks keeps EdsTask's default: summary stays unset, while due and dueZone stay empty.
EdsTask taskOf(ICalComponent* component) {
  EdsTask task;
  char* text = i_cal_component_as_ical_string(component);
  // A std::string must not be built from a null pointer, hence this check and the similar ones
  // below.
  task.text = text ? text : "";
  g_free(text);
  if (const char* uid = i_cal_component_get_uid(component)) task.uid = uid;
  if (const char* summary = i_cal_component_get_summary(component)) task.summary = summary;
  // Value and zone are kept apart: DUE;TZID=Europe/Berlin:20240501T100000 gives due
  // "20240501T100000" and dueZone "Europe/Berlin". A DUE in UTC or without a zone leaves dueZone
  // empty.
  if (ICalProperty* due = i_cal_component_get_first_property(component, I_CAL_DUE_PROPERTY)) {
    char* value = i_cal_property_get_value_as_string(due);
    task.due = value ? value : "";
    g_free(value);
    if (ICalParameter* zone = i_cal_property_get_first_parameter(due, I_CAL_TZID_PARAMETER)) {
      if (const char* name = i_cal_parameter_get_tzid(zone)) task.dueZone = name;
      g_object_unref(zone);
    }
    // Properties, parameters and subcomponents come from libical-glib as references of our own, so
    // each is dropped once its text is copied.
    g_object_unref(due);
  }
  // Only STATUS decides: a task with a COMPLETED time or 100 percent but another status counts as
  // open.
  task.completed = i_cal_component_get_status(component) == I_CAL_STATUS_COMPLETED;
  // The component itself remembers how far this walk has come, so the body must not start another
  // walk over the same component's children.
  for (ICalComponent* alarm = i_cal_component_get_first_component(component, I_CAL_VALARM_COMPONENT); alarm;
       alarm = i_cal_component_get_next_component(component, I_CAL_VALARM_COMPONENT)) {
    // An alarm without a TRIGGER adds no entry, so alarmTriggers can be shorter than the number of
    // alarms.
    if (ICalProperty* trigger = i_cal_component_get_first_property(alarm, I_CAL_TRIGGER_PROPERTY)) {
      char* line = i_cal_property_as_ical_string(trigger);
      std::string triggerLine = line ? line : "";
      // The property's text ends in a line break; without it a test can compare with
      // "TRIGGER:-PT15M" directly.
      g_free(line);
      while (!triggerLine.empty() && (triggerLine.back() == '\n' || triggerLine.back() == '\r')) triggerLine.pop_back();
      task.alarmTriggers.push_back(triggerLine);
      g_object_unref(trigger);
    }
    g_object_unref(alarm);
  }
  return task;
}

}  // namespace

// Stops at the first pass that finds a match, so a second list of the same title that appears
// later is not waited for. Finding none is no test failure, but it costs the whole wait.
std::vector<std::string> EdsTasks::listsTitled(const std::string& title) {
  std::vector<std::string> uids;
  GObjectPtr<ESourceRegistry> registry = openRegistry();
  if (!registry) return uids;
  // This process's registry hears of a list another process made a moment
  // later: a title not listed yet is looked for again for a while.
  for (int attempt = 0; uids.empty() && attempt < 100; ++attempt) {
    // No pause before the first look: 100 looks with 99 pauses of 50 ms make 4.95 seconds at most.
    if (attempt > 0) g_usleep(50'000);
    GList* sources = e_source_registry_list_sources(registry.get(), E_SOURCE_EXTENSION_TASK_LIST);
    for (GList* at = sources; at; at = at->next) {
      auto* source = static_cast<ESource*>(at->data);
      if (title == e_source_get_display_name(source)) uids.push_back(e_source_get_uid(source));
    }
    // Frees the list and the reference held on each source; the UIDs were copied into strings
    // before.
    g_list_free_full(sources, g_object_unref);
  }
  return uids;
}

std::vector<EdsTask> EdsTasks::tasks(const std::string& listUid) {
  std::vector<EdsTask> result;
  GObjectPtr<ECalClient> client = openList(listUid);
  if (!client) return result;
  GSList* components = nullptr;
  GError* error = nullptr;
  // "#t" is the query that is true for every object, so completed tasks come back too.
  if (!e_cal_client_get_object_list_sync(client.get(), "#t", &components, nullptr, &error)) {
    ADD_FAILURE() << "cannot read the task list " << listUid << ": " << takeErrorMessage(error);
    return result;
  }
  for (GSList* at = components; at; at = at->next) result.push_back(taskOf(static_cast<ICalComponent*>(at->data)));
  g_slist_free_full(components, g_object_unref);
  // Sorted so that a test can compare by position, whatever order the service answers in.
  std::sort(result.begin(), result.end(), [](const EdsTask& a, const EdsTask& b) { return a.uid < b.uid; });
  return result;
}

// Reads the whole list and picks from it. An empty result means no such UID, or a list that could
// not be read, which is then a recorded failure as well.
std::optional<EdsTask> EdsTasks::task(const std::string& listUid, const std::string& uid) {
  for (EdsTask& task : tasks(listUid)) {
    if (task.uid == uid) return std::move(task);
  }
  return std::nullopt;
}

// Everything is set on a source that exists only in this process until the commit sends it to the
// service, so each setting has to come before the commit.
std::string EdsTasks::createList(const std::string& title, const std::string& readOnlyFile) {
  GObjectPtr<ESourceRegistry> registry = openRegistry();
  if (!registry) return {};
  GError* error = nullptr;
  GObjectPtr<ESource> source(e_source_new(nullptr, nullptr, &error));
  if (!source) {
    ADD_FAILURE() << takeErrorMessage(error);
    return {};
  }
  e_source_set_display_name(source.get(), title.c_str());
  e_source_set_parent(source.get(), "local-stub");
  // Asking for the extension also creates it, and this is what makes the source a task list:
  // listsTitled() finds sources by this same extension.
  auto* list = static_cast<ESourceBackend*>(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_TASK_LIST));
  e_source_backend_set_backend_name(list, "local");
  if (!readOnlyFile.empty()) {
    auto* local = static_cast<ESourceLocal*>(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_LOCAL_BACKEND));
    GObjectPtr<GFile> file(g_file_new_for_path(readOnlyFile.c_str()));
    e_source_local_set_custom_file(local, file.get());
    e_source_local_set_writable(local, FALSE);
  }
  if (!e_source_registry_commit_source_sync(registry.get(), source.get(), nullptr, &error)) {
    ADD_FAILURE() << "cannot create the task list " << title << ": " << takeErrorMessage(error);
    return {};
  }
  return e_source_get_uid(source.get());
}

bool EdsTasks::removeList(const std::string& listUid) {
  GObjectPtr<ESourceRegistry> registry = openRegistry();
  if (!registry) return false;
  GObjectPtr<ESource> source(e_source_registry_ref_source(registry.get(), listUid.c_str()));
  GError* error = nullptr;
  // A UID the registry does not know is a failure too; testing it first keeps a null source out of
  // the removal.
  if (!source || !e_source_remove_sync(source.get(), nullptr, &error)) {
    ADD_FAILURE() << "cannot remove the task list " << listUid << ": " << takeErrorMessage(error);
    return false;
  }
  // This process's registry hears of the removal a moment later; until
  // then it would still list the source.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The reference is dropped at the end of each pass, so the loop does not itself keep the
    // source.
    GObjectPtr<ESource> still(e_source_registry_ref_source(registry.get(), listUid.c_str()));
    if (!still) return true;
    g_usleep(50'000);
  }
  ADD_FAILURE() << "the removed task list " << listUid << " is still listed";
  return false;
}

// The text must parse as a component, or nothing is sent. The UID the service reports is freed,
// not returned; tasks() shows it.
bool EdsTasks::addTask(const std::string& listUid, const std::string& vtodoText) {
  GObjectPtr<ECalClient> client = openList(listUid);
  if (!client) return false;
  GObjectPtr<ICalComponent> component(i_cal_component_new_from_string(vtodoText.c_str()));
  if (!component) {
    ADD_FAILURE() << "not a component: " << vtodoText;
    return false;
  }
  GError* error = nullptr;
  gchar* uid = nullptr;
  if (!e_cal_client_create_object_sync(client.get(), component.get(), E_CAL_OPERATION_FLAG_NONE, &uid, nullptr,
                                       &error)) {
    ADD_FAILURE() << "cannot add the task: " << takeErrorMessage(error);
    return false;
  }
  g_free(uid);
  return true;
}

// The edit runs only after a successful read, and its pointer is lent for that call alone. A false
// result after the edit means the write failed.
bool EdsTasks::changeTask(const std::string& listUid, const std::string& uid,
                          const std::function<void(ICalComponent*)>& edit) {
  GObjectPtr<ECalClient> client = openList(listUid);
  if (!client) return false;
  ICalComponent* read = nullptr;
  GError* error = nullptr;
  // The null recurrence ID asks for the task itself, not for one occurrence of it.
  if (!e_cal_client_get_object_sync(client.get(), uid.c_str(), nullptr, &read, nullptr, &error)) {
    ADD_FAILURE() << "cannot read the task " << uid << ": " << takeErrorMessage(error);
    return false;
  }
  GObjectPtr<ICalComponent> component(read);
  edit(component.get());
  if (!e_cal_client_modify_object_sync(client.get(), component.get(), E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE,
                                       nullptr, &error)) {
    ADD_FAILURE() << "cannot change the task " << uid << ": " << takeErrorMessage(error);
    return false;
  }
  return true;
}

bool EdsTasks::completeTask(const std::string& listUid, const std::string& uid) {
  return changeTask(listUid, uid, [](ICalComponent* task) {
    i_cal_component_set_status(task, I_CAL_STATUS_COMPLETED);
    ICalTime* now = i_cal_time_new_current_with_zone(i_cal_timezone_get_utc_timezone());
    // The component takes over both new properties, so only the time is released here. COMPLETED
    // must be in UTC by the iCalendar standard, hence the zone above.
    i_cal_component_take_property(task, i_cal_property_new_completed(now));
    i_cal_component_take_property(task, i_cal_property_new_percentcomplete(100));
    g_object_unref(now);
  });
}

bool EdsTasks::removeTask(const std::string& listUid, const std::string& uid) {
  GObjectPtr<ECalClient> client = openList(listUid);
  if (!client) return false;
  GError* error = nullptr;
  // No recurrence ID together with E_CAL_OBJ_MOD_ALL removes a repeating task with all its
  // occurrences.
  if (!e_cal_client_remove_object_sync(client.get(), uid.c_str(), nullptr, E_CAL_OBJ_MOD_ALL,
                                       E_CAL_OPERATION_FLAG_NONE, nullptr, &error)) {
    ADD_FAILURE() << "cannot remove the task " << uid << ": " << takeErrorMessage(error);
    return false;
  }
  return true;
}

}  // namespace kivo::hosttest
