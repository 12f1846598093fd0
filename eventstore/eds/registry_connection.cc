#include "eventstore/eds/registry_connection.h"

#include <string>

namespace kivo {
namespace {

struct Pending {
  ESourceRegistry* registry = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void onRegistry(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->registry = e_source_registry_new_finish(result, &pending->error);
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

}  // namespace

Result<GObjectPtr<ESourceRegistry>> connectSourceRegistry() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Pending pending;
  for (;;) {
    pending = Pending{};
    e_source_registry_new(nullptr, onRegistry, &pending);
    while (!pending.done) g_main_context_iteration(context, TRUE);
    if (pending.registry || !isUnanswered(pending.error)) break;
    g_clear_error(&pending.error);  // ask again until it answers or refuses
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (pending.registry) return GObjectPtr<ESourceRegistry>(pending.registry);
  std::string error = pending.error ? pending.error->message : "no reason given";
  g_clear_error(&pending.error);
  return Status::ioError("cannot reach the Evolution Data Server source registry: " + error);
}

}  // namespace kivo
