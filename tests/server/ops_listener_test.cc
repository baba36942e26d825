#include "server/ops_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "metrics/service.h"

namespace glyphgate::server {
namespace {

using ::testing::HasSubstr;

// Every reply the visitors' server makes lands in the metrics it is bound
// to, under the route's label, with the server's own overload 503s apart and a
// delayed reply timed to when the visitor gets it.
TEST(CountReplyTest, ClassifiesEachReply) {
  metrics::ServiceMetrics counted;
  const auto now = std::chrono::steady_clock::now();
  const struct {
    const char* route;
    int status;
    bool overloaded;
    std::chrono::milliseconds delay;
  } replies[] = {
      {"index", 200, false, {}}, {"create", 503, false, {}}, {"get", 503, true, {}},
      {"get", 200, false, {}},   {"check", 302, false, std::chrono::seconds(2)},
      {"tpl", 304, false, {}},   {"", 408, false, {}},       {"audio-or-new", 200, false, {}},
  };
  for (const auto& r : replies) {
    http::Response res;
    res.status = r.status;
    res.delay = r.delay;
    http::Exchange e;
    e.route = r.route;
    e.response = &res;
    e.started = now;
    e.overloaded = r.overloaded;
    CountReply(counted, e);
  }
  const std::string text = counted.Scrape();
  for (const char* line : {
           "glyphgate_http_requests_total{route=\"index\",code=\"200\"} 1\n",
           "glyphgate_http_requests_total{route=\"create\",code=\"503\"} 1\n",
           "glyphgate_http_requests_total{route=\"get\",code=\"503\"} 1\n",
           "glyphgate_http_requests_total{route=\"get\",code=\"200\"} 1\n",
           "glyphgate_http_requests_total{route=\"check\",code=\"302\"} 1\n",
           "glyphgate_http_requests_total{route=\"tpl\",code=\"304\"} 1\n",
           // Unread requests and routes the metrics do not name.
           "glyphgate_http_requests_total{route=\"other\",code=\"408\"} 1\n",
           "glyphgate_http_requests_total{route=\"other\",code=\"200\"} 1\n",
           // Only the server's own refusal is overload; the store's 503 is not.
           "glyphgate_overload_replies_total 1\n",
           "glyphgate_http_request_duration_seconds_bucket{route=\"check\",le=\"1\"} 0\n",
           "glyphgate_http_request_duration_seconds_bucket{route=\"check\",le=\"2.5\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

}  // namespace
}  // namespace glyphgate::server
