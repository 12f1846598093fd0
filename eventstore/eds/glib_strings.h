// GLib's strings as std::string.
#pragma once

#include <glib.h>

#include <string>

namespace kivo {

// The text of a string GLib returns, which may be null: empty then.
inline std::string stringOrEmpty(const gchar* value) { return value ? value : ""; }

}  // namespace kivo
