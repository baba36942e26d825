// glyphgate behind Debian's nginx with the shipped server block
// (deploy/nginx/glyphgate.conf): the visitor's flow through the proxy, and
// the address released at the WAF is the one nginx saw.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "base/format.h"
#include "tests/fixtures/redis_server.h"
#include "tests/fixtures/service.h"
#include "tests/fixtures/standin_waf.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::testing {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class Nginx {
 public:
  Nginx(int port, int upstream_port) : port_(port) {
    std::string block = ReadFile(std::string(GLYPHGATE_SOURCE_DIR) + "/deploy/nginx/glyphgate.conf");
    block = std::regex_replace(block, std::regex("listen 80;"),
                               "listen 127.0.0.1:" + std::to_string(port) + ";");
    block = std::regex_replace(block, std::regex("127\\.0\\.0\\.1:8080"),
                               "127.0.0.1:" + std::to_string(upstream_port));
    dir_.Write("server.conf", block);
    const std::string d = dir_.path().string();
    dir_.Write("nginx.conf", base::Sprintf(
        "daemon off;\nmaster_process off;\nerror_log %s/error.log;\npid %s/nginx.pid;\n"
        "events { worker_connections 64; }\n"
        "http {\n access_log %s/access.log;\n client_body_temp_path %s/body;\n"
        " proxy_temp_path %s/proxy;\n fastcgi_temp_path %s/fastcgi;\n uwsgi_temp_path %s/uwsgi;\n"
        " scgi_temp_path %s/scgi;\n include %s/server.conf;\n}\n",
        d, d, d, d, d, d, d, d, d));
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(),
            "-e", (d + "/error.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (Shell(base::Sprintf("curl -s -o /dev/null -w '%%{http_code}' http://127.0.0.1:%d/", port)) != "000")
        return;
      usleep(50000);
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string ErrorLog() const { return dir_.Read("error.log"); }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(NginxTest, VisitorFlowThroughTheProxyReleasesTheAddressNginxSaw) {
  ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "apt-get install nginx-light";
  RedisServer redis;
  StandInWaf waf("gate", "tok");
  ServiceOptions options;
  options.conf = {{"redis_host", redis.address()},
                  {"base_url", "/captcha"},
                  {"redirect_sleep", "0"},
                  {"waf_undirect_api", waf.url()},
                  {"waf_undirect_api_user", "gate"},
                  {"waf_undirect_api_token", "tok"}};
  Service service(options);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const int port = FreePort();
  Nginx nginx(port, service.port());
  const std::string front = "http://127.0.0.1:" + std::to_string(port) + "/captcha";
  // The visitor comes from 127.0.0.5: nginx sees that address, glyphgate
  // sees nginx on 127.0.0.1 (a trusted proxy) with X-Real-IP 127.0.0.5.
  const std::string curl = "curl -s --interface 127.0.0.5 ";

  const std::string page = Shell(curl + "'" + front + "/index?from=aHR0cDovL2EvYg%3D%3D'");
  ASSERT_NE(page.find("name=\"hash\""), std::string::npos) << page << nginx.ErrorLog();
  EXPECT_EQ(Shell(curl + "-o /dev/null -w '%{http_code}' " + front + "/tpl/style.css"), "200");

  const std::string hash = Shell(curl + front + "/create");
  ASSERT_EQ(hash.size(), 16u) << hash;
  const std::string answer = redis.Cli({"get", hash});
  ASSERT_EQ(answer.size(), 4u);
  // from = base64url("http://example.com/back?x=1") with padding.
  const std::string reply =
      Shell(curl + "-o /dev/null -w '%{http_code} %{redirect_url}' --data 'hash=" + hash +
          "&value=" + answer + "&from=aHR0cDovL2V4YW1wbGUuY29tL2JhY2s_eD0x' " + front + "/check");
  EXPECT_EQ(reply, "302 http://example.com/back?x=1");
  EXPECT_EQ(waf.released(), std::vector<std::string>{"127.0.0.5"});
}

}  // namespace
}  // namespace glyphgate::testing
