#pragma once

#include <chrono>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/status.h"

namespace kivo {

// Connects to the session's source registry, waiting at most `limit` for it
// to answer (it is started on demand by the session bus, which can take a
// moment the first time). Fails, saying why, when there is no session bus,
// the registry cannot be started or does not answer in time. Uses a main
// context of its own, so it may run on any thread.
Result<GObjectPtr<ESourceRegistry>> connectSourceRegistry(std::chrono::milliseconds limit);

}  // namespace kivo
