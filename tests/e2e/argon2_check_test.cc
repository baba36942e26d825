// The answer check with Argon2id proofs: a proof is one evaluation bound to
// its captcha's hash, so a wrong nonce, one found for another captcha and
// none at all are refused alike, and each counts as a wrong answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "server/pow.h"
#include "tests/e2e/visitor.h"
#include "tests/fixtures/e2e_stack.h"

namespace glyphgate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kBits = 3;
const std::string kAddress = "https://shop.example.com/cart";
const std::string kFrom = base::EncodeBase64Url(kAddress);

server::PowOptions Argon2() {
  server::PowOptions o;
  o.algorithm = server::PowAlgorithm::kArgon2id;
  o.bits = kBits;
  o.memory_kib = 64;  // small: the test solves its own puzzles
  return o;
}

class Argon2CheckTest : public E2eSuite<Argon2CheckTest> {
 public:
  static E2eStackOptions StackOptions() {
    E2eStackOptions o;
    o.conf = {{"redirect_sleep", "0"},
              {"limit_issue_per_minute", "0"},
              {"limit_wrong_per_window", "10"},
              {"pow_algorithm", "argon2id"},
              {"pow_difficulty", std::to_string(kBits)},
              {"pow_memory_kib", "64"},
              {"return_hosts", "shop.example.com"}};
    return o;
  }
};

TEST_F(Argon2CheckTest, OnlyTheCaptchasOwnProofReleases) {
  const std::string ip = "203.0.113.77";
  auto wrongs = [&] { return redis().Cli({"GET", "gg:lim:wrong:" + ip}); };
  auto page = [&] {
    CaptchaPage p = FetchPage(stack().Client(), ip, kFrom);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.bits, kBits);
    return p;
  };

  // A proof for another captcha: enough bits there, not for this hash.
  const CaptchaPage other = page();
  const std::string others_proof = Solve(Argon2(), other.hash, kBits);
  struct Case {
    const char* what;
    std::string pow;  // "" leaves the field out
  };
  int counted = 0;
  for (const Case& c : {Case{"missing", ""}, Case{"not a number", "12ab"},
                        Case{"another captcha's", others_proof}}) {
    SCOPED_TRACE(c.what);
    const CaptchaPage p = page();
    if (c.pow == others_proof &&
        server::PowProvenBits(Argon2(), p.hash, others_proof) >= kBits) {
      continue;  // one chance in 2^kBits that it proves this hash too
    }
    ClientReply r = PostCheck(stack().Client(), ip, p.hash, redis().Cli({"GET", p.hash}), kFrom, c.pow);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.get_header_value("Location"), "/index?from=" + kFrom);
    EXPECT_EQ(redis().Cli({"EXISTS", p.hash}), "0");  // spent
    EXPECT_EQ(wrongs(), std::to_string(++counted));
  }
  EXPECT_THAT(waf().released(), IsEmpty());

  // The captcha's own proof releases; posted again, the spent captcha is
  // unknown and counts nothing.
  const CaptchaPage p = page();
  const std::string proof = Solve(Argon2(), p.hash, kBits);
  const std::string answer = redis().Cli({"GET", p.hash});
  ClientReply r = PostCheck(stack().Client(), ip, p.hash, answer, kFrom, proof);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.get_header_value("Location"), kAddress);
  EXPECT_THAT(waf().released(), ElementsAre(ip));
  r = PostCheck(stack().Client(), ip, p.hash, answer, kFrom, proof);
  EXPECT_EQ(r.get_header_value("Location"), "/index?from=" + kFrom);
  EXPECT_EQ(wrongs(), std::to_string(counted));
  EXPECT_THAT(waf().released(), ElementsAre(ip));
}

}  // namespace
}  // namespace glyphgate::testing
