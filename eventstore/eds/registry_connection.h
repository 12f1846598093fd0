// The connection to the session's source registry, waited for while it starts.
#pragma once

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"
#include "common/status.h"

namespace kivo {

// Connects to the session's source registry (started on demand by the
// session bus, which can take a moment the first time). A registry that is
// there but does not answer is asked again, for as long as it takes: the
// caller's own wait decides when to give up (the library's call cannot be
// cut short, so a limit here would not be kept anyway). Fails, saying why,
// when there is no session bus or the registry cannot be started (a bus
// without the service, or one whose service fails at start). Uses a
// main context of its own, so it may run on any thread.
Result<GObjectPtr<ESourceRegistry>> connectSourceRegistry();

}  // namespace kivo
