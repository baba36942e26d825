/*
 * Checks how OpsEndpoints::Serve answers by method, path and state. Health follows SetServing,
 * readiness follows the store-check callback, and /metrics returns the scrape. The cases run in
 * turn on one object, changing its serving flag and the captured store status before each call.
 */
#include "metrics/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace glyphgate::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(OpsEndpoints, RepliesByPathMethodAndState) {
  ServiceMetrics metrics;
  metrics.CountIssued();
  base::Status store = base::Status::OK();
  // The callback captures `store` by reference, so assigning it in the loop changes the next
  // readiness reply without rebuilding `ops`.
  OpsEndpoints ops(metrics, [&] { return store; });

  const struct {
    const char* method;
    const char* target;
    bool serving;
    base::Status store;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/healthz", true, {}, 200, "ok\n"},
      {"HEAD", "/healthz?x=1", true, {}, 200, "ok\n"},
      {"GET", "/healthz", false, {}, 503, "stopping\n"},
      {"GET", "/readyz", true, {}, 200, "ready\n"},
      {"GET", "/readyz", true, base::Status::Unavailable("Connection refused"), 503,
       "not ready: Connection refused\n"},
      // Ready means the store answers, whatever the visitors' listener does.
      {"GET", "/readyz", false, {}, 200, "ready\n"},
      {"GET", "/readyz", true, base::Status::Unavailable("line\r\nInjected: 1"), 503,
       "not ready: line  Injected: 1\n"},
      {"GET", "/readyz", true, base::Status::Unavailable(""), 503, "not ready: unknown\n"},
      {"GET", "/readyz", true, base::Status::Unavailable(std::string(5000, 'x')), 503,
       "not ready: " + std::string(OpsEndpoints::kMaxReason, 'x') + "\n"},
      {"POST", "/metrics", true, {}, 405, "method not allowed\n"},
      {"GET", "/metrics/", true, {}, 404, "not found\n"},
      {"GET", "/index", true, {}, 404, "not found\n"},
      {"GET", "", true, {}, 404, "not found\n"},
  };
  // A query string is ignored when matching the path. In the store's reason, CR and LF each become
  // one space, an empty reason reads "unknown", and a long reason is cut to kMaxReason characters.
  // An empty target is a 404.
  for (const auto& c : cases) {
    ops.SetServing(c.serving);
    store = c.store;
    OpsReply reply = ops.Serve(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    // Every reply in the table is plain text, including the errors.
    EXPECT_THAT(std::string(reply.content_type), StartsWith("text/plain"));
  }

  // The query, even one with brackets, is ignored. The body must show the single CountIssued from
  // the start of the test.
  OpsReply scrape = ops.Serve("GET", "/metrics?name[]=x");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.content_type, kContentType);
  EXPECT_THAT(scrape.body, HasSubstr("glyphgate_captchas_issued_total 1\n"));
}

}  // namespace
}  // namespace glyphgate::metrics
