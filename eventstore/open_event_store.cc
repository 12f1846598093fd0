#include "eventstore/open_event_store.h"

#include "eventstore/privacy.h"
#include "eventstore/vdir/vdir_store.h"

namespace kivo {

StoreBackend chosenBackend(const Settings&) { return StoreBackend::Vdir; }

std::unique_ptr<EventStore> openEventStore(const Settings& settings) {
  std::unique_ptr<EventStore> backend;
  switch (chosenBackend(settings)) {
    case StoreBackend::Vdir:
      backend = openVdirStore(settings);
      break;
  }
  return withPrivacySettings(std::move(backend), settings);
}

}  // namespace kivo
