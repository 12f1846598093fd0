// Owning pointers and lists for GObjects.
#pragma once

#include <glib-object.h>

#include <memory>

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

}  // namespace kivo
