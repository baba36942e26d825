// The error type shared by every package.
//
// An operation that can fail returns a Status, or a StatusOr<T> when it also
// produces a value. Library code never prints an error and never exits: it
// returns one, and only a program's main decides to print and stop.
// Exceptions are kept for broken preconditions (reading the value of a
// StatusOr that failed, for instance).
//
// A Status carries a code, for callers that act on the kind of failure, and
// a message, for people. The message is the whole text a caller prints; the
// code never adds to it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace glyphgate::base {

enum class Code {
  kOk = 0,
  kInvalidArgument,   // the input is malformed or out of range
  kNotFound,          // a file, key or name that should exist does not
  kPermissionDenied,  // the caller may not do this (EACCES, EPERM)
  kIOError,           // a read, write, open or rename failed
  kUnavailable,       // a peer (Redis, the WAF, a log server) did not answer
  kDeadlineExceeded,  // a wait ran past its deadline
  kResourceExhausted, // a bound was reached (size, count, queue)
  kFailedPrecondition,// the operation does not fit the object's state
  kInternal,          // something that should not happen did
  kUnknown,           // a failure not worth classifying
};

class [[nodiscard]] Status {
 public:
  // The default Status is success.
  Status() = default;

  static Status OK() { return Status(); }
  static Status InvalidArgument(std::string m) { return Status(Code::kInvalidArgument, std::move(m)); }
  static Status NotFound(std::string m) { return Status(Code::kNotFound, std::move(m)); }
  static Status Unavailable(std::string m) { return Status(Code::kUnavailable, std::move(m)); }
  static Status DeadlineExceeded(std::string m) { return Status(Code::kDeadlineExceeded, std::move(m)); }
  static Status ResourceExhausted(std::string m) { return Status(Code::kResourceExhausted, std::move(m)); }
  static Status FailedPrecondition(std::string m) { return Status(Code::kFailedPrecondition, std::move(m)); }
  static Status Internal(std::string m) { return Status(Code::kInternal, std::move(m)); }

  // An error with `code`; kOk gives success and drops the message.
  Status(Code code, std::string message)
      : code_(code), message_(code == Code::kOk ? std::string() : std::move(message)) {}

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The error's text; empty for success.
  const std::string& message() const { return message_; }

  // The same error with `prefix` put before its message ("open x: " + ...).
  Status Prefixed(std::string_view prefix) const {
    if (ok()) return *this;
    return Status(code_, std::string(prefix) + message_);
  }

  bool operator==(const Status&) const = default;

  // Marks a Status as deliberately ignored, where a failure has nowhere to
  // go (a best-effort cleanup, a log record of a log failure).
  void IgnoreError() const {}

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

// How ErrnoStatus writes strerror's text. kAsIs keeps strerror's own
// capitalisation ("No such file or directory"), as the log writers print
// it. kLowerFirst lower-cases the first letter unless the first word is an
// acronym ("no such file or directory"), as the settings
// reader, the page templates and the listener have always printed it.
enum class ReasonCase { kAsIs, kLowerFirst };

// The errno `err` as a Status: `what` + ": " + strerror(err) ("open /x: No
// such file or directory"). ENOENT, ENOTDIR and ELOOP map to kNotFound,
// EACCES and EPERM to kPermissionDenied, EAGAIN/ETIMEDOUT to
// kDeadlineExceeded, ENAMETOOLONG to kInvalidArgument, ECONNREFUSED and the like to kUnavailable, the rest to
// kIOError. An empty `what` gives the bare strerror text.
Status ErrnoStatus(std::string_view what, int err, ReasonCase reason_case = ReasonCase::kAsIs);

// Either a value or the error that kept it from being made; never both.
// value() on an error is a broken precondition and throws std::logic_error.
template <class T>
class [[nodiscard]] StatusOr {
 public:
  // An error. A success Status here is a caller's mistake and becomes an
  // internal error, so a StatusOr is never ok without a value.
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    if (status_.ok()) status_ = Status::Internal("StatusOr made from an OK status without a value");
  }
  StatusOr(const T& value) : value_(value) {}       // NOLINT
  StatusOr(T&& value) : value_(std::move(value)) {}  // NOLINT
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                     !std::is_same_v<std::decay_t<U>, Status> &&
                                     !std::is_same_v<std::decay_t<U>, StatusOr>>>
  StatusOr(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  const T& value() const& { Check(); return *value_; }
  T& value() & { Check(); return *value_; }
  T&& value() && { Check(); return std::move(*value_); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

 private:
  void Check() const {
    if (!value_) throw std::logic_error("value of a failed StatusOr: " + status_.message());
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace glyphgate::base
