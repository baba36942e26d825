// Nothing a third party can make a visitor's browser send locks the visitor
// out: requests that are no answer (no body, no captcha named, another
// site's page) count nothing, however often they come, and the visitor's
// own right answer afterwards is released. The real binary with the shipped
// page, a private redis-server and the stand-in WAF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/e2e/visitor.h"
#include "tests/fixtures/e2e_stack.h"

namespace glyphgate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each nuisance is sent kLimit + 2 times, so if any of them were counted the visitor would be over
// the limit and the final right answer refused.
constexpr int kLimit = 3;  // limit_wrong_per_window
const std::string kAddress = "https://shop.example.com/cart";
// The redirect after a right answer goes to kAddress itself, not to this encoded form.
const std::string kFrom = base::EncodeBase64Url(kAddress);

class LockoutTest : public E2eSuite<LockoutTest> {
 public:
  static E2eStackOptions StackOptions() {
    E2eStackOptions o;
    // return_hosts names kAddress's host, and check_origins holds the two origins the pass test
    // expects to get through.
    o.conf = {{"redirect_sleep", "0"},
              {"limit_issue_per_minute", "0"},
              {"limit_wrong_per_window", std::to_string(kLimit)},
              {"limit_window_second", "600"},
              {"pow_algorithm", "sha256"},
              {"limit_pow_max_bits", "10"},
              {"return_hosts", "shop.example.com"},
              {"check_origins", "https://shop.example.com, http://partner.example:8443"}};
    return o;
  }

 protected:
  // Clears the released list so each test sees only its own releases.
  void SetUp() override { waf().Clear(); }

  static std::string Create(const std::string& ip) {
    // X-Real-IP ties the issued captcha to the same visitor whose counters the test checks.
    ClientResult r = stack().Client().Get("/create", {{"X-Real-IP", ip}});
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }

  // The visitor's own attempt: the page, its work, the right answer.
  static void ExpectReleased(const std::string& ip) {
    CaptchaPage page = FetchPage(stack().Client(), ip, kFrom);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.bits, 0) << "nothing counted, so no work is asked for";
    const std::string answer = redis().Cli({"GET", page.hash});
    // Solve gets the bits the page asked for, here none, so the post carries exactly the work the
    // page demands.
    ClientReply r = PostCheck(stack().Client(), ip, page.hash, answer, kFrom, Solve(page.hash, page.bits));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.get_header_value("Location"), kAddress);
    EXPECT_THAT(waf().released(), ElementsAre(ip));
  }
};

// What a hostile page can make a visitor's browser send, each repeated
// well past the limit.
struct Nuisance {
  std::string name;
  std::string method = "POST";
  // kNone sends no body at all, kEmpty a body with an empty hash, kUnknown a well-formed hash
  // never issued, kMalformed path-like or prefixed strings, kIssued a fresh real captcha on each
  // try.
  enum class Hash { kNone, kEmpty, kUnknown, kMalformed, kIssued } hash = Hash::kIssued;
  http::Headers headers = {};
  // The status every repetition must get; the default 302 is the redirect back to the page.
  int status = 302;
};

TEST_F(LockoutTest, RequestsThatAreNoAnswerCountNothing) {
  using H = Nuisance::Hash;
  const std::vector<Nuisance> table = {
      {.name = "bodiless GET (an image tag)", .method = "GET", .hash = H::kNone, .status = 405},
      {.name = "bodiless POST", .hash = H::kNone},
      {.name = "empty hash", .hash = H::kEmpty},
      {.name = "unknown hash", .hash = H::kUnknown},
      {.name = "malformed hash", .hash = H::kMalformed},
      {.name = "Sec-Fetch-Site cross-site", .headers = {{"Sec-Fetch-Site", "cross-site"}},
       .status = 403},
      {.name = "Origin of another host", .headers = {{"Origin", "http://evil.example"}},
       .status = 403},
      {.name = "Origin of another port", .headers = {{"Origin", "http://127.0.0.1:1"}},
       .status = 403},
      {.name = "Origin null", .headers = {{"Origin", "null"}}, .status = 403},
      // A listed origin's page, from the wrong scheme.
      {.name = "listed host, other scheme", .headers = {{"Origin", "http://shop.example.com"}},
       .status = 403},
  };
  int n = 0;
  for (const Nuisance& c : table) {
    SCOPED_TRACE(c.name);
    waf().Clear();
    // A distinct address per row, so one row's counters cannot spill into the next.
    const std::string ip = "203.0.113." + std::to_string(++n);
    for (int i = 0; i < kLimit + 2; ++i) {
      std::string hash;
      switch (c.hash) {
        case H::kNone: case H::kEmpty: break;
        // 14 letters plus a two-digit number (10 to 14 here) gives 16 characters, the length of a
        // real hash.
        case H::kUnknown: hash = "AaCcDdEeFfGgHh" + std::to_string(10 + i); break;
        // Alternates between the two malformed forms on odd and even tries.
        case H::kMalformed: hash = i % 2 ? "session:12345678" : "../../etc/passwd"; break;
        case H::kIssued: hash = Create(ip); break;
      }
      http::Headers headers = c.headers;
      headers.emplace("X-Real-IP", ip);
      std::string body;
      // A kNone row sends neither body nor Content-Type, as an image tag or bare form would.
      if (c.hash != H::kNone) {
        headers.emplace("Content-Type", "application/x-www-form-urlencoded");
        body = "hash=" + UrlEncode(hash) + "&value=abcd&from=" + kFrom;
      }
      ClientResult r = stack().Client().Send(c.method, "/check", headers, body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (c.status == 302) {
        // from appears in the redirect only when a body carried it; a bodiless post goes to
        // /index?from= with nothing after it.
        EXPECT_EQ(r->get_header_value("Location"),
                  "/index?from=" + (c.hash == H::kNone ? std::string() : kFrom));
      }
      if (c.status == 405) {
        EXPECT_THAT(r->get_header_value("Allow"), HasSubstr("POST"));
      }
      if (c.status == 403 || c.status == 405) {
        // Refusals stay short and never echo the hostile Origin back.
        EXPECT_LT(r->body.size(), 100u);
        EXPECT_THAT(r->body, ::testing::Not(HasSubstr("evil")));
      }
      // A refused post takes nothing from the store.
      if (c.hash == H::kIssued) {
        EXPECT_EQ(redis().Cli({"EXISTS", hash}), "1");
      }
    }
    // The wrong-answer counter for this address must not exist at all, not merely stay below the
    // limit.
    EXPECT_EQ(redis().Cli({"EXISTS", "gg:lim:wrong:" + ip}), "0");
    EXPECT_TRUE(waf().released().empty());
    // Each row ends with the same visitor passing on a fresh captcha.
    ExpectReleased(ip);
  }
}

// Pages the operator lists post from anywhere; the service's own page
// passes whatever the browser says of it.
TEST_F(LockoutTest, OwnAndListedOriginsArePassed) {
  // The service's own origin, built from the port the stack listens on.
  const std::string own = "http://127.0.0.1:" + std::to_string(stack().port());
  const std::vector<std::pair<std::string, http::Headers>> table = {
      {"listed origin", {{"Origin", "https://shop.example.com"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"listed origin with its port", {{"Origin", "http://partner.example:8443"}}},
      {"own origin", {{"Origin", own}}},
      {"same-origin fetch", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}},
      {"a client that says nothing", {}},
  };
  int n = 0;
  for (const auto& [name, headers] : table) {
    SCOPED_TRACE(name);
    waf().Clear();
    const std::string ip = "198.51.100." + std::to_string(++n);
    const std::string hash = Create(ip);
    ClientReply r =
        PostCheck(stack().Client(), ip, hash, redis().Cli({"GET", hash}), kFrom, "", headers);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.get_header_value("Location"), kAddress);
    EXPECT_THAT(waf().released(), ElementsAre(ip));
  }
}

TEST(LockoutStartTest, CheckOriginsThatDoNotReadStopTheStart) {
  // In turn: no scheme, a scheme other than http or https, a path, and a port above 65535.
  for (const std::string bad : {"shop.example.com", "ftp://shop.example.com", "https://a.example/x",
                                "https://a.example:99999"}) {
    ServiceOptions o;
    o.conf["check_origins"] = bad;
    Service s(o);
    EXPECT_FALSE(s.Start()) << bad;
    EXPECT_EQ(s.Wait(), 1) << bad;
    // The start-up error names the setting so the operator can find the bad value.
    EXPECT_THAT(s.Stderr(), HasSubstr("check_origins")) << bad;
  }
}

}  // namespace
}  // namespace glyphgate::testing
