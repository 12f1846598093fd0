/*
 * Turns the backend name in the settings into a store: chosenBackend() maps the name to an enum
 * value, openEventStore() builds the store for it, and withPrivacySettings() wraps the result. An
 * unusable store passes through the same gate as a real one, so a privacy denial is answered
 * before the backend's own reason.
 */
#include "eventstore/open_event_store.h"

#ifdef KIVO_WITH_EDS
#include "eventstore/eds/eds_store.h"
#endif
#include "eventstore/privacy.h"
#include "eventstore/unusable_store.h"
#include "eventstore/vdir/vdir_store.h"

namespace kivo {

// The match is exact and case-sensitive, so "EDS" and an empty name both give Unknown.
StoreBackend chosenBackend(const Settings& settings) {
  if (settings.storeBackend == "vdir") return StoreBackend::Vdir;
  if (settings.storeBackend == "eds") return StoreBackend::Eds;
  return StoreBackend::Unknown;
}

std::unique_ptr<EventStore> openEventStore(const Settings& settings) {
  std::unique_ptr<EventStore> backend;
  switch (chosenBackend(settings)) {
    case StoreBackend::Vdir:
      backend = openVdirStore(settings);
      break;
    case StoreBackend::Eds:
#ifdef KIVO_WITH_EDS
      backend = openEdsStore(settings);
#else
      backend = openUnusableStore("this build has no Evolution Data Server backend ([store] backend=eds); "
                                  "the store is not used");
#endif
      break;
    case StoreBackend::Unknown:
      backend = openUnusableStore("the settings name an unknown store backend \"" + settings.storeBackend +
                                  "\" ([store] backend= takes vdir or eds); the store is not used");
      break;
  }
  // The gate takes ownership of the backend.
  return withPrivacySettings(std::move(backend), settings);
}

#ifdef KIVO_WITH_EDS
std::unique_ptr<EventStore> openToolStore(const Settings& settings, std::string_view, char* const[]) {
  return openEventStore(settings);
}
#endif

}  // namespace kivo
