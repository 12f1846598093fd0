#include "eventstore/access.h"

#include <memory>

namespace kivo {

AccessOutcome awaitAccess(EventStore& store, EntityType type, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<Handoff<bool>>();
  store.requestAccess(type, [answer](bool granted, std::optional<std::string>) { answer->deliver(granted); });
  std::optional<bool> granted = answer->waitUntil(std::chrono::steady_clock::now() + limit);
  if (!granted) return AccessOutcome::TimedOut;
  return *granted ? AccessOutcome::Granted : AccessOutcome::Denied;
}

}  // namespace kivo
