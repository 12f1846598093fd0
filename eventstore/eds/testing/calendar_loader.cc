#include "eventstore/eds/testing/calendar_loader.h"

namespace kivo::edstest {
namespace {

std::string take(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

}  // namespace

std::string createLocalSource(ESourceRegistry* registry, const char* extension, const std::string& title,
                              const std::string& color, std::string& error) {
  GError* failure = nullptr;
  ESource* source = e_source_new(nullptr, nullptr, &failure);
  if (!source) {
    error = take(failure);
    return {};
  }
  e_source_set_parent(source, "local-stub");
  e_source_set_display_name(source, title.c_str());
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(source, extension));
  e_source_backend_set_backend_name(backend, "local");
  if (!color.empty()) e_source_selectable_set_color(E_SOURCE_SELECTABLE(backend), color.c_str());
  std::string uid;
  if (e_source_registry_commit_source_sync(registry, source, nullptr, &failure)) {
    uid = e_source_get_uid(source);
  } else {
    error = take(failure);
  }
  g_object_unref(source);
  return uid;
}

bool importCalendarTexts(ESourceRegistry* registry, const std::string& sourceUid,
                         const std::vector<std::string>& texts, std::string& error) {
  ESource* source = e_source_registry_ref_source(registry, sourceUid.c_str());
  if (!source) {
    error = "no source " + sourceUid;
    return false;
  }
  GError* failure = nullptr;
  EClient* client =
      e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), nullptr, &failure);
  g_object_unref(source);
  if (!client) {
    error = take(failure);
    return false;
  }
  bool ok = true;
  for (const std::string& text : texts) {
    ICalComponent* calendar = i_cal_component_new_from_string(text.c_str());
    if (!calendar) {
      error = "cannot parse a calendar text";
      ok = false;
      break;
    }
    ok = e_cal_client_receive_objects_sync(E_CAL_CLIENT(client), calendar, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                           &failure);
    g_object_unref(calendar);
    if (!ok) {
      error = take(failure);
      break;
    }
  }
  g_object_unref(client);
  return ok;
}

}  // namespace kivo::edstest
