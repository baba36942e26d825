// The answer check: base_url + "/check".
#include <chrono>
#include <string>

#include "base/escape.h"
#include "base/value.h"
#include "http/form.h"
#include "http/redirect.h"
#include "server/client_address.h"
#include "server/handlers.h"
#include "server/limits.h"
#include "metrics/service.h"
#include "server/log.h"
#include "server/pow.h"
#include "server/return_address.h"
#include "server/settings.h"
#include "server/waf_client.h"

namespace glyphgate::server {

// Every captcha is good for one check: the stored answer is taken out of
// the store whether the answer is right or wrong, so a solved captcha
// cannot be replayed and a hash cannot be guessed at more than once. A
// client over its wrong-answer limit is refused before any of that: its
// answer is not compared, even when right, and the WAF is not called. An
// answer posted without the proof of work the settings ask for is not
// compared either, and counts as wrong.
void Check(const http::Request& req, http::Response& res) {
  const std::string hash = http::PostFormValue(req, "hash");
  const std::string from = http::PostFormValue(req, "from");
  const std::string value = http::PostFormValue(req, "value");
  const Settings& settings = CurrentSettings();

  // The proof of work comes first and costs one SHA-256. Without it the
  // answer is not read: the check goes on with no answer, which spends the
  // captcha and counts as a wrong one.
  const bool proven = VerifyPow(hash, http::PostFormValue(req, "pow"), settings.pow.bits);

  const auto remote_ip = GetRemoteIP(req, settings.trusted_proxies);
  if (!remote_ip.ok()) return ReplyBadClientAddress(res);
  const std::string& ip = *remote_ip;
  Log.Debug("remote_ip: %s.", base::EscapeLogText(ip));
  if (!proven) Log.Debug("no proof of work for hash '%s'.", base::EscapeLogText(hash));

  CheckOutcome outcome = CurrentLimits().Check(ip, hash, proven ? value : std::string());
  auto& m = metrics::Service();
  if (!outcome.store_error.ok()) {
    // A store failure leaves the hash as good as unknown: the visitor gets
    // a new captcha either way.
    m.CountStoreError();
    Log.Error("%s", outcome.store_error);
  }
  if (outcome.refused) {
    m.CountAnswer(metrics::Answer::kLimited);
    return ReplyRefused(*outcome.refused, res);
  }
  switch (outcome.verdict) {
    case CheckOutcome::Verdict::kRight: m.CountAnswer(metrics::Answer::kRight); break;
    case CheckOutcome::Verdict::kWrong: m.CountAnswer(metrics::Answer::kWrong); break;
    default: m.CountAnswer(metrics::Answer::kUnknown); break;
  }
  if (!proven || outcome.verdict != CheckOutcome::Verdict::kRight) {
    http::Redirect(req, res, settings.base_url + "/index?from=" + from);
    return;
  }

  switch (MarkTrue(settings.waf, ip)) {
    case ReleaseOutcome::kOk: metrics::Service().CountRelease(metrics::Release::kOk); break;
    case ReleaseOutcome::kFailed: metrics::Service().CountRelease(metrics::Release::kFailed); break;
    case ReleaseOutcome::kTimeout: metrics::Service().CountRelease(metrics::Release::kTimeout); break;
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
