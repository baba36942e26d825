// glyphgate-logcheck FILE.xml [N]
//
// Checks an XML logging configuration the way a program using it would:
// loads it into a fresh logger (a faulty file prints its messages and exits
// with status 1), logs N records (default 1) at every level from FINEST to
// CRITICAL with the level's name in the message, closes the logger, which
// drains every writer, and exits 0. Usage errors exit with status 2.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <vector>

#include "base/status.h"
#include "logging/logger.h"

namespace {

int Usage() {
  std::fputs("usage: glyphgate-logcheck FILE.xml [N]\n", stderr);
  return 2;
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace glyphgate::logging;
  if (argc < 2 || argc > 3) return Usage();
  int64_t n = 1;
  if (argc == 3) {
    std::string_view arg = argv[2];
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size() || n < 0) return Usage();
  }

  Logger log;
  std::vector<std::string> warnings;
  const glyphgate::base::Status loaded = log.LoadConfiguration(argv[1], &warnings);
  for (const std::string& warning : warnings) PrintLine(warning);
  if (!loaded.ok()) {
    PrintLine(loaded.message());
    std::fflush(stdout);
    // The writers of the filters loaded before the faulty one still run:
    // leave them as they are, without static destructors under them.
    std::_Exit(1);
  }
  for (int64_t i = 1; i <= n; ++i) {
    for (Level level = kFinest; level <= kCritical; ++level) {
      log.Logf(level, "logcheck record %d of %d at level %s", i, n, LevelString(level));
    }
  }
  log.Close();
  return 0;
}
