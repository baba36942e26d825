// The operators' listener end to end: the real binary with a private
// redis-server and the stand-in WAF, and a real Prometheus scraping it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "metrics/metrics.h"
#include "tests/fixtures/e2e_stack.h"
#include "tests/fixtures/prometheus_server.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kUser[] = "waf";
constexpr char kToken[] = "t0ken";
constexpr char kForm[] = "application/x-www-form-urlencoded";

// The service with its operators' listener on a free port; the stack waits
// for both listeners (the operators' one only when it chose the port).
E2eStackOptions Options(Settings extra = {}) {
  E2eStackOptions o{.waf_user = kUser, .waf_token = kToken, .metrics = true};
  o.conf = {{"redirect_sleep", "0"}};
  for (auto& [k, v] : extra) o.conf[k] = v;
  return o;
}

TEST(MetricsListenerTest, OperatorPathsOnlyOnTheirOwnListener) {
  E2eStack stack(Options());
  ASSERT_TRUE(stack.started());
  RedisServer& redis = stack.redis();
  ASSERT_TRUE(stack.service().Running());
  HttpClient visitors = stack.Client();
  HttpClient ops("127.0.0.1", stack.metrics_port());

  for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
    ClientResult v = visitors.Get(path);
    ASSERT_TRUE(v) << path;
    EXPECT_EQ(v->status, 404) << path;
  }
  for (const char* path : {"/create", "/index", "/tpl/style.css", "/"}) {
    ClientResult o = ops.Get(path);
    ASSERT_TRUE(o) << path;
    EXPECT_EQ(o->status, 404) << path;
  }

  ClientResult scrape = ops.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), metrics::kContentType);
  EXPECT_THAT(scrape->body, HasSubstr("# TYPE glyphgate_http_requests_total counter\n"));
  // The visitors' 404s above are counted; the operators' own requests not.
  EXPECT_THAT(scrape->body, HasSubstr("glyphgate_http_requests_total{route=\"other\",code=\"404\"} 3\n"));
  EXPECT_THAT(scrape->body, Not(HasSubstr("code=\"200\"")));

  ClientResult health = ops.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  ClientResult ready = ops.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;

  // Readiness follows the store; health does not.
  redis.Stop();
  ready = ops.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_THAT(ready->body, StartsWith("not ready: redis " + redis.address() + ": "));
  health = ops.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  redis.Start();
  ready = ops.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
}

// A picture and a recording whose answer the store cannot give are both
// answered 503 "store unavailable", and both count as store errors.
TEST(MetricsListenerTest, StoreFailuresCountForPicturesAndRecordings) {
  E2eStack stack(Options());
  ASSERT_TRUE(stack.started());
  HttpClient visitors = stack.Client();
  HttpClient ops("127.0.0.1", stack.metrics_port());
  stack.redis().Stop();
  for (const char* path : {"/get?hash=AAAAAAAAAAAAAAAA", "/audio?hash=AAAAAAAAAAAAAAAA"}) {
    ClientResult r = visitors.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 503) << path;
    EXPECT_EQ(r->body, "store unavailable") << path;
  }
  ClientResult scrape = ops.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_THAT(scrape->body, HasSubstr("\nglyphgate_store_errors_total 2\n"));
  stack.redis().Start();
}

// An operators' address that cannot be had is logged; the visitors are
// served all the same.
TEST(MetricsListenerTest, UnusableAddressLeavesVisitorsServed) {
  E2eStack stack(Options({{"metrics_listen", "127.0.0.1:99999"}}));
  ASSERT_TRUE(stack.started());
  Service& service = stack.service();
  ASSERT_TRUE(service.Running());
  ClientResult create = stack.Client().Get("/create");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 200);
  const std::string logged = "metrics listener: listen tcp: address 127.0.0.1:99999: invalid port";
  Eventually([&] { return service.Stdout().find(logged) != std::string::npos; });
  EXPECT_THAT(service.Stdout(), HasSubstr(logged));
}

double ValueOf(const PrometheusServer& prom, const std::string& expr) {
  std::vector<PrometheusServer::Sample> result = prom.Query(expr);
  if (result.size() != 1) {
    ADD_FAILURE() << expr << ": " << result.size() << " series";
    return -1;
  }
  return result[0].value;
}

TEST(MetricsListenerTest, PrometheusReadsWhatVisitorsDid) {
  E2eStack stack(Options());
  ASSERT_TRUE(stack.started());
  RedisServer& redis = stack.redis();
  StandInWaf& waf = stack.waf();
  ASSERT_TRUE(stack.service().Running());
  PrometheusServer prom({{"127.0.0.1:" + std::to_string(stack.metrics_port())},
                         "glyphgate",
                         {std::string(GLYPHGATE_SOURCE_DIR) +
                          "/deploy/prometheus/glyphgate.rules.yml"}});

  HttpClient visitors = stack.Client();
  std::string hashes[3];
  for (std::string& h : hashes) {
    ClientResult c = visitors.Post("/create", "", kForm);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->status, 200);
    h = c->body;
  }
  for (int i = 0; i < 2; ++i) {
    ClientResult g = visitors.Get("/get?hash=" + hashes[0]);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
  }
  const std::string answer = redis.Cli({"GET", hashes[0]});
  ASSERT_EQ(answer.size(), 4u);
  const std::string back = "&from=L2JhY2s%3D";  // "/back"
  // The wrong answer first: after a release, the address's next checks
  // ask for work these posts do not bring.
  for (const std::string& body : {"hash=" + hashes[1] + "&value=" + answer + "x" + back,
                                  "hash=" + hashes[0] + "&value=" + answer + back,
                                  "hash=" + hashes[0] + "&value=" + answer + back}) {
    ClientResult c = visitors.Post("/check", body, kForm);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 302);
  }
  EXPECT_EQ(waf.released(), std::vector<std::string>{"127.0.0.1"});
  // The last visit: once Prometheus holds it, it holds everything before.
  ClientResult last = visitors.Get("/no/such/page");
  ASSERT_TRUE(last);
  ASSERT_EQ(last->status, 404);

  auto found = prom.WaitFor(
      "glyphgate_http_requests_total{route=\"other\",code=\"404\"}",
      [](const auto& result) { return result.size() == 1 && result[0].value == 1; });
  ASSERT_EQ(found.size(), 1u) << prom.Log();

  const std::pair<const char*, double> expected[] = {
      {"up{job=\"glyphgate\"}", 1},
      {"glyphgate_build_info", 1},
      {"glyphgate_captchas_issued_total", 3},
      {"glyphgate_http_requests_total{route=\"create\",code=\"200\"}", 3},
      {"glyphgate_http_requests_total{route=\"get\",code=\"200\"}", 2},
      {"glyphgate_http_requests_total{route=\"check\",code=\"302\"}", 3},
      {"glyphgate_http_request_duration_seconds_count{route=\"check\"}", 3},
      {"glyphgate_http_request_duration_seconds_bucket{route=\"get\",le=\"+Inf\"}", 2},
      {"glyphgate_image_draw_duration_seconds_count", 2},
      {"glyphgate_answers_total{outcome=\"right\"}", 1},
      {"glyphgate_answers_total{outcome=\"wrong\"}", 1},
      {"glyphgate_answers_total{outcome=\"unknown\"}", 1},
      {"glyphgate_releases_total{outcome=\"ok\"}", 1},
      {"glyphgate_releases_total{outcome=\"failed\"}", 0},
      {"glyphgate_releases_total{outcome=\"timeout\"}", 0},
      {"glyphgate_store_errors_total", 0},
      {"glyphgate_overload_replies_total", 0},
      {"glyphgate_log_records_dropped_total", 0},
      // Connections are closed after each request; the scrape's own are on
      // the other listener.
      {"glyphgate_open_connections", 0},
      {"count(glyphgate_rate_limit_refusals_total)", 3},
  };
  for (const auto& [expr, value] : expected) EXPECT_EQ(ValueOf(prom, expr), value) << expr;
  EXPECT_GT(ValueOf(prom, "glyphgate_image_draw_duration_seconds_sum"), 0);

  // The shipped alert rules evaluate against the live series without error,
  // and nothing fires for this traffic.
  auto [status, rules] = prom.Get("/api/v1/rules");
  EXPECT_EQ(status, 200);
  EXPECT_THAT(rules, HasSubstr("\"health\":\"ok\""));
  EXPECT_THAT(rules, Not(HasSubstr("\"health\":\"err\"")));
  EXPECT_THAT(rules, Not(HasSubstr("\"state\":\"firing\"")));
}

}  // namespace
}  // namespace glyphgate::testing
