// Runs Debian's promtool (from the prometheus package) for the tests that
// check exposition text and the deployed Prometheus files with it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace glyphgate::testing {

struct ToolRun {
  int status = -1;     // exit status; -1 when it did not run or was killed
  std::string output;  // standard output and standard error together
};

// `args` is passed to the shell as it is: callers quote their paths.
inline ToolRun RunPromtool(const std::string& args) {
  ToolRun run;
  std::string cmd = "promtool " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  int raw = pclose(p);
  if (raw != -1 && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  return run;
}

}  // namespace glyphgate::testing
