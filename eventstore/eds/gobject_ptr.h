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

// The error's message, the error freed; "unknown error" for none.
inline std::string takeErrorMessage(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

}  // namespace kivo
