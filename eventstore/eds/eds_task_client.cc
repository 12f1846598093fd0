#include "eventstore/eds/eds_task_client.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "eventstore/eds/client_connection.h"
#include "eventstore/eds/list_creation_lock.h"
#include "eventstore/ical/content_lines.h"
#include "eventstore/ical/libical.h"

namespace kivo {
namespace {

// Up to this many UIDs are read one by one (the service finds each by its
// UID at once); more are read with the whole list, which costs less than
// a search expression naming them all, tested against every object.
constexpr size_t kUidsReadOneByOne = 8;

icalcomponent* nativeOf(ICalComponent* component) {
  return static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(component)));
}

std::string textOf(icalcomponent* component) {
  char* text = icalcomponent_as_ical_string_r(component);
  std::string result = text ? text : "";
  free(text);
  return result;
}

// What a component text is to the grouping: a VTODO's UID (unescaped, as
// libical reads it) and whether it is a detached instance.
struct ComponentIdentity {
  bool todo = false;
  std::string uid;
  bool instance = false;
};

ComponentIdentity identityOf(const std::string& text) {
  ComponentIdentity identity;
  ContentLines content = splitContentLines(text);
  if (content.components.empty() || !nameIs(content.components[0].name, "VTODO")) return identity;
  identity.todo = true;
  for (size_t line : content.ownLines(0)) {
    if (nameIs(content.lines[line].name, "RECURRENCE-ID")) identity.instance = true;
    if (identity.uid.empty() && nameIs(content.lines[line].name, "UID")) {
      std::string unfolded = unfold(content.raw(line));
      identity.uid = unescapeText(std::string_view(unfolded).substr(valueStart(unfolded)));
    }
  }
  return identity;
}

// The VTODOs of the texts grouped by UID (only these UIDs, when given),
// master first, in the order of the first component of each UID.
std::vector<TaskSeries> groupSeries(std::vector<std::string> texts, const std::unordered_set<std::string>* only) {
  struct Parts {
    std::vector<std::string> masters;
    std::vector<std::string> instances;
  };
  std::unordered_map<std::string, size_t> indexOf;
  std::vector<std::pair<std::string, Parts>> byUid;
  for (std::string& text : texts) {
    ComponentIdentity identity = identityOf(text);
    if (!identity.todo || identity.uid.empty()) continue;
    if (only && !only->count(identity.uid)) continue;
    auto [at, added] = indexOf.try_emplace(identity.uid, byUid.size());
    if (added) byUid.emplace_back(identity.uid, Parts{});
    Parts& parts = byUid[at->second].second;
    (identity.instance ? parts.instances : parts.masters).push_back(std::move(text));
  }
  std::vector<TaskSeries> series;
  series.reserve(byUid.size());
  for (auto& [uid, parts] : byUid) {
    std::sort(parts.masters.begin(), parts.masters.end());
    std::sort(parts.instances.begin(), parts.instances.end());
    TaskSeries one{uid, std::move(parts.masters)};
    one.texts.insert(one.texts.end(), std::make_move_iterator(parts.instances.begin()),
                     std::make_move_iterator(parts.instances.end()));
    series.push_back(std::move(one));
  }
  return series;
}

// The TZID parameter values of a component's text, read from the text: a
// parse of every component would cost a fetch of thousands of tasks more
// than the read itself.
void collectZoneNames(const std::string& text, std::set<std::string>& names) {
  std::string unfolded;
  unfolded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      i += 2;
      continue;
    }
    if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      i += 1;
      continue;
    }
    unfolded += text[i];
  }
  const std::string marker = ";TZID=";
  for (size_t at = unfolded.find(marker); at != std::string::npos; at = unfolded.find(marker, at + 1)) {
    size_t start = at + marker.size();
    size_t end;
    if (start < unfolded.size() && unfolded[start] == '"') {
      ++start;
      end = unfolded.find('"', start);
    } else {
      end = unfolded.find_first_of(";:\r\n", start);
    }
    if (end == std::string::npos) break;
    names.insert(unfolded.substr(start, end - start));
  }
}

}  // namespace

void TaskClients::attach(ESourceRegistry* registry) {
  std::lock_guard lock(mutex_);
  if (!registry_ && registry) registry_.reset(static_cast<ESourceRegistry*>(g_object_ref(registry)));
}

bool TaskClients::attached() {
  std::lock_guard lock(mutex_);
  return registry_ != nullptr;
}

bool TaskClients::listExists(const std::string& listUid) {
  std::lock_guard lock(mutex_);
  if (!registry_) return false;
  GObjectPtr<ESource> source(e_source_registry_ref_source(registry_.get(), listUid.c_str()));
  return source && e_source_get_enabled(source.get()) && e_source_has_extension(source.get(), E_SOURCE_EXTENSION_TASK_LIST);
}

TaskList* TaskClients::list(const std::string& listUid, Status& status) {
  std::lock_guard lock(mutex_);
  if (auto found = lists_.find(listUid); found != lists_.end()) return found->second.get();
  if (!registry_) {
    status = Status::denied("the Evolution Data Server store is not connected");
    return nullptr;
  }
  GObjectPtr<ESource> source(e_source_registry_ref_source(registry_.get(), listUid.c_str()));
  if (!source || !e_source_has_extension(source.get(), E_SOURCE_EXTENSION_TASK_LIST)) {
    status = Status::notFound("no task list " + listUid);
    return nullptr;
  }
  // A list made a moment ago (by this run or another program) may not be
  // known yet to the service that opens it: connecting retries for a while.
  GError* error = nullptr;
  GObjectPtr<EClient> connected;
  {
    // Two clients that open a list the service has not opened yet can make
    // it open the list's file twice at once, and the second opening marks
    // the list read-only for every client until the service lets it go.
    // Runs open lists one at a time, under the lock of list creation; when
    // that lock cannot be had in time, the list is opened all the same.
    Result<std::unique_ptr<ListCreationLock>> opening =
        ListCreationLock::acquire(listCreationLockDirectory(), std::chrono::seconds(10));
    connected = connectCalendarClient(source.get(), E_CAL_CLIENT_SOURCE_TYPE_TASKS, &error);
  }
  if (!connected) {
    status = statusOf(error, "cannot open the task list " + listUid);
    return nullptr;
  }
  // All-day and floating values are read in the user's zone.
  if (!localZoneName_.empty()) {
    if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(localZoneName_.c_str())) {  // owned by libical
      e_cal_client_set_default_timezone(E_CAL_CLIENT(connected.get()), zone);
    }
  }
  // Another series of the service may not speak the interface the channel
  // was written for; then libecal reads everything, as fast as it can.
  std::string why;
  std::unique_ptr<TaskListChannel> channel = TaskListChannel::open(listUid, why);
  auto list = std::make_unique<TaskList>(std::move(connected), std::move(channel));
  return lists_.emplace(listUid, std::move(list)).first->second.get();
}

Result<std::vector<std::string>> TaskList::allComponents() {
  if (channel_) return channel_->objectList("#t");
  GObjectList found;
  GError* error = nullptr;
  if (!e_cal_client_get_object_list_sync(client(), "#t", found.out(), nullptr, &error)) {
    return statusOf(error, "cannot read the task list");
  }
  // Each component is freed as soon as it is written out, so a whole list
  // is never held twice.
  std::vector<std::string> texts;
  for (GSList* item = found.get(); item; item = item->next) {
    texts.push_back(textOf(nativeOf(I_CAL_COMPONENT(item->data))));
    g_object_unref(item->data);
    item->data = nullptr;
  }
  return texts;
}

Result<std::vector<std::string>> TaskList::componentsOf(const std::string& uid) {
  if (channel_) return channel_->objectsOfUid(uid);
  GSList* components = nullptr;
  OwnedError error;
  std::vector<std::string> texts;
  if (!e_cal_client_get_objects_for_uid_sync(client(), uid.c_str(), &components, nullptr, error.out())) {
    if (error.matches(E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) return texts;
    return statusOf(error.release(), "cannot read the task " + uid);
  }
  for (GSList* item = components; item; item = item->next) {
    texts.push_back(textOf(nativeOf(e_cal_component_get_icalcomponent(E_CAL_COMPONENT(item->data)))));
  }
  g_slist_free_full(components, g_object_unref);
  return texts;
}

Result<std::vector<TaskSeries>> readAllSeries(TaskList& list) {
  Result<std::vector<std::string>> texts = list.allComponents();
  if (!texts.isOk()) return texts.status();
  return groupSeries(std::move(texts.value()), nullptr);
}

Result<std::map<std::string, TaskSeries>> readSeries(TaskList& list, const std::vector<std::string>& uids) {
  std::map<std::string, TaskSeries> result;
  std::unordered_set<std::string> wanted(uids.begin(), uids.end());
  if (wanted.empty()) return result;
  std::vector<std::string> texts;
  if (wanted.size() > kUidsReadOneByOne) {
    Result<std::vector<std::string>> all = list.allComponents();
    if (!all.isOk()) return all.status();
    texts = std::move(all.value());
  } else {
    for (const std::string& uid : wanted) {
      Result<std::vector<std::string>> found = list.componentsOf(uid);
      if (!found.isOk()) return found.status();
      for (std::string& text : found.value()) texts.push_back(std::move(text));
    }
  }
  for (TaskSeries& series : groupSeries(std::move(texts), &wanted)) result.emplace(series.uid, std::move(series));
  return result;
}

std::string listZoneText(ECalClient* client, const std::string& tzid) {
  // The client looks a name up among the system's zone files first.
  if (!zoneNameStaysInZoneDirectory(tzid)) return {};
  ICalTimezone* zone = nullptr;  // owned by the client
  OwnedError error;
  if (!e_cal_client_get_timezone_sync(client, tzid.c_str(), &zone, nullptr, error.out()) || !zone) {
    return {};
  }
  GObjectPtr<ICalComponent> definition(i_cal_timezone_get_component(zone));
  return definition ? textOf(nativeOf(definition.get())) : std::string();
}

std::string ListZones::text(const std::string& tzid) {
  auto found = texts_.find(tzid);
  if (found == texts_.end()) found = texts_.emplace(tzid, listZoneText(client_, tzid)).first;
  return found->second;
}

std::vector<std::string> unknownZoneNames(const std::vector<std::string>& componentTexts) {
  std::set<std::string> names;
  for (const std::string& text : componentTexts) {
    if (text.find("TZID=") != std::string::npos) collectZoneNames(text, names);
  }
  std::vector<std::string> unknown;
  for (const std::string& name : names) {
    if (!name.empty() && systemZoneNameOf(name).empty()) unknown.push_back(name);
  }
  return unknown;
}

}  // namespace kivo
