// Issuing captchas end to end: the real binary with a private redis-server,
// /create and /index with the default page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Every route is mounted under this prefix through base_url, so request paths, the page's links
// and the logged base path all carry it.
constexpr char kBase[] = "/captcha";
// The only characters an issued hash may contain; the create test fails on a hash with any
// character outside this set.
constexpr char kAlphabet[] = "AaCcDdEeFfGgHhJjKkLMmNnPpQqRrSsTtUuVvWwXxYtZ012346789";

// The value attribute of the hidden input `name` in the default page.
std::string HiddenValue(const std::string& page, const std::string& name) {
  std::smatch m;
  // The name goes into the pattern unescaped, and the pattern wants exactly this attribute order
  // and a bare closing ">", so only plain names such as "from" and "hash" match as intended.
  std::regex re("<input type=\"hidden\" name=\"" + name + "\" value=\"([^\"]*)\">");
  // "<missing>" rather than an empty string, so a page without the input cannot pass the case
  // whose expected from value is empty.
  return std::regex_search(page, m, re) ? m[1].str() : "<missing>";
}

// Shared by the suite and the store-down test: debug logging is needed for the issue log lines,
// and the 77-second lifetime is what the TTL checks bound.
E2eStackOptions Options() {
  return {.waf = false,
          .conf = {{"base_url", kBase}, {"log_level", "debug"}, {"captcha_expire_second", "77"}}};
}

class IssueTest : public E2eSuite<IssueTest> {
 public:
  static E2eStackOptions StackOptions() { return Options(); }

 protected:
  static HttpClient Client() { return stack().Client(); }
  // Polls because the log line may be written after the reply has arrived; any occurrence in the
  // output so far counts.
  static bool Logged(const std::string& text) {
    return Eventually([&] { return service().Stdout().find(text) != std::string::npos; });
  }
};

TEST_F(IssueTest, CreateRepliesAHashAndStoresALowerCaseAnswerWithItsLifetime) {
  auto cli = Client();
  // Both methods must issue the same way.
  for (const std::string method : {"GET", "POST"}) {
    auto res = method == "GET" ? cli.Get("/captcha/create")
                               : cli.Post("/captcha/create", "x=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 200);
    const std::string hash = res->body;
    ASSERT_EQ(hash.size(), 16u) << hash;
    EXPECT_EQ(hash.find_first_not_of(kAlphabet), std::string::npos) << hash;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    // The store key is the hash itself and its value the answer.
    const std::string answer = redis().Cli({"GET", hash});
    // The alphabet lower-cased: no b, i, o or 5 ("L", "Y", "Z" give l, y, z).
    EXPECT_THAT(answer, MatchesRegex("[ac-hj-np-z0-46-9]{4}"));
    // Redis gives -1 for a key without expiry, so a value in 1..77 shows the configured lifetime
    // was applied on issue.
    const int ttl = std::stoi(redis().Cli({"TTL", hash}));
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 77);
    // A hash from /create logs empty fields after the answer, where /index logs the from value and
    // the base path.
    EXPECT_TRUE(Logged("[DEBG] 生成验证码: '{" + hash + " " + answer + "  }'\n"))
        << service().Stdout();
  }
}

TEST_F(IssueTest, IndexRendersFromQueryAndBodyBodyFirst) {
  struct Case {
    std::string name;
    bool post;
    std::string query;  // after "/captcha/index"
    std::string body;   // URL-encoded
    std::string want_from;
  };
  // The body's from wins over the query's, the query's is used when the body has none, and of
  // several in the query the first is taken; each comes back percent-decoded.
  const Case cases[] = {
      {"query", false, "?from=aHR0cHM6Ly9hLmV4YW1wbGUvP3E9MQ%3D%3D", "",
       "aHR0cHM6Ly9hLmV4YW1wbGUvP3E9MQ=="},
      {"none", false, "", "", ""},
      {"body over query", true, "?from=cXVlcnk%3D", "from=Ym9keQ%3D%3D&x=1", "Ym9keQ=="},
      {"body only", true, "", "from=Ym9keS1vbmx5", "Ym9keS1vbmx5"},
      {"query when body has none", true, "?from=cXVlcnk%3D", "x=1", "cXVlcnk="},
      {"first of several", false, "?from=Zmlyc3Q%3D&from=c2Vjb25k", "", "Zmlyc3Q="},
  };
  auto cli = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(kBase) + "/index" + c.query;
    auto res = c.post ? cli.Post(path, c.body, "application/x-www-form-urlencoded") : cli.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string& page = res->body;
    EXPECT_EQ(HiddenValue(page, "from"), c.want_from);
    const std::string hash = HiddenValue(page, "hash");
    ASSERT_EQ(hash.size(), 16u) << page;
    EXPECT_THAT(page, HasSubstr("src=\"/captcha/get?hash=" + hash + "\""));
    EXPECT_THAT(page, HasSubstr("action=\"/captcha/check\""));

    const std::string answer = redis().Cli({"GET", hash});
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_TRUE(Logged("生成验证码: '{" + hash + " " + answer + " " + c.want_from +
                       " /captcha}'\n"))
        << service().Stdout();
  }
}

TEST_F(IssueTest, TemplateIsReadOnEveryRequestAndFailuresGive500) {
  auto cli = Client();
  // Kept to restore the template at the end, since the damage cases leave it deleted or broken.
  const std::string original = service().dir().Read("tpl/index.html");
  ASSERT_FALSE(original.empty());
  // The full path, which std::filesystem::remove needs.
  const std::string tpl = service().dir().File("tpl/index.html");

  // An edit shows on the next request.
  service().dir().Write("tpl/index.html", "<p>{{.From}}|{{.BaseUrl}}</p>");
  // Rendered from the edited text, so the template is not cached between requests.
  auto res = cli.Get("/captcha/index?from=ZWRpdA%3D%3D");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "<p>ZWRpdA==|/captcha</p>");

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string log;  // the start of the ERROR line: the error text, verbatim
  };
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(tpl); }, "open tpl/index.html: no such file"},
      {"broken", [&] { service().dir().Write("tpl/index.html", "<p>{{.Nope}}</p>"); },
       "template: index.html:1: unknown field \".Nope\""},
      {"unclosed", [&] { service().dir().Write("tpl/index.html", "<p>{{if .From}}x</p>"); },
       "template: index.html:1: unclosed"},
      {"percent", [&] { service().dir().Write("tpl/index.html", "<p>{{printf \"%d%%\"}}</p>"); },
       "template: index.html:1: unexpected \"{{printf \"%d%%\"}}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // Compared after the request to show the template is handled before any captcha is stored.
    const std::string keys_before = redis().Cli({"DBSIZE"});
    // The log search starts here so an earlier case's error line cannot satisfy this one.
    const size_t seen = service().Stdout().size();
    res = cli.Get("/captcha/index?from=eA%3D%3D");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "parse file error.");
    EXPECT_EQ(redis().Cli({"DBSIZE"}), keys_before) << "a captcha was issued";
    EXPECT_TRUE(Eventually([&] {
      return service().Stdout().find("[EROR] " + c.log, seen) != std::string::npos;
    })) << service().Stdout();

    // Create does not read the template.
    auto created = cli.Get("/captcha/create");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 200);
    EXPECT_EQ(created->body.size(), 16u);
  }

  // Restored so later tests in the suite get the shipped page back.
  service().dir().Write("tpl/index.html", original);
  res = cli.Get("/captcha/index");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A captcha whose answer was never stored could never be passed: with the
// store down, nothing is issued and the visitor is told so.
TEST(IssueStoreDown, BothRoutesReply503AndLogTheError) {
  E2eStackOptions options = Options();
  // Not started yet, so redis can be stopped before the service first connects.
  options.start = false;
  E2eStack stack(options);
  stack.redis().Stop();
  ASSERT_TRUE(stack.Start());
  Service& service = stack.service();
  HttpClient cli = stack.Client();
  for (const char* path : {"/captcha/create", "/captcha/index?from=eA%3D%3D"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 503) << path;
    EXPECT_EQ(res->body, "store unavailable") << path;
  }
  // The store's connection error is logged verbatim along with an empty response.
  EXPECT_TRUE(Eventually([&] {
    return service.Stdout().find("[EROR] err: 'Connection refused', resp: ''\n") !=
           std::string::npos;
  })) << service.Stdout();
}

}  // namespace
}  // namespace glyphgate::testing
