// The answer check: base_url + "/check".
#include <chrono>
#include <string>

#include "base/escape.h"
#include "base/value.h"
#include "http/form.h"
#include "http/redirect.h"
#include "server/check_origin.h"
#include "server/client_address.h"
#include "server/handlers.h"
#include "server/limits.h"
#include "server/service_metrics.h"
#include "server/log.h"
#include "server/pow.h"
#include "server/return_address.h"
#include "server/settings.h"
#include "server/waf_client.h"

namespace glyphgate::server {
namespace {

bool TakesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// A short fixed reply that counts nothing and tells the client nothing of
// what it sent.
void Decline(int status, const char* text, http::Response& res) {
  http::PlainText(res, status, text);
  res.set_header("Cache-Control", "no-store");
  if (status == 405) res.set_header("Allow", "POST, PUT, PATCH");
}

}  // namespace

// Every captcha is good for one check: the stored answer is taken out of
// the store whether the answer is right or wrong, so a solved captcha
// cannot be replayed and a hash cannot be guessed at more than once.
//
// The cheap refusals come first and count nothing: a request that carries
// no body (an image tag, a link) and a post from another site's page are
// not the visitor's answer. Then the limits (server/limits.h) look the
// captcha up before the proof of work is verified, which may cost an
// Argon2id evaluation: a hash the store does not hold costs nothing, and a
// client past the cap is refused without any of it.
void Check(const http::Request& req, http::Response& res) {
  const Settings& settings = CurrentSettings();
  if (!TakesBody(req.method)) return Decline(405, "method not allowed\n", res);
  if (IsCrossSitePost(req, settings.check_origins)) {
    return Decline(403, "answers are taken from this site's own pages only\n", res);
  }
  const std::string hash = http::PostFormValue(req, "hash");
  const std::string from = http::PostFormValue(req, "from");
  const std::string value = http::PostFormValue(req, "value");

  const auto remote_ip = GetRemoteIP(req, settings.trusted_proxies);
  if (!remote_ip.ok()) return ReplyBadClientAddress(res);
  const std::string& ip = *remote_ip;
  Log.Debug("remote_ip: %s.", base::EscapeLogText(ip));

  auto proven_bits = [&] { return PowProvenBits(settings.pow, hash, http::PostFormValue(req, "pow")); };
  CheckOutcome outcome = CurrentLimits().Check(ip, hash, value, proven_bits);
  auto& m = ServiceMetricsForNow();
  using Verdict = CheckOutcome::Verdict;
  switch (outcome.verdict) {
    case Verdict::kUnavailable:
      // Without its limits a check would be an open door for guessing:
      // nothing is compared. The limits log the failure (once a minute).
      m.CountStoreError();
      return StoreUnavailable(res);
    case Verdict::kRefused:
      m.CountAnswer(metrics::Answer::kLimited);
      return ReplyRefused(*outcome.refused, res);
    case Verdict::kRight: m.CountAnswer(metrics::Answer::kRight); break;
    case Verdict::kWrong: m.CountAnswer(metrics::Answer::kWrong); break;
    case Verdict::kUnknown: m.CountAnswer(metrics::Answer::kUnknown); break;
    case Verdict::kStale:
      Log.Debug("proof of work for hash '%s' short of a demand that rose since its issue.",
                base::EscapeLogText(hash));
      m.CountAnswer(metrics::Answer::kStale);
      break;
    case Verdict::kUnproven:
      Log.Debug("no proof of work for hash '%s'.", base::EscapeLogText(hash));
      m.CountAnswer(metrics::Answer::kUnproven);
      break;
  }
  if (outcome.verdict != Verdict::kRight) {
    // A new captcha, which asks for the work the client's counts call for.
    http::Redirect(req, res, settings.base_url + "/index?from=" + from);
    return;
  }

  switch (MarkTrue(settings.waf, ip)) {
    case ReleaseOutcome::kOk: ServiceMetricsForNow().CountRelease(metrics::Release::kOk); break;
    case ReleaseOutcome::kFailed: ServiceMetricsForNow().CountRelease(metrics::Release::kFailed); break;
    case ReleaseOutcome::kTimeout: ServiceMetricsForNow().CountRelease(metrics::Release::kTimeout); break;
  }
  auto address = DecodeReturnAddress(from);
  if (address.ok() && !address->empty()) {
    // The pause before sending the visitor back is the server's timer: no
    // thread waits it out.
    res.delay = settings.redirect_sleep;
    http::Redirect(req, res, ReturnAddressFor(req.path, *address, settings.return_hosts));
    return;
  }
  // No error value when decoding gave nothing: "%!s(<nil>)".
  Log.Error("base64 %s failed: %s", base::EscapeLogText(from), base::Value(address.status()));
  res.status = 200;
  res.body = "ok";
}

}  // namespace glyphgate::server
