// Sink: a byte sink that files, memory and HTTP replies all fit.
#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"

namespace glyphgate::base {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all `n` bytes or returns the error; bytes written before an
  // error stay written.
  virtual Status Write(const void* data, size_t n) = 0;
};

// Appends to a std::string it does not own.
class StringSink : public Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  Status Write(const void* data, size_t n) override {
    out_->append(static_cast<const char*>(data), n);
    return Status::OK();
  }

 private:
  std::string* out_;
};

// Writes to a file descriptor it does not own.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(const void* data, size_t n) override;

 private:
  int fd_;
};

}  // namespace glyphgate::base
