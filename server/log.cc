/*
 * Builds the service's logger from the settings: a console logger at the configured level, plus a
 * "file" filter writing to log_file unless that is "stdout", with optional size rotation.
 * ShutdownLogger later closes both writers by name.
 */
#include "server/log.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/format.h"
#include "logging/console.h"
#include "logging/file_writer.h"

namespace glyphgate::server {

// Until the service object owns it.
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
  // An empty or unrecognised word falls back to INFO rather than failing start-up.
  return level.ok() ? *level : logging::kInfo;
}

base::StatusOr<logging::Logger> InitLogger(const config::Map& conf) {
  const logging::Level level = LevelFromSetting(config::Get(conf, "log_level"));
  logging::Logger log = logging::NewDefaultLogger(level);

  const std::string log_file = config::Get(conf, "log_file");
  // Console only: no file is opened and no "file" filter is added.
  if (log_file == "stdout") {
    PrintLine("print log to stdout.");
    return log;
  }
  const bool rotate = config::Get(conf, "enable_log_rotate") == "true";
  base::StatusOr<std::shared_ptr<logging::FileLogWriter>> made = logging::NewFileLogWriter(log_file, rotate);
  if (!made.ok()) return made.status();
  std::shared_ptr<logging::FileLogWriter> writer = *std::move(made);
  if (rotate) {
    // The setting counts MiB; a value too large for bytes saturates.
    constexpr int64_t kMiB = 1048576;
    const int64_t mib = config::GetInt(conf, "log_rotate_size");
    // For example, 2 MiB gives 2097152 bytes, while anything above INT64_MAX / kMiB
    // (8796093022207) becomes INT64_MAX instead of overflowing.
    const int64_t bytes = mib > INT64_MAX / kMiB   ? INT64_MAX
                          : mib < INT64_MIN / kMiB ? INT64_MIN
                                                   : mib * kMiB;
    writer->SetRotateSize(bytes);
    writer->SetRotateKeep(config::GetInt(conf, "log_rotate_keep"));
  }
  // The file filter uses the same level as the console.
  log.AddFilter("file", level, writer);
  PrintLine(base::Sprintf("print log to %s.", log_file));
  return log;
}

void ShutdownLogger(const logging::Logger& log) {
  for (const char* name : {"stdout", "file"}) {
    // Find returns null for an absent filter, such as "file" when logging only to stdout, and that
    // name is skipped.
    if (const logging::Filter* filter = log.Find(name)) filter->Close();
  }
  std::fflush(stdout);
}

}  // namespace glyphgate::server
