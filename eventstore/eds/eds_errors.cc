/*
 * Turns a GError into a Status or a plain message and frees it, so callers must not touch the
 * error afterwards. Both functions accept null.
 */
#include "eventstore/eds/eds_errors.h"

#include "eventstore/eds/eds_headers.h"

namespace kivo {

Status statusOf(GError* error, const std::string& context) {
  if (!error) return Status::ioError(context + ": unknown error");
  std::string message = context + ": " + error->message;
  // IO is the starting point, and the branches below replace it only for codes they know. The
  // domain is checked first because code numbers are unique only within their domain.
  Status status = Status::ioError(message);
  if (error->domain == E_CLIENT_ERROR) {
    switch (error->code) {
      case E_CLIENT_ERROR_PERMISSION_DENIED:
      case E_CLIENT_ERROR_AUTHENTICATION_FAILED:
      case E_CLIENT_ERROR_AUTHENTICATION_REQUIRED:
      case E_CLIENT_ERROR_UNSUPPORTED_AUTHENTICATION_METHOD:
        status = Status::denied(message);
        break;
      case E_CLIENT_ERROR_INVALID_ARG:
        status = Status::invalid(message);
        break;
      default:
        break;
    }
  } else if (error->domain == E_CAL_CLIENT_ERROR) {
    switch (error->code) {
      case E_CAL_CLIENT_ERROR_NO_SUCH_CALENDAR:
        status = Status::notFound(message);
        break;
      // Another program removed or created the object between the check
      // and the write.
      case E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND:
      case E_CAL_CLIENT_ERROR_OBJECT_ID_ALREADY_EXISTS:
        status = Status::conflict(message);
        break;
      case E_CAL_CLIENT_ERROR_INVALID_OBJECT:
        status = Status::invalid(message);
        break;
      default:
        break;
    }
  } else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_PERMISSION_DENIED) {
    status = Status::denied(message);
  }
  // Reached from every branch with an error; the message was copied into a string above, so the
  // Status does not depend on it.
  g_error_free(error);
  return status;
}

std::string takeErrorMessage(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

}  // namespace kivo
