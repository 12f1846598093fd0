#include "eventstore/eds/task_list_channel.h"

#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/eds_task_client.h"
#include "eventstore/ical/content_lines.h"

namespace kivo {
namespace {

// The calendar factory as EDS 3.46 names it on the session bus, and the
// interface of the lists it opens.
constexpr const char* kCalendarService = "org.gnome.evolution.dataserver.Calendar8";
constexpr const char* kFactoryPath = "/org/gnome/evolution/dataserver/CalendarFactory";
constexpr const char* kFactoryInterface = "org.gnome.evolution.dataserver.CalendarFactory";
constexpr const char* kCalendarInterface = "org.gnome.evolution.dataserver.Calendar";

// libecal's own limit for a call to the service.
constexpr int kCallTimeoutMs = 3 * 60 * 1000;
constexpr int kCloseTimeoutMs = 5000;

std::vector<std::string> stringsOf(GVariant* reply) {
  std::vector<std::string> texts;
  GVariant* array = g_variant_get_child_value(reply, 0);
  gsize count = 0;
  const gchar** strings = g_variant_get_strv(array, &count);  // borrowed from the reply
  texts.reserve(count);
  for (gsize i = 0; i < count; ++i) texts.emplace_back(strings[i]);
  g_free(strings);
  g_variant_unref(array);
  return texts;
}

// The components of a calendar text, or the text itself when it is one
// component: the service answers a UID with detached instances with a
// VCALENDAR holding each of them.
std::vector<std::string> componentsOfText(const std::string& text) {
  ContentLines content = splitContentLines(text);
  if (content.components.empty() || !nameIs(content.components[0].name, "VCALENDAR")) return {text};
  std::vector<std::string> components;
  for (size_t child : content.children(0)) components.emplace_back(content.rawComponent(child));
  return components;
}

}  // namespace

std::unique_ptr<TaskListChannel> TaskListChannel::open(const std::string& listUid, std::string& why) {
  // The service's errors come back as libecal's error domains when those
  // are registered in this process; make sure they are.
  (void)E_CLIENT_ERROR;
  (void)E_CAL_CLIENT_ERROR;
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    why = statusOf(error, "no session bus").message();
    return nullptr;
  }
  // Never starts a service: libecal has just opened the list through this one.
  GVariant* opened = g_dbus_connection_call_sync(bus.get(), kCalendarService, kFactoryPath, kFactoryInterface,
                                                 "OpenTaskList", g_variant_new("(s)", listUid.c_str()),
                                                 G_VARIANT_TYPE("(ss)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 kCallTimeoutMs, nullptr, &error);
  if (!opened) {
    why = statusOf(error, "the calendar factory did not open the list").message();
    return nullptr;
  }
  const gchar* path = nullptr;
  const gchar* service = nullptr;
  g_variant_get(opened, "(&s&s)", &path, &service);
  std::unique_ptr<TaskListChannel> channel(new TaskListChannel(std::move(bus), service, path));
  g_variant_unref(opened);
  GVariant* properties = channel->call("Open", nullptr, "(as)", kCallTimeoutMs, &error);
  if (!properties) {
    why = statusOf(error, "the list did not open").message();
    return nullptr;
  }
  g_variant_unref(properties);
  return channel;
}

TaskListChannel::~TaskListChannel() {
  OwnedError error;  // the service drops the list with this connection anyway
  if (GVariant* closed = call("Close", nullptr, "()", kCloseTimeoutMs, error.out())) g_variant_unref(closed);
}

GVariant* TaskListChannel::call(const char* method, GVariant* parameters, const char* replyType, int timeoutMs,
                                GError** error) {
  GVariant* reply = g_dbus_connection_call_sync(bus_.get(), service_.c_str(), path_.c_str(), kCalendarInterface,
                                                method, parameters, G_VARIANT_TYPE(replyType),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, error);
  if (!reply && *error) g_dbus_error_strip_remote_error(*error);
  return reply;
}

Result<std::vector<std::string>> TaskListChannel::objectList(const std::string& query) {
  GError* error = nullptr;
  GVariant* reply = call("GetObjectList", g_variant_new("(s)", query.c_str()), "(as)", kCallTimeoutMs, &error);
  if (!reply) return statusOf(error, "cannot read the task list");
  std::vector<std::string> texts = stringsOf(reply);
  g_variant_unref(reply);
  return texts;
}

Result<std::vector<std::string>> TaskListChannel::objectsOfUid(const std::string& uid) {
  OwnedError error;
  GVariant* reply = call("GetObject", g_variant_new("(ss)", uid.c_str(), ""), "(s)", kCallTimeoutMs, error.out());
  if (!reply) {
    if (error.matches(E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) return std::vector<std::string>{};
    return statusOf(error.release(), "cannot read the task " + uid);
  }
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::vector<std::string> components = componentsOfText(text);
  g_variant_unref(reply);
  return components;
}

}  // namespace kivo
