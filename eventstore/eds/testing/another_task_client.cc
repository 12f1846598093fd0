/*
 * Reads and changes task lists directly through libecal, without going through the store, and
 * reports failures as test failures of the calling test. The operations that reach the service get
 * their connection from client(), which keeps one per list in `clients_` until the object is
 * destroyed. Calls are synchronous, so a change has been answered by the service when the method
 * returns.
 */
#include "eventstore/eds/testing/another_task_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "eventstore/eds/client_connection.h"
#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/gobject_ptr.h"

namespace kivo::edstest {

// The map owns one reference to each client. An entry is null when its connection failed.
AnotherTaskClient::~AnotherTaskClient() {
  for (auto& [uid, client] : clients_) {
    if (client) g_object_unref(client);
  }
}

// The pointer returned is borrowed and stays valid as long as this object. A failed connection is
// stored too, as null, so later calls for that list return null without trying again.
ECalClient* AnotherTaskClient::client(const std::string& listUid) {
  if (auto found = clients_.find(listUid); found != clients_.end()) return found->second;
  ESource* source = e_source_registry_ref_source(registry_, listUid.c_str());
  GError* error = nullptr;
  // release() hands the reference over to the map, which gives it up in the destructor.
  EClient* connected = connectCalendarClient(source, E_CAL_CLIENT_SOURCE_TYPE_TASKS, &error).release();
  if (source) g_object_unref(source);
  EXPECT_TRUE(connected) << takeErrorMessage(error);
  clients_[listUid] = E_CAL_CLIENT(connected);
  return E_CAL_CLIENT(connected);
}

void AnotherTaskClient::importText(const std::string& listUid, const std::string& text) {
  ICalComponent* calendar = i_cal_component_new_from_string(text.c_str());
  // ASSERT_TRUE leaves only this method, not the calling test, and can be used here because the
  // method returns void.
  ASSERT_TRUE(calendar) << text;
  GError* error = nullptr;
  EXPECT_TRUE(e_cal_client_receive_objects_sync(client(listUid), calendar, E_CAL_OPERATION_FLAG_NONE, nullptr, &error))
      << takeErrorMessage(error);
  g_object_unref(calendar);
}

void AnotherTaskClient::changeTitle(const std::string& listUid, const std::string& uid, const std::string& title) {
  ICalComponent* component = nullptr;
  GError* error = nullptr;
  ASSERT_TRUE(e_cal_client_get_object_sync(client(listUid), uid.c_str(), nullptr, &component, nullptr, &error))
      << takeErrorMessage(error);
  i_cal_component_set_summary(component, title.c_str());
  // A one-element list on the stack is enough for the call and needs no freeing; the component is
  // still owned here and released below.
  GSList one = {component, nullptr};
  EXPECT_TRUE(e_cal_client_modify_objects_sync(client(listUid), &one, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE,
                                               nullptr, &error))
      << takeErrorMessage(error);
  g_object_unref(component);
}

void AnotherTaskClient::remove(const std::string& listUid, const std::string& uid) {
  GError* error = nullptr;
  EXPECT_TRUE(e_cal_client_remove_object_sync(client(listUid), uid.c_str(), nullptr, E_CAL_OBJ_MOD_ALL,
                                              E_CAL_OPERATION_FLAG_NONE, nullptr, &error))
      << takeErrorMessage(error);
}

std::vector<std::string> AnotherTaskClient::raw(const std::string& listUid, const std::string& uid) {
  GSList* found = nullptr;
  GError* error = nullptr;
  std::vector<std::string> texts;
  if (!e_cal_client_get_objects_for_uid_sync(client(listUid), uid.c_str(), &found, nullptr, &error)) {
    g_clear_error(&error);  // none: not found
    return texts;
  }
  for (GSList* item = found; item; item = item->next) {
    // GLib allocates this text, so it is copied into the vector and then freed with g_free().
    gchar* text = e_cal_component_get_as_string(E_CAL_COMPONENT(item->data));
    texts.push_back(text);
    g_free(text);
  }
  g_slist_free_full(found, g_object_unref);
  // A text without RECURRENCE-ID compares as true and true > false puts it first, so the master
  // leads. Two detached instances compare equal, and the stable sort leaves them in the order the
  // service gave.
  std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return (a.find("RECURRENCE-ID") == std::string::npos) > (b.find("RECURRENCE-ID") == std::string::npos);
  });
  return texts;
}

void AnotherTaskClient::forEachComponent(const std::string& listUid,
                                         const std::function<void(ICalComponent*)>& visit) {
  GSList* components = nullptr;
  GError* error = nullptr;
  // The expression "#t" is true for every component, so nothing is filtered out.
  if (!e_cal_client_get_object_list_sync(client(listUid), "#t", &components, nullptr, &error)) {
    ADD_FAILURE() << takeErrorMessage(error);
    return;
  }
  // The visitor only borrows each component: the list and its references are released after the
  // loop, so a visitor that wants to keep one must take its own reference.
  for (GSList* item = components; item; item = item->next) visit(I_CAL_COMPONENT(item->data));
  g_slist_free_full(components, g_object_unref);
}

// The UIDs come in ascending order, as the map is keyed by them; a list appears only once some
// method has asked for its client.
std::vector<std::string> AnotherTaskClient::lists() const {
  std::vector<std::string> uids;
  for (const auto& [uid, client] : clients_) uids.push_back(uid);
  return uids;
}

}  // namespace kivo::edstest
