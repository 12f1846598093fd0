#include "eventstore/eds/eds_list_creation.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "eventstore/eds/caldav_list_creation.h"
#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/eds_sources.h"
#include "eventstore/eds/glib_strings.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/list_creation_lock.h"

namespace kivo {
namespace {

// The registry service as this series of the Evolution Data Server (3.46)
// names it on the session bus, and the interface of each source it exports.
constexpr const char* kRegistryService = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* kSourceManagerPath = "/org/gnome/evolution/dataserver/SourceManager";
constexpr const char* kSourceInterface = "org.gnome.evolution.dataserver.Source";
constexpr const char* kLocalAccount = "local-stub";

// A source as the registry service holds it, read from its key file text.
struct ServiceSource {
  std::string uid;
  std::string title;
  std::string parent;
  bool enabled = true;
  bool taskList = false;
};

std::optional<ServiceSource> sourceFromKeyFile(const std::string& uid, const gchar* data) {
  GKeyFile* file = g_key_file_new();
  std::optional<ServiceSource> source;
  if (g_key_file_load_from_data(file, data, static_cast<gsize>(-1), G_KEY_FILE_NONE, nullptr)) {
    source = ServiceSource{uid, {}, {}, true, g_key_file_has_group(file, "Task List") != FALSE};
    gchar* title = g_key_file_get_string(file, "Data Source", "DisplayName", nullptr);
    gchar* parent = g_key_file_get_string(file, "Data Source", "Parent", nullptr);
    source->title = stringOrEmpty(title);
    source->parent = stringOrEmpty(parent);
    g_free(title);
    g_free(parent);
    OwnedError missing;
    gboolean enabled = g_key_file_get_boolean(file, "Data Source", "Enabled", missing.out());
    if (!missing) source->enabled = enabled != FALSE;  // absent: enabled, as the registry reads it
  }
  g_key_file_free(file);
  return source;
}

// The registry service's sources as they are now. This process's
// ESourceRegistry (one per process) learns of sources that other processes
// created only when their announcement reaches its thread; asking the
// service itself leaves no such gap.
Result<std::vector<ServiceSource>> currentSources() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return statusOf(error, "cannot reach the session bus");
  GVariant* reply = g_dbus_connection_call_sync(bus, kRegistryService, kSourceManagerPath,
                                                "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                                                G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, 20000,
                                                nullptr, &error);
  g_object_unref(bus);
  if (!reply) return statusOf(error, "cannot read the Evolution Data Server's sources");

  std::vector<ServiceSource> sources;
  GVariantIter* objects = nullptr;
  g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  while (g_variant_iter_next(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    if (GVariant* properties = g_variant_lookup_value(interfaces, kSourceInterface, G_VARIANT_TYPE("a{sv}"))) {
      const gchar* uid = nullptr;
      const gchar* data = nullptr;
      if (g_variant_lookup(properties, "UID", "&s", &uid) && g_variant_lookup(properties, "Data", "&s", &data)) {
        if (std::optional<ServiceSource> source = sourceFromKeyFile(uid, data)) sources.push_back(*source);
      }
      g_variant_unref(properties);
    }
    g_variant_unref(interfaces);
  }
  g_variant_iter_free(objects);
  g_variant_unref(reply);
  return sources;
}

// Waits until this process's registry holds the source, which the service
// has announced (the registry's own thread adds it).
Result<GObjectPtr<ESource>> awaitSource(ESourceRegistry* registry, const std::string& uid,
                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ESource* source = e_source_registry_ref_source(registry, uid.c_str())) return GObjectPtr<ESource>(source);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::ioError("the Evolution Data Server registry did not show the list " + uid + " within " +
                           std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Whether the source and every source above it are enabled, as the
// registry counts a source enabled (a list in a disabled account is not).
bool enabledThroughout(const std::vector<ServiceSource>& sources, const ServiceSource& source) {
  const ServiceSource* at = &source;
  for (size_t depth = 0; at && depth <= sources.size(); ++depth) {
    if (!at->enabled) return false;
    if (at->parent.empty()) return true;
    auto parent =
        std::find_if(sources.begin(), sources.end(), [&](const ServiceSource& s) { return s.uid == at->parent; });
    at = parent == sources.end() ? nullptr : &*parent;
  }
  return at == nullptr;  // a parent the service does not hold counts as enabled, as the registry has it
}

// The first enabled task list titled `title` (under `parent`, when given)
// that is not among `known`.
std::optional<ServiceSource> unknownListTitled(const std::vector<ServiceSource>& sources, const std::string& title,
                                               const std::optional<std::string>& parent,
                                               const std::vector<std::string>& known) {
  for (const ServiceSource& source : sources) {
    if (!source.taskList || source.title != title || !enabledThroughout(sources, source)) continue;
    if (parent && source.parent != *parent) continue;
    if (std::find(known.begin(), known.end(), source.uid) != known.end()) continue;
    return source;
  }
  return std::nullopt;
}

// How a list is made in an account: by the registry with a backend of its
// own, or by the account's collection on its server.
struct AccountPlan {
  GObjectPtr<ESource> collection;  // null for lists the registry makes itself
  std::string backendName;
};

Result<AccountPlan> planFor(ESourceRegistry* registry, const std::string& account) {
  GObjectPtr<ESource> parent(account.empty() ? nullptr : e_source_registry_ref_source(registry, account.c_str()));
  std::vector<Account> accounts = taskListAccounts(registry);
  const bool holdsLists =
      std::any_of(accounts.begin(), accounts.end(), [&](const Account& a) { return a.identifier == account; });
  const bool collection = parent && e_source_has_extension(parent.get(), E_SOURCE_EXTENSION_COLLECTION);
  if (!parent || (account != kLocalAccount && !holdsLists && !collection)) {
    return Status::notFound("no account named " + account);
  }
  if (account == kLocalAccount) return AccountPlan{nullptr, "local"};
  if (!collection) {
    return Status::invalid("a list cannot be made in the account " + account +
                           ": it is neither on this computer nor an online account");
  }
  // The backend its other task lists use, else the one CalDAV servers take.
  std::string backend = "caldav";
  GList* lists = e_source_registry_list_sources(registry, E_SOURCE_EXTENSION_TASK_LIST);
  for (GList* item = lists; item; item = item->next) {
    auto* source = E_SOURCE(item->data);
    if (stringOrEmpty(e_source_get_parent(source)) != account) continue;
    auto* extension = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_TASK_LIST));
    if (const gchar* name = e_source_backend_get_backend_name(extension); name && *name) {
      backend = name;
      break;
    }
  }
  g_list_free_full(lists, g_object_unref);
  return AccountPlan{std::move(parent), backend};
}

}  // namespace

Result<ReminderList> createTaskListOnce(ESourceRegistry* registry, const std::string& title,
                                        const std::string& accountIdentifier,
                                        const std::vector<std::string>& listsReturned,
                                        const TaskListCreationOptions& options) {
  if (title.empty()) return Status::invalid("a list needs a title");
  Result<AccountPlan> plan = planFor(registry, accountIdentifier);
  if (!plan.isOk()) return plan.status();

  auto lock = ListCreationLock::acquire(
      options.lockDirectory.empty() ? listCreationLockDirectory() : options.lockDirectory, options.lockLimit);
  if (!lock.isOk()) return lock.status().within("not creating the list \"" + title + "\"");

  // Another run may have created the list since reminderLists() answered.
  Result<std::vector<ServiceSource>> before = currentSources();
  if (!before.isOk()) return before.status().within("not creating the list \"" + title + "\"");
  if (std::optional<ServiceSource> made = unknownListTitled(before.value(), title, std::nullopt, listsReturned)) {
    Result<GObjectPtr<ESource>> shown = awaitSource(registry, made->uid, options.sourceShownLimit);
    if (!shown.isOk()) return shown.status();
    return ReminderList{made->uid, made->title, made->parent.empty() ? std::nullopt : std::optional(made->parent)};
  }

  ESource* collection = plan.value().collection.get();
  if (collection && isCalDavCollection(collection)) {
    Result<std::string> made = createCalDavTaskList(registry, collection, title);
    if (!made.isOk()) return made.status().within("not creating the list \"" + title + "\"");
    Result<GObjectPtr<ESource>> shown = awaitSource(registry, made.value(), options.sourceShownLimit);
    if (!shown.isOk()) return shown.status();
    return ReminderList{made.value(), title, accountIdentifier};
  }

  GError* error = nullptr;
  GObjectPtr<ESource> scratch(e_source_new(nullptr, nullptr, &error));
  if (!scratch) return statusOf(error, "cannot make a new source");
  e_source_set_parent(scratch.get(), accountIdentifier.c_str());
  e_source_set_display_name(scratch.get(), title.c_str());
  e_source_set_enabled(scratch.get(), TRUE);
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(scratch.get(), E_SOURCE_EXTENSION_TASK_LIST));
  e_source_backend_set_backend_name(backend, plan.value().backendName.c_str());
  const std::string uid = stringOrEmpty(e_source_get_uid(scratch.get()));

  gboolean created = FALSE;
  if (collection) {
    created = e_source_remote_create_sync(collection, scratch.get(), nullptr, &error);
  } else {
    GList* sources = g_list_prepend(nullptr, scratch.get());
    created = e_source_registry_create_sources_sync(registry, sources, nullptr, &error);
    g_list_free(sources);
  }
  if (!created) {
    return statusOf(error, "the Evolution Data Server did not create the list \"" + title + "\"");
  }

  std::string madeUid = uid;
  if (collection) {
    // The account's server may name the new source itself: find it as the
    // registry service now holds it (under the lock, no other run adds one).
    Result<std::vector<ServiceSource>> after = currentSources();
    if (!after.isOk()) return after.status();
    std::optional<ServiceSource> made = unknownListTitled(after.value(), title, accountIdentifier, listsReturned);
    if (!made) {
      return Status::ioError("the account " + accountIdentifier + " did not show the new list \"" + title + "\"");
    }
    madeUid = made->uid;
  }
  Result<GObjectPtr<ESource>> shown = awaitSource(registry, madeUid, options.sourceShownLimit);
  if (!shown.isOk()) return shown.status();
  return ReminderList{madeUid, title, accountIdentifier};
}

}  // namespace kivo
