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

}  // namespace kivo
