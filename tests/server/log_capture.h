// Log records kept for a test to read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"

namespace glyphgate::testing {

// Keeps "LEVEL message" for every record, synchronously.
class CaptureWriter : public logging::LogWriter {
 public:
  void Close() override {}
  void LogWrite(logging::RecordPtr r) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(logging::LevelString(r->level) + " " + r->message);
  }
  // The lines kept since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger of the test's own that keeps every record (from FINEST) for
// the test to read: pass `logger` where the code under test logs.
class CapturedLog {
 public:
  CapturedLog() : writer_(std::make_shared<CaptureWriter>()) {
    logger.AddFilter("capture", logging::kFinest, writer_);
  }
  // The lines kept since the last call.
  std::vector<std::string> Take() { return writer_->Take(); }

  logging::Logger logger;

 private:
  std::shared_ptr<CaptureWriter> writer_;
};

inline std::unique_ptr<CapturedLog> CaptureLog() { return std::make_unique<CapturedLog>(); }

}  // namespace glyphgate::testing
