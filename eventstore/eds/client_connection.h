// A libecal client connected to a calendar or task list, without waiting for "connected".
#pragma once

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"

namespace kivo {

// Connects a client to a calendar or task list, with no wait for a
// "connected" state (a local source never reports one; any other wait
// costs seconds). A source made a moment ago, by this process or another,
// is known to the registry before the service that opens it hears of it,
// and until then the service answers "No such source": that answer is
// retried for up to three seconds. Null, with `error` set, on failure;
// `cancellable` cuts the connection and the retries short.
GObjectPtr<EClient> connectCalendarClient(ESource* source, ECalClientSourceType type, GError** error,
                                          GCancellable* cancellable = nullptr);

}  // namespace kivo
