// glyphgate-standin-waf: the stand-in WAF release API as a program, for local
// runs of the service.
//
//   glyphgate-standin-waf --listen 127.0.0.1:8081 --user U --token T
//
// Serves GET /api/unredirect_ip until SIGINT or SIGTERM and prints one line
// "released <ip>" on standard output for every accepted release it answered
// "ok", and "refused <ip>" for one it answered otherwise. A line on standard
// input sets how later calls are answered, for fault drills: "ok", "error"
// (status 500) or "hang" (no reply until another line, a minute at most).
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <exception>
#include <string>
#include <thread>

#include "tests/fixtures/standin_waf.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "glyphgate-standin-waf: %s\n", why);
  std::fprintf(stderr, "usage: glyphgate-standin-waf [--listen host:port] [--user U] [--token T]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8081";
  std::string user;
  std::string token;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string* target = nullptr;
    if (arg == "--listen") target = &listen;
    else if (arg == "--user") target = &user;
    else if (arg == "--token") target = &token;
    else return Usage(("unknown argument: " + arg).c_str());
    if (i + 1 >= argc) return Usage(("missing value for " + arg).c_str());
    *target = argv[++i];
  }

  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen needs host:port");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(listen.substr(colon + 1), &used);
    if (used != listen.size() - colon - 1 || port < 0 || port > 65535) throw std::exception();
  } catch (const std::exception&) {
    return Usage("--listen needs a port from 0 to 65535");
  }

  // The server threads inherit this mask, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    glyphgate::testing::StandInWaf waf(user, token, host, port);
    waf.set_on_release([](const glyphgate::testing::StandInWaf::Call& call) {
      std::printf("%s %s\n", call.released ? "released" : "refused", call.ip.c_str());
      std::fflush(stdout);
    });
    // Standard input closed (a run in the background) leaves the mode as
    // it is; the thread ends with it.
    std::thread([&waf] {
      using Mode = glyphgate::testing::StandInWaf::Mode;
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "ok") waf.set_mode(Mode::kOk);
        else if (line == "error") waf.set_mode(Mode::kServerError);
        else if (line == "hang") waf.set_mode(Mode::kHang);
        else std::fprintf(stderr, "glyphgate-standin-waf: unknown mode \"%s\"\n", line.c_str());
      }
    }).detach();
    std::printf("stand-in WAF: %s (user \"%s\")\n", waf.url().c_str(), user.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    waf.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "glyphgate-standin-waf: %s\n", e.what());
    return 1;
  }
  return 0;
}
