#include "base/stdlog.h"

#include <unistd.h>

#include <mutex>

#include "base/date.h"
#include "base/sink.h"

namespace glyphgate::base {

std::string StdLogStamp(std::time_t t) { return DateStamp(LocalCalendar(t), "YYYY/MM/DD hh:mm:ss"); }

void StdLog(std::string_view message) {
  // Process-wide on purpose: standard error is one descriptor shared by
  // the whole process, and lines from two threads must not interleave.
  static std::mutex mu;
  std::string line = StdLogStamp(std::time(nullptr));
  line += ' ';
  line.append(message);
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu);
  // Standard error is the last place a message can go: a failure to write
  // there is not reported anywhere.
  FdSink(STDERR_FILENO).Write(line.data(), line.size()).IgnoreError();
}

}  // namespace glyphgate::base
