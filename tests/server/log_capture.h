// Records of the service's logger, kept for a test to read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "server/log.h"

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

// The writer every record of Log also goes to from the first call on (one
// for the process, at FINEST), emptied.
inline std::shared_ptr<CaptureWriter> CaptureLog() {
  static std::shared_ptr<CaptureWriter> w = [] {
    auto c = std::make_shared<CaptureWriter>();
    server::Log.AddFilter("capture", logging::kFinest, c);
    return c;
  }();
  w->Take();
  return w;
}

}  // namespace glyphgate::testing
