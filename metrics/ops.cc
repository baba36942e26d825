#include "metrics/ops.h"

namespace glyphgate::metrics {

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";

// The reason comes from a store client's error text; keep it to one short
// line so it cannot split the reply or a probe's log.
std::string OneLine(std::string_view reason) {
  std::string out;
  for (char c : reason.substr(0, OpsEndpoints::kMaxReason)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  return out;
}

}  // namespace

OpsReply OpsEndpoints::Serve(std::string_view method, std::string_view target) const {
  if (method != "GET" && method != "HEAD") return {405, kText, "method not allowed\n"};
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/metrics") return {200, kContentType, metrics_.Scrape()};
  if (path == "/healthz") {
    if (serving_.load(std::memory_order_relaxed)) return {200, kText, "ok\n"};
    return {503, kText, "stopping\n"};
  }
  if (path == "/readyz") {
    base::Status status = readiness_ ? readiness_() : base::Status::FailedPrecondition("no readiness probe");
    if (status.ok()) return {200, kText, "ready\n"};
    std::string reason = OneLine(status.message());
    if (reason.empty()) reason = "unknown";
    return {503, kText, "not ready: " + reason + "\n"};
  }
  return {404, kText, "not found\n"};
}

}  // namespace glyphgate::metrics
