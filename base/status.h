// The error type shared by every package: an operation returns a Status (or
// a Result<T>) instead of throwing; exceptions are kept for broken
// preconditions only.
#pragma once

#include <string>
#include <utility>

namespace glyphgate::base {

class Status {
 public:
  // The default Status is success ("no error").
  Status() = default;

  static Status OK() { return Status(); }
  // An error whose text is `message`.
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  // The error's text; empty for success.
  const std::string& message() const { return message_; }

  bool operator==(const Status&) const = default;

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  bool failed_ = false;
};

// A value returned beside an error, as in "(value, error)": callers read
// `value` even when `status` failed (it then holds what the operation says,
// usually the empty value).
template <class T>
struct Result {
  T value{};
  Status status;

  bool ok() const { return status.ok(); }
};

}  // namespace glyphgate::base
