#include "base/stdlog.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace glyphgate::base {

std::string StdLogStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void StdLog(std::string_view message) {
  static std::mutex mu;
  std::string line = StdLogStamp(std::time(nullptr));
  line += ' ';
  line.append(message);
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace glyphgate::base
