/*
 * Makes a task list in two places: first as a calendar resource on the CalDAV server, then as a
 * source in the Evolution Data Server's registry that points to it. The parent address comes from
 * the account's existing task lists or calendars, or else from its configured calendar address,
 * and a random last segment is added. If the registry refuses the source, the server is asked to
 * delete what the first step made.
 */
#include "eventstore/eds/caldav_list_creation.h"

#include <optional>

#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/glib_strings.h"
#include "eventstore/eds/gobject_ptr.h"

namespace kivo {
namespace {

// The address of a collection's WebDAV resource, or nothing.
std::optional<std::string> webdavAddress(ESource* source) {
  // Asking for an extension that a source lacks would create it, so its presence is tested first.
  if (!e_source_has_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND)) return std::nullopt;
  auto* webdav = E_SOURCE_WEBDAV(e_source_get_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND));
  GUri* uri = e_source_webdav_dup_uri(webdav);
  if (!uri) return std::nullopt;
  gchar* address = g_uri_to_string(uri);
  g_uri_unref(uri);
  std::string result = stringOrEmpty(address);
  g_free(address);
  if (result.empty()) return std::nullopt;
  return result;
}

// Where the new list goes: the collection that holds one of the account's
// calendars or lists (its calendar home), else the account's calendar
// address. Ends in "/".
std::string calendarHome(ESourceRegistry* registry, ESource* collection) {
  const std::string account = stringOrEmpty(e_source_get_uid(collection));
  std::optional<std::string> home;
  // Task lists are tried before calendars, and the first usable address ends the search; the outer
  // loop may still fetch the second list, only to free it.
  for (const char* extension : {E_SOURCE_EXTENSION_TASK_LIST, E_SOURCE_EXTENSION_CALENDAR}) {
    GList* sources = e_source_registry_list_sources(registry, extension);
    for (GList* item = sources; item && !home; item = item->next) {
      auto* source = E_SOURCE(item->data);
      // Only sources directly under this account count, as another account's address could put the
      // list on the wrong server.
      if (stringOrEmpty(e_source_get_parent(source)) != account) continue;
      std::optional<std::string> address = webdavAddress(source);
      if (!address) continue;
      std::string trimmed = *address;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
      size_t slash = trimmed.rfind('/');
      // For a path /dav/home/tasks/ the trimmed form ends in /tasks, and cutting after its last
      // slash leaves /dav/home/. The find gives the position of the colon, and 2 more is the
      // second slash after it, so an address with a host and no path is passed over.
      if (slash != std::string::npos && slash > trimmed.find("://") + 2) home = trimmed.substr(0, slash + 1);
    }
    g_list_free_full(sources, g_object_unref);
  }
  if (!home) {
    auto* settings = E_SOURCE_COLLECTION(e_source_get_extension(collection, E_SOURCE_EXTENSION_COLLECTION));
    // An account without a calendar address yields an empty string, which createCalDavTaskList()
    // turns into an error before it contacts the server.
    home = stringOrEmpty(e_source_collection_get_calendar_url(settings));
    if (!home->empty() && home->back() != '/') home->push_back('/');
  }
  return *home;
}

// The account's stored password, when the desktop keeps one; without it
// the server is asked as an anonymous client.
void useStoredCredentials(ESourceRegistry* registry, ESource* collection, EWebDAVSession* session) {
  GObjectPtr<ESourceCredentialsProvider> provider(e_source_credentials_provider_new(registry));
  ENamedParameters* credentials = nullptr;
  if (e_source_credentials_provider_lookup_sync(provider.get(), collection, nullptr, &credentials, nullptr) &&
      credentials) {
    e_soup_session_set_credentials(E_SOUP_SESSION(session), credentials);
  }
  if (credentials) e_named_parameters_free(credentials);
}

}  // namespace

bool isCalDavCollection(ESource* collection) {
  if (!e_source_has_extension(collection, E_SOURCE_EXTENSION_COLLECTION)) return false;
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(collection, E_SOURCE_EXTENSION_COLLECTION));
  return stringOrEmpty(e_source_backend_get_backend_name(backend)) == "webdav";
}

Result<std::string> createCalDavTaskList(ESourceRegistry* registry, ESource* collection, const std::string& title) {
  const std::string home = calendarHome(registry, collection);
  if (home.empty()) return Status::invalid("the account has no calendar address to make a list in");
  // A random name keeps the new address apart from lists already there; the title is sent
  // separately, so it needs no escaping for a path.
  gchar* name = g_uuid_string_random();
  const std::string address = home + name + "/";
  g_free(name);

  GObjectPtr<EWebDAVSession> session(e_webdav_session_new(collection));
  useStoredCredentials(registry, collection, session.get());
  GError* error = nullptr;
  if (!e_webdav_session_mkcalendar_sync(session.get(), address.c_str(), title.c_str(), nullptr, nullptr,
                                        E_WEBDAV_RESOURCE_SUPPORTS_TASKS, nullptr, &error)) {
    return statusOf(error, "the server did not make the list at " + address);
  }

  // The source the account's discovery makes for a task list it finds, so
  // that the next discovery knows it as the same list.
  GObjectPtr<ESource> source(e_source_new(nullptr, nullptr, &error));
  if (!source) return statusOf(error, "cannot make a new source");
  e_source_set_parent(source.get(), e_source_get_uid(collection));
  e_source_set_display_name(source.get(), title.c_str());
  e_source_set_enabled(source.get(), TRUE);
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_TASK_LIST));
  e_source_backend_set_backend_name(backend, "caldav");
  auto* webdav = E_SOURCE_WEBDAV(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_WEBDAV_BACKEND));
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
  if (uri) {
    e_source_webdav_set_uri(webdav, uri);
    g_uri_unref(uri);
  }
  e_source_webdav_set_display_name(webdav, title.c_str());
  auto* resource = E_SOURCE_RESOURCE(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_RESOURCE));
  e_source_resource_set_identity(resource, ("tasks::" + address).c_str());
  auto* settings = E_SOURCE_COLLECTION(e_source_get_extension(collection, E_SOURCE_EXTENSION_COLLECTION));
  auto* login = E_SOURCE_AUTHENTICATION(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_AUTHENTICATION));
  e_source_authentication_set_user(login, e_source_collection_get_identity(settings));

  // The list only borrows the source: g_list_free() frees the nodes and leaves the reference to
  // the smart pointer.
  GList* sources = g_list_prepend(nullptr, source.get());
  const gboolean created = e_source_registry_create_sources_sync(registry, sources, nullptr, &error);
  g_list_free(sources);
  if (!created) {
    Status refused = statusOf(error, "the Evolution Data Server did not take the list made at " + address);
    // The refusal is turned into a status before this clean-up, whose own outcome is ignored, so
    // the caller learns why the registry said no.
    e_webdav_session_delete_sync(session.get(), address.c_str(), nullptr, nullptr, nullptr, nullptr);
    return refused;
  }
  return stringOrEmpty(e_source_get_uid(source.get()));
}

}  // namespace kivo
