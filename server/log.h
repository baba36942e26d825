// The service's logger: built from the settings at start-up, used by every
// request thread afterwards.
#pragma once

#include <string>

#include "base/status.h"
#include "config/config.h"
#include "logging/logger.h"

namespace glyphgate::server {

// The level for a log_level text: "finest", "fine", "debug", "trace",
// "info", "warning", "error", "critical" (exactly); INFO for anything else.
logging::Level LevelFromSetting(const std::string& name);

// The service's logger, from log_level, log_file, enable_log_rotate,
// log_rotate_size (MiB) and log_rotate_keep of `conf`. Filters: "stdout"
// (console) and, unless log_file is "stdout", "file" (the log file), both
// at the level of log_level. Prints "print log to stdout." or "print log to
// <log_file>." on standard output. When the log file cannot be opened,
// returns the file writer's error ("FileLogWriter(...): ...") and no
// logger: the service does not run without the log it was configured with,
// so main prints the error and ends.
base::StatusOr<logging::Logger> InitLogger(const config::Map& conf);

// The orderly end: closes the "stdout" and "file" writers of `log` (each
// first writes every record it has queued) without touching its filter
// table, so threads still logging have their records dropped rather than
// racing the close.
void ShutdownLogger(const logging::Logger& log);

}  // namespace glyphgate::server
