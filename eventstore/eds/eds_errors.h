// GLib's GError in one place: an owning holder, and the Status an error of the service stands for.
#pragma once

#include <glib.h>

#include <string>
#include <utility>

#include "common/status.h"

namespace kivo {

// Holds the GError a GLib call reports through its last argument, and frees
// it: `call(..., error.out())`.
class OwnedError {
 public:
  OwnedError() = default;
  OwnedError(OwnedError&& other) noexcept : error_(std::exchange(other.error_, nullptr)) {}
  OwnedError& operator=(OwnedError&& other) noexcept {
    if (this != &other) {
      clear();
      error_ = std::exchange(other.error_, nullptr);
    }
    return *this;
  }
  ~OwnedError() { clear(); }

  // Where a call writes its error; an error held from before is freed.
  GError** out() {
    clear();
    return &error_;
  }
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  bool matches(GQuark domain, int code) const { return g_error_matches(error_, domain, code); }
  // Hands the error on (to statusOf, g_propagate_error); nothing is held after.
  GError* release() { return std::exchange(error_, nullptr); }
  void clear() { g_clear_error(&error_); }

 private:
  GError* error_ = nullptr;
};

// The failure an error of the service stands for: "<context>: <its
// message>" ("unknown error" for none), with the code mapped from its
// domain and code once for every call (a refused login is Denied, an
// object another program removed or created meanwhile a Conflict, anything
// unknown IO). Frees the error.
Status statusOf(GError* error, const std::string& context);

// The error's message, the error freed; "unknown error" for none. For
// messages that carry no Status (test assertions).
std::string takeErrorMessage(GError* error);

}  // namespace kivo
