// The answer check end to end: the real binary, a private redis-server and
// the stand-in WAF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/percent.h"
#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Mode = StandInWaf::Mode;

constexpr char kUser[] = "waf user";
// Holds characters that are percent-encoded on the wire, so both forms can
// be looked for in the logs.
constexpr char kToken[] = "s3cr3t-T0ken/+=x";
constexpr char kTokenWire[] = "s3cr3t-T0ken%2F%2B%3Dx";
constexpr char kBase[] = "/captcha";

// URL-safe base64 with padding, for building `from` values.
std::string Base64URL(const std::string& in) { return base::EncodeBase64Url(in); }

std::string UrlEncode(const std::string& s) { return base::PercentEncode(s, base::kUrlUnreserved); }

// A reply as it came over the wire (no decoding of header values).
struct HttpReply {
  int status = 0;
  std::string location;
  std::string body;
};

// One HTTP/1.1 exchange on a fresh connection to 127.0.0.1:`port`; status
// 0 when no whole reply came.
HttpReply Exchange(int port, const std::string& method, const std::string& target,
                   http::Headers headers, const std::string& content_type,
                   const std::string& body) {
  if (!content_type.empty()) headers.emplace("Content-Type", content_type);
  ClientResult r = HttpClient("127.0.0.1", port).Send(method, target, headers, body);
  if (!r) return {};
  return {r->status, r->get_header_value("Location"), r->body};
}

const std::string kAddress = "https://shop.example/cart?item=7&qty=2";
const std::string kFrom = Base64URL(kAddress);

// Which running service a case talks to.
enum class Target {
  kSleepy,     // redirect_sleep 1
  kFast,       // redirect_sleep 0
  kUntrusted,  // trusted_proxies leaves out 127.0.0.1
  kWafDown,    // waf_undirect_api points at a closed port
};

enum class Send {
  kForm,       // POST, URL-encoded body
  kMultipart,  // POST, multipart body
  kGet,        // GET, the fields in the query string
  kPostQuery,  // POST with an empty body, the fields in the query string
};

struct CheckCase {
  std::string name{};
  Target target = Target::kFast;
  Mode mode = Mode::kOk;
  std::string stored{};  // answer stored under the case's hash; "" for none
  Send send = Send::kForm;
  std::string value{};
  std::string from{};
  std::string real_ip_header{};  // header name to send, "" for none
  std::string real_ip{};
  int posts = 1;  // the same post sent this many times; the last reply counts

  int status = 302;
  std::string location{};               // expected Location, "" for none
  std::string body{};                   // expected body when status is 200
  std::vector<std::string> released{};  // ips the WAF accepted, in order
  bool waited = false;                  // the reply came after redirect_sleep
  bool consumed = true;                 // the stored answer is gone afterwards
  std::vector<std::string> log_has{};   // lines (pieces) the log must show
  std::vector<std::string> log_lacks{}; // pieces it must not show once log_has appeared
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

std::string WrongTo(const std::string& from) {
  return std::string(kBase) + "/index?from=" + from;
}

class CheckTest : public E2eSuite<CheckTest, ::testing::TestWithParam<CheckCase>> {
 public:
  static void SetUpTestSuite() {
    down_waf_ = new StandInWaf(kUser, kToken);
    down_waf_->Stop();
    E2eSuite::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    E2eSuite::TearDownTestSuite();
    delete down_waf_;
    down_waf_ = nullptr;
  }
  static E2eStackOptions StackOptions() {
    E2eStackOptions o{.waf_user = kUser, .waf_token = kToken};
    o.conf = {{"base_url", kBase},
              {"log_level", "debug"},
              // Many wrong and right answers from one address: the limit
              // and the work it grows have tests of their own.
              {"limit_wrong_per_window", "0"},
              {"limit_pow_step_bits", "0"}};
    // In the order of Target.
    o.instances = {{{"redirect_sleep", "1"}},
                   {{"redirect_sleep", "0"}},
                   {{"redirect_sleep", "0"}, {"trusted_proxies", "10.0.0.0/8,::1"}},
                   {{"redirect_sleep", "0"}, {"waf_undirect_api", down_waf_->url()}}};
    return o;
  }

 protected:
  static Service& service(Target t) { return stack().service(static_cast<int>(t)); }

  inline static StandInWaf* down_waf_ = nullptr;  // stopped: its port refuses
};

// Polls the log file until every piece of `want` shows after `offset`;
// returns that part of the file (or what is there after a generous wait).
std::string AwaitLog(const std::string& path, size_t offset, const std::vector<std::string>& want) {
  std::string tail;
  Eventually(
      [&] {
        std::string all = ReadFile(path);
        tail = all.size() > offset ? all.substr(offset) : "";
        bool found = true;
        for (const auto& w : want) found = found && tail.find(w) != std::string::npos;
        return found;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  return tail;
}

TEST_P(CheckTest, Answers) {
  const CheckCase& c = GetParam();
  Service& svc = service(c.target);
  const std::string log_path = svc.dir().File("glyphgate.log");
  const size_t offset = ReadFile(log_path).size();
  waf().set_mode(c.mode);
  waf().Clear();

  static int serial = 0;
  char hash[17];
  std::snprintf(hash, sizeof hash, "chk%013d", ++serial);
  std::replace(hash, hash + 16, '5', 'Z');  // only captcha characters make a hash
  if (!c.stored.empty()) redis().Cli({"set", hash, c.stored, "EX", "60"});

  http::Headers headers;
  if (!c.real_ip_header.empty()) headers.emplace(c.real_ip_header, c.real_ip);
  const std::string path = std::string(kBase) + "/check";
  const std::string form = "hash=" + std::string(hash) + "&from=" + UrlEncode(c.from) +
                           "&value=" + UrlEncode(c.value);
  const std::string boundary = "check-boundary-7f3a";

  HttpReply res;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < c.posts; ++i) {
    start = std::chrono::steady_clock::now();
    switch (c.send) {
      case Send::kForm:
        res = Exchange(svc.port(), "POST", path, headers, "application/x-www-form-urlencoded", form);
        break;
      case Send::kMultipart: {
        std::string body;
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"hash", hash}, {"from", c.from}, {"value", c.value}}) {
          body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k +
                  "\"\r\n\r\n" + v + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        res = Exchange(svc.port(), "POST", path, headers,
                       "multipart/form-data; boundary=" + boundary, body);
        break;
      }
      case Send::kGet:
        res = Exchange(svc.port(), "GET", path + "?" + form, headers, "", "");
        break;
      case Send::kPostQuery:
        res = Exchange(svc.port(), "POST", path + "?" + form, headers,
                       "application/x-www-form-urlencoded", "");
        break;
    }
    ASSERT_NE(res.status, 0) << "no reply";
  }
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(res.status, c.status);
  EXPECT_EQ(res.location, c.location);
  if (c.status == 200) {
    EXPECT_EQ(res.body, c.body);
  }
  if (c.waited) {
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  }

  // The WAF saw exactly the releases expected, with our user and token.
  EXPECT_THAT(waf().released(), ElementsAreArray(c.released));
  for (const auto& call : waf().calls()) {
    EXPECT_EQ(call.user, kUser);
    EXPECT_EQ(call.token, kToken);
  }
  if (!c.stored.empty()) {
    EXPECT_EQ(redis().Cli({"exists", hash}), c.consumed ? "0" : "1");
  }

  std::string log = AwaitLog(log_path, offset, c.log_has);
  for (const auto& want : c.log_has) EXPECT_THAT(log, HasSubstr(want));
  for (const auto& lack : c.log_lacks) EXPECT_THAT(log, Not(HasSubstr(lack)));

  // The token never reaches a log line, in the file or on the console.
  for (const std::string& text : {ReadFile(log_path), svc.Stdout(), svc.Stderr()}) {
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
    EXPECT_THAT(text, Not(HasSubstr(kTokenWire)));
  }
}

std::vector<CheckCase> Cases() {
  const std::string api_marker = "/api/unredirect_ip?ip=";
  std::vector<CheckCase> cases;
  auto add = [&](CheckCase c) { cases.push_back(std::move(c)); };
  const std::string ok_body_bytes = "[123 34 109 115 103 34 58 34 111 107 34";  // {"msg":"ok"...

  add({.name = "RightAnswer", .target = Target::kSleepy, .stored = "abcd", .value = "abcd",
       .from = kFrom, .location = kAddress, .released = {"127.0.0.1"}, .waited = true,
       .log_has = {"[DEBG]", "remote_ip: 127.0.0.1.", api_marker + "127.0.0.1&user=waf%20user&token=***: '{\"msg\":\"ok\"}'."},
       .log_lacks = {"[EROR]"}});
  add({.name = "RightAnswerMultipart", .stored = "wxyz", .send = Send::kMultipart, .value = "wxyz",
       .from = kFrom, .location = kAddress, .released = {"127.0.0.1"},
       .log_has = {"remote_ip: 127.0.0.1."}});
  add({.name = "UpperCaseIsWrong", .target = Target::kSleepy, .stored = "abcd", .value = "ABCD",
       .from = kFrom, .location = WrongTo(kFrom), .log_has = {"remote_ip: 127.0.0.1."}});
  add({.name = "WrongAnswer", .stored = "abcd", .value = "abce", .from = kFrom,
       .location = WrongTo(kFrom), .log_has = {"remote_ip: 127.0.0.1."}});
  // `from` goes back exactly as posted, even when it is no base64 at all.
  add({.name = "WrongAnswerFromVerbatim", .stored = "abcd", .value = "x", .from = "bm90-_x==%41",
       .location = WrongTo("bm90-_x==%41")});
  // Only a post is an answer: a GET (an image tag, a link) is refused and
  // counts nothing.
  add({.name = "GetIsRefused", .stored = "abcd", .send = Send::kGet, .value = "abcd",
       .from = kFrom, .status = 405, .consumed = false});
  add({.name = "QueryIsNotRead", .stored = "abcd", .send = Send::kPostQuery, .value = "abcd",
       .from = kFrom, .location = WrongTo(""), .consumed = false});
  add({.name = "UnknownHash", .value = "abcd", .from = kFrom, .location = WrongTo(kFrom)});
  add({.name = "UnknownHashEmptyValue", .value = "", .from = kFrom, .location = WrongTo(kFrom)});
  add({.name = "EmptyFrom", .stored = "abcd", .value = "abcd", .from = "", .status = 200,
       .body = "ok", .released = {"127.0.0.1"}, .log_has = {"base64  failed: %!s(<nil>)"}});
  add({.name = "UnpaddedFrom", .stored = "abcd", .value = "abcd", .from = "aHR0cDovL2EvYg",
       .status = 200, .body = "ok", .released = {"127.0.0.1"},
       .log_has = {"base64 aHR0cDovL2EvYg failed: illegal base64 data at input byte 12"}});
  {
    std::string evil = Base64URL("http://a/\r\nSet-Cookie: s=1");
    add({.name = "ControlCharsInFrom", .stored = "abcd", .value = "abcd", .from = evil,
         .status = 200, .body = "ok", .released = {"127.0.0.1"},
         .log_has = {"base64 " + evil + " failed: control character"}});
  }
  // Single use: the second post of a right answer finds nothing.
  add({.name = "SecondPostRefused", .stored = "abcd", .value = "abcd", .from = kFrom, .posts = 2,
       .location = WrongTo(kFrom), .released = {"127.0.0.1"}});
  add({.name = "RealIpFromTrustedPeer", .stored = "abcd", .value = "abcd", .from = kFrom,
       .real_ip_header = "X-Real-IP", .real_ip = "203.0.113.7", .location = kAddress,
       .released = {"203.0.113.7"}, .log_has = {"remote_ip: 203.0.113.7."}});
  add({.name = "RealIpHeaderAnyCase", .stored = "abcd", .value = "abcd", .from = kFrom,
       .real_ip_header = "x-real-ip", .real_ip = "2001:db8::7", .location = kAddress,
       .released = {"2001:db8::7"}, .log_has = {"ip=2001%3Adb8%3A%3A7&"}});
  add({.name = "RealIpFromUntrustedPeer", .target = Target::kUntrusted, .stored = "abcd",
       .value = "abcd", .from = kFrom, .real_ip_header = "X-Real-IP", .real_ip = "203.0.113.7",
       .location = kAddress, .released = {"127.0.0.1"}, .log_has = {"remote_ip: 127.0.0.1."}});
  add({.name = "WafDown", .target = Target::kWafDown, .stored = "abcd", .value = "abcd",
       .from = kFrom, .location = kAddress,
       .log_has = {"[EROR]", "Get \"http://127.0.0.1:", "&user=waf%20user&token=***\": "}});
  add({.name = "WafNotJson", .mode = Mode::kNotJson, .stored = "abcd", .value = "abcd",
       .from = kFrom, .location = kAddress, .released = {"127.0.0.1"},
       .log_has = {"json: ", "[110 111 116 32 106 115 111 110]", "&token=***: 'not json'."}});
  add({.name = "WafOkWithNumber", .mode = Mode::kOkWithNumber, .stored = "abcd", .value = "abcd",
       .from = kFrom, .location = kAddress, .released = {"127.0.0.1"},
       .log_has = {"member \"n\"", "&token=***: '{\"msg\":\"ok\",\"n\":1}'."},
       .log_lacks = {ok_body_bytes}});
  // A reply the decoder cannot take still leaves the visitor's flow alone.
  add({.name = "WafOkWithHugeNumber", .mode = Mode::kOkWithHugeNumber, .stored = "abcd",
       .value = "abcd", .from = kFrom, .location = kAddress, .released = {"127.0.0.1"},
       .log_has = {"json: ", "&token=***: '{\"msg\":\"ok\",\"n\":1e999}'."}});
  // A reply that echoes the request: the token is masked in it as well.
  add({.name = "WafEchoesTheToken", .mode = Mode::kEchoUnterminated, .stored = "abcd",
       .value = "abcd", .from = kFrom, .location = kAddress, .released = {"127.0.0.1"},
       .log_has = {"json: ", "&token=***: '{\"msg\":\"no\",\"request\":\"/api/unredirect_ip?ip="}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Flow, CheckTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           return info.param.name;
                         });

// A trusted_proxies value that does not read stops the start, naming the
// entry, rather than leaving the visitor's address in doubt.
TEST(CheckStartTest, BadTrustedProxiesStopsTheStart) {
  ServiceOptions o;
  o.conf = {{"trusted_proxies", "127.0.0.0/8, proxy.local"}};
  Service svc(o);
  EXPECT_FALSE(svc.Start());
  EXPECT_EQ(svc.Wait(), 1);
  EXPECT_THAT(svc.Stderr(), HasSubstr("trusted_proxies: invalid entry \"proxy.local\""));
}

}  // namespace
}  // namespace glyphgate::testing
