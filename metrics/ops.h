// The operator's endpoints on the metrics listener, apart from any
// transport: /metrics (the scrape), /healthz (the process is serving) and
// /readyz (the store answers, so visitors can be served). The listener maps
// a request's method and target to a reply with Serve and writes it.
//
// Kept off the visitors' listener on purpose: the scrape shows traffic and
// the readiness reason shows store errors, neither for visitors' eyes, and a
// probe hammered from outside would cost a store round trip each.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "metrics/service.h"

namespace glyphgate::metrics {

struct OpsReply {
  int status = 200;
  std::string_view content_type;
  std::string body;
};

class OpsEndpoints {
 public:
  // Answers whether the service can serve visitors now; it must come back
  // within its own deadline (a store PING bounded by the store's timeout),
  // since /readyz waits for it.
  using Probe = std::function<base::Status()>;

  OpsEndpoints(const ServiceMetrics& metrics, Probe readiness)
      : metrics_(metrics), readiness_(std::move(readiness)) {}

  // /healthz answers 200 only while serving: set true once the visitors'
  // listener is up, false when shutting down.
  void SetServing(bool serving) { serving_.store(serving, std::memory_order_relaxed); }

  // The reply for `method` and request `target` (path, maybe "?query",
  // which is ignored):
  //   /metrics  200, the scrape in the text format
  //   /healthz  200 "ok", or 503 "stopping" when not serving
  //   /readyz   200 "ready", or 503 "not ready: " and the probe's reason
  //             (control characters blanked, at most kMaxReason bytes)
  //   other     404 "not found"
  // Methods other than GET and HEAD get 405 (the caller adds
  // "Allow: GET, HEAD"); HEAD gets the GET reply, for the caller to send
  // without its body.
  OpsReply Serve(std::string_view method, std::string_view target) const;

  static constexpr size_t kMaxReason = 200;

 private:
  const ServiceMetrics& metrics_;
  Probe readiness_;
  std::atomic<bool> serving_{false};
};

}  // namespace glyphgate::metrics
