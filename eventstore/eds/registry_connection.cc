#include "eventstore/eds/registry_connection.h"

#include <string>

#include "eventstore/eds/eds_errors.h"

namespace kivo {
namespace {

struct Pending {
  ESourceRegistry* registry = nullptr;
  OwnedError error;
  bool done = false;
};

void onRegistry(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->registry = e_source_registry_new_finish(result, pending->error.out());
  pending->done = true;
}

// A call the bus gave up waiting for (its own limit is 25 s): the registry
// exists but has not answered yet, which is not a refusal.
bool isUnanswered(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

// A registry object is made even on a bus where its service is not running
// and cannot be started; it then holds no sources at all, where the service
// always holds at least its built-in ones ("On This Computer" and the like).
bool holdsNoSources(ESourceRegistry* registry) {
  GList* sources = e_source_registry_list_sources(registry, nullptr);
  const bool none = sources == nullptr;
  g_list_free_full(sources, g_object_unref);
  return none;
}

}  // namespace

Result<GObjectPtr<ESourceRegistry>> connectSourceRegistry() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Pending pending;
  for (;;) {
    pending = Pending{};
    e_source_registry_new(nullptr, onRegistry, &pending);
    while (!pending.done) g_main_context_iteration(context, TRUE);
    if (pending.registry || !isUnanswered(pending.error.get())) break;
    // ask again until it answers or refuses
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (pending.registry) {
    GObjectPtr<ESourceRegistry> registry(pending.registry);
    if (holdsNoSources(registry.get())) {
      return Status::ioError(
          "the Evolution Data Server source registry is not running on this session bus and cannot be started");
    }
    return registry;
  }
  std::string error = pending.error ? pending.error.get()->message : "no reason given";
  return Status::ioError("cannot reach the Evolution Data Server source registry: " + error);
}

}  // namespace kivo
