// Failures as values: Status, its codes, and Result<T>.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace kivo {

// What kind of failure a Status reports; callers branch on the code, the
// message is for people. Every backend maps its own errors onto these.
enum class StatusCode {
  Ok,
  NotFound,  // no such file, list, reminder, account or time zone
  Conflict,  // another program changed, removed or created the same thing
  IO,        // the store could not be read or written
  Denied,    // the user, the system or the service refused access
  Corrupt,   // stored data that cannot be read as what it should be
  Invalid,   // a value the caller passed that the store cannot take
};

// The code's name for messages: "not found", "conflict", ...
const char* describe(StatusCode code);

// The outcome of an operation that can fail: success, or a code with a
// message saying why not. Errors are values: neither the event store nor
// the dictation tool throws.
class Status {
 public:
  static Status ok() { return Status(); }
  static Status notFound(std::string message) { return {StatusCode::NotFound, std::move(message)}; }
  static Status conflict(std::string message) { return {StatusCode::Conflict, std::move(message)}; }
  static Status ioError(std::string message) { return {StatusCode::IO, std::move(message)}; }
  static Status denied(std::string message) { return {StatusCode::Denied, std::move(message)}; }
  static Status corrupt(std::string message) { return {StatusCode::Corrupt, std::move(message)}; }
  static Status invalid(std::string message) { return {StatusCode::Invalid, std::move(message)}; }

  bool isOk() const { return code_ == StatusCode::Ok; }
  bool isNotFound() const { return code_ == StatusCode::NotFound; }
  bool isConflict() const { return code_ == StatusCode::Conflict; }
  bool isCorrupt() const { return code_ == StatusCode::Corrupt; }
  StatusCode code() const { return code_; }
  // Empty for success.
  const std::string& message() const { return message_; }

  // The same failure with `context` before its message ("context: message").
  Status within(const std::string& context) const {
    return isOk() ? *this : Status(code_, context + ": " + message_);
  }

 private:
  Status() = default;
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::Ok;
  std::string message_;
};

// A value, or the failure that left none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Status failure) : failure_(std::move(failure)) { assert(!failure_.isOk()); }

  bool isOk() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  // The failure; Status::ok() when there is a value.
  const Status& status() const { return failure_; }

 private:
  std::optional<T> value_;
  Status failure_ = Status::ok();
};

inline const char* describe(StatusCode code) {
  switch (code) {
    case StatusCode::Ok:
      return "ok";
    case StatusCode::NotFound:
      return "not found";
    case StatusCode::Conflict:
      return "conflict";
    case StatusCode::IO:
      return "input/output error";
    case StatusCode::Denied:
      return "denied";
    case StatusCode::Corrupt:
      return "damaged data";
    case StatusCode::Invalid:
      return "invalid value";
  }
  return "unknown";
}

}  // namespace kivo
