// glyphgate behind Debian's nginx with the shipped server block
// (deploy/nginx/glyphgate.conf): the visitor's flow through the proxy, and
// the address released at the WAF is the one nginx saw.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/fixtures/e2e_stack.h"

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

TEST(NginxTest, VisitorFlowThroughTheProxyReleasesTheAddressNginxSaw) {
  ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "apt-get install nginx-light";
  // The stand-in WAF takes user "gate" and token "tok".
  E2eStack stack({.conf = {{"base_url", "/captcha"}, {"redirect_sleep", "0"}}, .nginx = true});
  ASSERT_TRUE(stack.started());
  RedisServer& redis = stack.redis();
  StandInWaf& waf = stack.waf();
  NginxServer& nginx = stack.nginx();
  const std::string front = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/captcha";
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
