// A store that denies every access, for settings that name no backend.
#pragma once

#include <memory>
#include <string>

#include "eventstore/event_store.h"

namespace kivo {

// A store that cannot be used, for a reason known when it is opened (the
// settings name a backend that does not exist): every access request is
// answered "denied" on a thread of its own, and the reason is written to
// standard error ("<program>: <reason>") once per request. It reads and
// writes nothing.
std::unique_ptr<EventStore> openUnusableStore(std::string reason);

}  // namespace kivo
