#include "server/log.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/format.h"
#include "config/config.h"
#include "logging/console.h"
#include "logging/file_writer.h"

namespace glyphgate::server {

logging::Logger Log;

namespace {

// Writes a start-up note straight to standard output.
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

logging::Level LevelFromSetting(const std::string& name) {
  const auto level = logging::LevelFromWord(name, logging::WordCase::kLower);
  return level.ok() ? *level : logging::kInfo;
}

base::Status InitLogger() {
  const logging::Level level = LevelFromSetting(config::Get("log_level"));
  Log = logging::NewDefaultLogger(level);

  const std::string log_file = config::Get("log_file");
  if (log_file == "stdout") {
    PrintLine("print log to stdout.");
    return base::Status::OK();
  }
  const bool rotate = config::Get("enable_log_rotate") == "true";
  base::StatusOr<std::shared_ptr<logging::FileLogWriter>> made = logging::NewFileLogWriter(log_file, rotate);
  if (!made.ok()) return made.status();
  std::shared_ptr<logging::FileLogWriter> writer = *std::move(made);
  if (rotate) {
    // The setting counts MiB; a value too large for bytes saturates.
    constexpr int64_t kMiB = 1048576;
    const int64_t mib = config::GetInt("log_rotate_size");
    const int64_t bytes = mib > INT64_MAX / kMiB   ? INT64_MAX
                          : mib < INT64_MIN / kMiB ? INT64_MIN
                                                   : mib * kMiB;
    writer->SetRotateSize(bytes);
    writer->SetRotateKeep(config::GetInt("log_rotate_keep"));
  }
  Log.AddFilter("file", level, writer);
  PrintLine(base::Sprintf("print log to %s.", log_file));
  return base::Status::OK();
}

void CloseLogger() {
  logging::Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void ShutdownLogger() {
  for (const char* name : {"stdout", "file"}) {
    if (const logging::Filter* filter = Log.Find(name)) filter->Close();
  }
  logging::Close();
  std::fflush(stdout);
}

}  // namespace glyphgate::server
