#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace kivo {

// Owns one reference to a GObject and drops it when destroyed.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A GSList of GObjects (the components a search returns, say), each
// reference dropped with the list. An entry whose data a caller released
// early and set to null is skipped.
class GObjectList {
 public:
  GObjectList() = default;
  GObjectList(const GObjectList&) = delete;
  GObjectList& operator=(const GObjectList&) = delete;
  ~GObjectList() {
    for (GSList* item = list_; item; item = item->next) {
      if (item->data) g_object_unref(item->data);
    }
    g_slist_free(list_);
  }
  GSList** out() { return &list_; }
  GSList* get() const { return list_; }

 private:
  GSList* list_ = nullptr;
};

// The error's message, the error freed; "unknown error" for none.
inline std::string takeErrorMessage(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

}  // namespace kivo
