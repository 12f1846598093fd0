/*
 * Sets up EDS sources and fills calendars for tests, using the registry and libecal directly
 * instead of the store. A source is built in memory and becomes known to the registry only when it
 * is committed; the UID returned then is what the import takes to find the calendar again.
 * Failures are not reported to the test framework but returned, as an empty UID or false with the
 * message in `error`, so callers must check the result.
 */
#include "eventstore/eds/testing/calendar_loader.h"

#include <algorithm>
#include <set>

#include "eventstore/eds/client_connection.h"
#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/gobject_ptr.h"

namespace kivo::edstest {

std::string createLocalSource(ESourceRegistry* registry, const char* extension, const std::string& title,
                              const std::string& color, std::string& error) {
  GError* failure = nullptr;
  // With no UID given, EDS makes one up, so sources with the same title stay distinct.
  ESource* source = e_source_new(nullptr, nullptr, &failure);
  if (!source) {
    error = takeErrorMessage(failure);
    return {};
  }
  e_source_set_parent(source, "local-stub");
  e_source_set_display_name(source, title.c_str());
  // The extension decides whether this becomes a calendar or a task list. Both kinds derive from
  // the selectable extension, which itself derives from the backend one, so the same object takes
  // the backend name here and the colour below.
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(source, extension));
  e_source_backend_set_backend_name(backend, "local");
  if (!color.empty()) e_source_selectable_set_color(E_SOURCE_SELECTABLE(backend), color.c_str());
  // Stays empty unless the commit succeeds, and is copied out before the source is released.
  std::string uid;
  if (e_source_registry_commit_source_sync(registry, source, nullptr, &failure)) {
    uid = e_source_get_uid(source);
  } else {
    error = takeErrorMessage(failure);
  }
  g_object_unref(source);
  return uid;
}

std::string createWebcalSource(ESourceRegistry* registry, const std::string& title, const std::string& url,
                               std::string& error) {
  GError* failure = nullptr;
  GObjectPtr<ESource> source(e_source_new(nullptr, nullptr, &failure));
  if (!source) {
    error = takeErrorMessage(failure);
    return {};
  }
  e_source_set_parent(source.get(), "webcal-stub");
  e_source_set_display_name(source.get(), title.c_str());
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_CALENDAR));
  e_source_backend_set_backend_name(backend, "webcal");
  // The address is parsed before the commit, so one that cannot be parsed leaves no half-made
  // source in the registry. The early returns need no clean-up, as the GObjectPtr releases the
  // source.
  GUri* location = g_uri_parse(url.c_str(), G_URI_FLAGS_PARSE_RELAXED, &failure);
  if (!location) {
    error = takeErrorMessage(failure);
    return {};
  }
  auto* webdav = E_SOURCE_WEBDAV(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_WEBDAV_BACKEND));
  e_source_webdav_set_uri(webdav, location);
  g_uri_unref(location);
  if (!e_source_registry_commit_source_sync(registry, source.get(), nullptr, &failure)) {
    error = takeErrorMessage(failure);
    return {};
  }
  // The UID belongs to the source; it is copied into the returned string before the source is
  // released.
  return e_source_get_uid(source.get());
}

// Merges the texts into batches and sends each with one call. Batches already sent stay in the
// calendar when a later one fails, so false does not mean that nothing was imported.
bool importCalendarTexts(ESourceRegistry* registry, const std::string& sourceUid,
                         const std::vector<std::string>& texts, std::string& error) {
  ESource* source = e_source_registry_ref_source(registry, sourceUid.c_str());
  if (!source) {
    error = "no source " + sourceUid;
    return false;
  }
  GError* failure = nullptr;
  GObjectPtr<EClient> connected = connectCalendarClient(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, &failure);
  g_object_unref(source);
  if (!connected) {
    error = takeErrorMessage(failure);
    return false;
  }
  EClient* client = connected.get();
  // The texts go in batches of one VCALENDAR each: one call per file
  // costs the service a save of the whole calendar per call.
  constexpr size_t kBatch = 500;
  bool ok = true;
  // With 1200 texts the batches start at 0, 500 and 1000, and the last holds 200. A failed batch
  // clears `ok`, which ends the loop.
  for (size_t first = 0; ok && first < texts.size(); first += kBatch) {
    ICalComponent* batch = i_cal_component_new_vcalendar();
    // Starts empty for each batch, because each is a VCALENDAR of its own and must carry the zones
    // its components name.
    std::set<std::string> zones;
    for (size_t i = first; i < std::min(texts.size(), first + kBatch); ++i) {
      ICalComponent* calendar = i_cal_component_new_from_string(texts[i].c_str());
      if (!calendar) {
        error = "cannot parse a calendar text";
        ok = false;
        break;
      }
      for (ICalComponent* part = i_cal_component_get_first_component(calendar, I_CAL_ANY_COMPONENT); part;
           part = i_cal_component_get_next_component(calendar, I_CAL_ANY_COMPONENT)) {
        bool keep = true;
        if (i_cal_component_isa(part) == I_CAL_VTIMEZONE_COMPONENT) {
          // One definition per zone name, as the calendar keeps them.
          ICalProperty* tzid = i_cal_component_get_first_property(part, I_CAL_TZID_PROPERTY);
          // insert() reports false for a name already seen, so the first definition in a batch
          // wins and later ones are dropped. A zone without a TZID is dropped too, as nothing
          // could refer to it.
          keep = tzid && zones.insert(i_cal_property_get_tzid(tzid)).second;
          if (tzid) g_object_unref(tzid);
        }
        // The clone is handed over to the batch, while the original stays in its calendar, so the
        // iteration over that calendar is not disturbed.
        if (keep) i_cal_component_take_component(batch, i_cal_component_clone(part));
        g_object_unref(part);
      }
      g_object_unref(calendar);
    }
    // The break on a parse failure leaves only the inner loop. This check keeps the partly filled
    // batch from being sent and releases it.
    if (!ok) {
      g_object_unref(batch);
      break;
    }
    ok = e_cal_client_receive_objects_sync(E_CAL_CLIENT(client), batch, E_CAL_OPERATION_FLAG_NONE, nullptr, &failure);
    g_object_unref(batch);
    if (!ok) error = takeErrorMessage(failure);
  }
  return ok;
}

}  // namespace kivo::edstest
