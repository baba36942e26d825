// The work a client's captchas ask for grows with its wrong answers and its
// releases instead of locking it out; past the cap its checks are refused;
// a store that refuses scripts makes /check fail closed. The real binary
// with the shipped page, a private redis-server and the stand-in WAF; the
// visitor does the page's work as pow.js would (sha256, so it is quick).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/e2e/visitor.h"
#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int kLimit = 2;  // limit_wrong_per_window
constexpr int kStep = 2;   // limit_pow_step_bits
constexpr int kMax = 10;   // limit_pow_max_bits
const std::string kAddress = "https://shop.example.com/cart";
const std::string kFrom = base::EncodeBase64Url(kAddress);

class EscalationTest : public E2eSuite<EscalationTest> {
 public:
  static E2eStackOptions StackOptions() {
    E2eStackOptions o;
    o.conf = {{"redirect_sleep", "0"},
              {"limit_issue_per_minute", "0"},
              {"limit_wrong_per_window", std::to_string(kLimit)},
              {"limit_window_second", "600"},
              {"pow_algorithm", "sha256"},
              {"limit_pow_step_bits", std::to_string(kStep)},
              {"limit_pow_max_bits", std::to_string(kMax)},
              {"return_hosts", "shop.example.com"}};
    return o;
  }

 protected:
  void SetUp() override { waf().Clear(); }

  static CaptchaPage Page(const std::string& ip) {
    CaptchaPage page = FetchPage(stack().Client(), ip, kFrom);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.hash.size(), 16u);
    return page;
  }
  static std::string Answer(const std::string& hash) { return redis().Cli({"GET", hash}); }
  static std::string Wrongs(const std::string& ip) { return redis().Cli({"GET", "gg:lim:wrong:" + ip}); }

  // A wrong answer from the address, with the work its page asked for.
  static void WrongAnswer(const std::string& ip) {
    CaptchaPage page = Page(ip);
    ClientReply r = PostCheck(stack().Client(), ip, page.hash, "zzzz", kFrom, Solve(page.hash, page.bits));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.get_header_value("Location"), "/index?from=" + kFrom);
  }
  // A right answer with the page's work: released and sent back.
  static void Pass(const std::string& ip, const CaptchaPage& page) {
    ClientReply r =
        PostCheck(stack().Client(), ip, page.hash, Answer(page.hash), kFrom, Solve(page.hash, page.bits));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.get_header_value("Location"), kAddress);
  }
};

// Others on the address answer wrong again and again: the page asks the
// next person for more work each time, step bits a wrong answer past the
// limit, and the person passes by doing it. Past the cap, checks are
// refused until the window ends.
TEST_F(EscalationTest, SharedAddressPaysWithWorkThenIsRefusedPastTheCap) {
  const std::string ip = "203.0.113.10";
  std::vector<int> seen, want;
  for (int w = 0; kStep * std::max(0, w - kLimit + 1) <= kMax; ++w) {
    seen.push_back(Page(ip).bits);
    want.push_back(kStep * std::max(0, w - kLimit + 1));
    WrongAnswer(ip);
  }
  EXPECT_EQ(seen, want);  // 0 0 2 4 6 8 10
  EXPECT_EQ(Wrongs(ip), std::to_string(want.size()));

  // One more wrong answer than the cap allows: a person's right answer
  // with the cap's work is refused, nothing compared, nothing taken.
  CaptchaPage page = Page(ip);
  EXPECT_EQ(page.bits, kMax);
  ClientReply r = PostCheck(stack().Client(), ip, page.hash, Answer(page.hash), kFrom,
                            Solve(page.hash, page.bits));
  EXPECT_EQ(r.status, 429);
  const int retry = std::atoi(r.get_header_value("Retry-After").c_str());
  EXPECT_GT(retry, 500);
  EXPECT_LE(retry, 600);
  EXPECT_EQ(Answer(page.hash).size(), 4u);
  EXPECT_THAT(waf().released(), IsEmpty());
}

TEST_F(EscalationTest, APersonOnABusyAddressPassesWithThePagesWork) {
  const std::string ip = "203.0.113.11";
  for (int i = 0; i < kLimit + 2; ++i) WrongAnswer(ip);
  CaptchaPage page = Page(ip);
  EXPECT_EQ(page.bits, kStep * 3);
  Pass(ip, page);
  EXPECT_THAT(waf().released(), ElementsAre(ip));
}

// A proof that meets its captcha's bits but not a demand that rose after
// the page was issued is not counted: the person gets a new captcha with
// the new work. A missing, malformed or short proof is counted.
TEST_F(EscalationTest, StaleProofIsNotCountedMissingOrShortProofIs) {
  const std::string ip = "203.0.113.12";
  for (int i = 0; i < kLimit; ++i) WrongAnswer(ip);
  CaptchaPage first = Page(ip);
  ASSERT_EQ(first.bits, kStep);
  WrongAnswer(ip);  // the demand rises to 2 steps
  ASSERT_EQ(Wrongs(ip), "3");
  ClientReply r = PostCheck(stack().Client(), ip, first.hash, Answer(first.hash), kFrom,
                            Solve(first.hash, kStep, 2 * kStep));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.get_header_value("Location"), "/index?from=" + kFrom);
  EXPECT_EQ(Wrongs(ip), "3");
  EXPECT_EQ(redis().Cli({"EXISTS", first.hash}), "0");  // spent all the same
  EXPECT_THAT(waf().released(), IsEmpty());

  int wrongs = 3;
  for (const std::string kind : {"missing", "malformed", "short"}) {
    SCOPED_TRACE(kind);
    CaptchaPage page = Page(ip);
    ASSERT_EQ(page.bits, kStep * (wrongs - kLimit + 1));
    std::string pow;
    if (kind == "malformed") pow = "12ab";
    if (kind == "short") pow = Solve(page.hash, 0, page.bits);
    r = PostCheck(stack().Client(), ip, page.hash, Answer(page.hash), kFrom, pow);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.get_header_value("Location"), "/index?from=" + kFrom);
    EXPECT_EQ(Wrongs(ip), std::to_string(++wrongs));
    EXPECT_EQ(redis().Cli({"EXISTS", page.hash}), "0");
  }
  EXPECT_THAT(waf().released(), IsEmpty());
}

// Every release from an address within the window asks its next captchas
// for step more bits; the captcha keeps the bits it was issued with.
TEST_F(EscalationTest, ReleasesRaiseTheNextCaptchasWork) {
  const std::string ip = "203.0.113.13";
  for (int releases = 0; releases < 3; ++releases) {
    CaptchaPage page = Page(ip);
    EXPECT_EQ(page.bits, kStep * releases);
    if (page.bits > 0) {
      EXPECT_EQ(redis().Cli({"GET", "gg:pow:" + page.hash}), std::to_string(page.bits));
      const int ttl = std::stoi(redis().Cli({"TTL", "gg:pow:" + page.hash}));
      EXPECT_GT(ttl, 0);
      EXPECT_LE(ttl, 60);
    } else {
      EXPECT_EQ(redis().Cli({"EXISTS", "gg:pow:" + page.hash}), "0");
    }
    Pass(ip, page);
  }
  EXPECT_EQ(redis().Cli({"GET", "gg:lim:rel:" + ip}), "3");
  EXPECT_EQ(Wrongs(ip), "");
  EXPECT_EQ(waf().released().size(), 3u);
}

// /create hands a page of one's own the work in headers; neither issuing
// reply may be cached.
TEST_F(EscalationTest, CreateNamesTheWorkAndIssuingRepliesAreNotStored) {
  const std::string ip = "203.0.113.14";
  for (int i = 0; i < kLimit + 1; ++i) WrongAnswer(ip);
  ClientResult created = stack().Client().Get("/create", {{"X-Real-IP", ip}});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  EXPECT_EQ(created->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(created->get_header_value("X-Pow-Bits"), std::to_string(2 * kStep));
  EXPECT_EQ(created->get_header_value("X-Pow-Algorithm"), "sha256");
  EXPECT_EQ(created->get_header_value("X-Pow-Memory-Kib"), "4096");
  ClientResult index = stack().Client().Get("/index", {{"X-Real-IP", ip}});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->get_header_value("Cache-Control"), "no-store");
  // The page built on /create passes with the work the header named.
  const std::string hash = created->body;
  ClientReply r = PostCheck(stack().Client(), ip, hash, Answer(hash), kFrom, Solve(hash, 2 * kStep));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.get_header_value("Location"), kAddress);
}

// A store whose ACL refuses scripts: the limits cannot run, so /check
// compares nothing and says the store is unavailable; start-up and /readyz
// name the ACL category to allow. Issuing still works.
TEST(EscalationStoreTest, ScriptingRefusedFailsTheCheckClosed) {
  E2eStackOptions o;
  o.start = false;
  o.metrics = true;
  o.conf = {{"redirect_sleep", "0"}};
  E2eStack stack(o);
  stack.redis().Cli({"ACL", "SETUSER", "default", "on", "nopass", "~*", "&*", "+@all", "-@scripting"});
  ASSERT_TRUE(stack.Start());
  const std::string refused =
      "scripting is refused (NOPERM): allow the ACL category @scripting for glyphgate's user";
  EXPECT_TRUE(Eventually([&] {
    const std::string log = stack.Log();
    return log.find("[EROR]") != std::string::npos && log.find(refused) != std::string::npos;
  })) << stack.Log();
  EXPECT_THAT(stack.Log(), HasSubstr("redis " + stack.redis().address() + ": " + refused));

  ClientResult created = stack.Client().Get("/create");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200);
  const std::string hash = created->body;
  const std::string answer = stack.redis().Cli({"GET", hash});
  ASSERT_EQ(answer.size(), 4u);
  ClientReply r = PostCheck(stack.Client(), "192.0.2.1", hash, answer, kFrom);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "store unavailable");
  EXPECT_EQ(stack.redis().Cli({"GET", hash}), answer);  // compared with nothing, not taken
  EXPECT_THAT(stack.waf().released(), IsEmpty());

  HttpClient ops("127.0.0.1", stack.metrics_port());
  ClientResult ready = ops.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_THAT(ready->body, HasSubstr("@scripting"));
}

}  // namespace
}  // namespace glyphgate::testing
