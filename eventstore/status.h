#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kivo {

// The outcome of an operation that can fail: success, or a message saying
// why not. Errors are values; nothing in the event store throws.
class Status {
 public:
  static Status ok() { return Status(); }
  static Status error(std::string message) { return Status(std::move(message)); }

  bool isOk() const { return !message_; }
  // Empty for success.
  const std::string& message() const {
    static const std::string none;
    return message_ ? *message_ : none;
  }

 private:
  Status() = default;
  explicit Status(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> message_;
};

// A value, or the message of why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Status failure) : failure_(std::move(failure)) {}

  bool isOk() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  // The failure; Status::ok() when there is a value.
  const Status& status() const { return failure_; }

 private:
  std::optional<T> value_;
  Status failure_ = Status::ok();
};

}  // namespace kivo
