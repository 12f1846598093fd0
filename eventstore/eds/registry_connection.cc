#include "eventstore/eds/registry_connection.h"

#include <string>

namespace kivo {
namespace {

struct Pending {
  ESourceRegistry* registry = nullptr;
  std::string error;
  bool done = false;
};

void onRegistry(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  pending->registry = e_source_registry_new_finish(result, &error);
  if (error) {
    pending->error = error->message;
    g_error_free(error);
  }
  pending->done = true;
}

gboolean onTimeLimit(gpointer data) {
  g_cancellable_cancel(static_cast<GCancellable*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<GObjectPtr<ESourceRegistry>> connectSourceRegistry(std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  Pending pending;
  e_source_registry_new(cancellable, onRegistry, &pending);
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, onTimeLimit, cancellable, nullptr);
  g_source_attach(timer, context);
  while (!pending.done) g_main_context_iteration(context, TRUE);
  const bool timedOut = g_cancellable_is_cancelled(cancellable);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (pending.registry && !timedOut) return GObjectPtr<ESourceRegistry>(pending.registry);
  if (pending.registry) g_object_unref(pending.registry);
  if (timedOut) {
    return Status::ioError("the Evolution Data Server source registry did not answer within " +
                         std::to_string(limit.count()) + " ms");
  }
  return Status::ioError("cannot reach the Evolution Data Server source registry: " + pending.error);
}

}  // namespace kivo
