/*
 * Opens a libecal client for a source, trying again only while the service does not yet know that
 * source and the caller has not cancelled.
 */
#include "eventstore/eds/client_connection.h"

#include <cstring>

#include "eventstore/eds/eds_errors.h"

namespace kivo {
namespace {

// Thirty attempts have 29 pauses of 100 ms between them, so about 2.9 s of waiting plus the time
// of the calls.
constexpr int kAttempts = 30;
constexpr gulong kPauseMicroseconds = 100'000;

bool isUnknownSource(const GError* error) {
  return error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                   (error->message && std::strstr(error->message, "No such source")));
}

}  // namespace

GObjectPtr<EClient> connectCalendarClient(ESource* source, ECalClientSourceType type, GError** error,
                                          GCancellable* cancellable) {
  for (int attempt = 1;; ++attempt) {
    OwnedError failure;
    GObjectPtr<EClient> client(
        e_cal_client_connect_sync(source, type, static_cast<guint32>(-1), cancellable, failure.out()));
    if (client) return client;
    if (attempt == kAttempts || !isUnknownSource(failure.get()) || g_cancellable_is_cancelled(cancellable)) {
      // Earlier failures are dropped; only the last one reaches the caller.
      g_propagate_error(error, failure.release());
      return nullptr;
    }
    g_usleep(kPauseMicroseconds);
  }
}

}  // namespace kivo
