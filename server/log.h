// The service's logger: built from the settings at start-up, used by every
// request thread afterwards.
#pragma once

#include <string>

#include "base/status.h"
#include "logging/logger.h"

namespace glyphgate::server {

// The service's logger. Filters: "stdout" (console) and, unless log_file is
// "stdout", "file" (the log file), both at the level of log_level.
extern logging::Logger Log;

// The level for a log_level text: "finest", "fine", "debug", "trace",
// "info", "warning", "error", "critical" (exactly); INFO for anything else.
logging::Level LevelFromSetting(const std::string& name);

// Builds Log from log_level, log_file, enable_log_rotate, log_rotate_size
// (MiB) and log_rotate_keep, and prints "print log to stdout." or
// "print log to <log_file>." on standard output. When the log file cannot
// be opened, returns the file writer's error ("FileLogWriter(...): ...")
// and Log keeps only its console filter: the service does not run without
// the log it was configured with, so main prints the error and ends.
base::Status InitLogger();

// Closes the logging package's Global logger, then waits 50 ms.
void CloseLogger();

// The orderly end: closes every writer of Log (each first writes every
// record it has queued) without touching Log's filter table, so threads
// still logging have their records dropped rather than racing the close;
// then closes the package's Global logger.
void ShutdownLogger();

}  // namespace glyphgate::server
