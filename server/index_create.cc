// The issuing endpoints: Index (the captcha page) and Create (the bare hash).
#include <cctype>
#include <optional>
#include <string>

#include "base/escape.h"
#include "base/value.h"
#include "captcha/rand.h"
#include "server/client_address.h"
#include "server/handlers.h"
#include "server/language.h"
#include "server/limits.h"
#include "http/form.h"
#include "metrics/service.h"
#include "page/file_cache.h"
#include "server/pow.h"
#include "server/service.h"
#include "server/settings.h"

namespace glyphgate::server {
namespace {

// One issued captcha; also the page template's data.
struct Captcha {
  std::string hash;
  std::string value;
  std::string from;
  std::string base_url;
  int pow_bits = 0;  // the work this captcha asks for

  // For the log: from is the client's text.
  base::Value ToValue() const {
    return base::Value::MakeRecord({hash, value, base::EscapeLogText(from), base_url});
  }
  // pow_bits: the proof of work the page must find, "" when there is none;
  // PowAlgorithm and PowMemoryKib: how to find it.
  page::TemplateData ToTemplateData(const PowOptions& pow) const {
    return {{"Hash", hash},
            {"Value", value},
            {"From", from},
            {"BaseUrl", base_url},
            {"PowBits", pow_bits > 0 ? std::to_string(pow_bits) : ""},
            {"PowAlgorithm", std::string(PowAlgorithmName(pow.algorithm))},
            {"PowMemoryKib", std::to_string(pow.memory_kib)}};
  }
};

// Draws the hash, then the answer (lower case), and stores the answer under
// the hash for captcha_expire_second, with the work the client's counts
// call for (server/limits.h). Fills `res` instead when the client is over
// its issue limit (429) or the answer cannot be stored (503): a captcha
// that can never be passed is not handed out.
std::optional<Captcha> Issue(Service& service, const http::Request& req, std::string from,
                             std::string base, http::Response& res) {
  const Settings& settings = service.settings();
  Captcha c;
  c.hash = captcha::RandText(16);
  c.value = captcha::RandText(4);
  for (char& ch : c.value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.from = std::move(from);
  c.base_url = std::move(base);

  const auto ip = GetRemoteIP(req, settings.trusted_proxies, service.log());
  if (!ip.ok()) {
    ReplyBadClientAddress(res);
    return std::nullopt;
  }
  IssueOutcome issued =
      service.limits().Issue(*ip, c.hash, c.value, settings.captcha_expire_second);
  if (issued.refused) {
    ReplyRefused(*issued.refused, service.metrics(), res);
    return std::nullopt;
  }
  if (!issued.store_error.ok()) {
    service.metrics().CountStoreError();
    // A failed store has no reply: "resp" stays empty.
    service.log().Error("err: '%s', resp: '%s'", issued.store_error, std::string());
    StoreUnavailable(res);
    return std::nullopt;
  }
  c.pow_bits = issued.pow_bits;
  service.metrics().CountIssued();
  service.log().Debug("生成验证码: '%v'", c.ToValue());
  return c;
}

}  // namespace

void StoreUnavailable(http::Response& res) {
  http::PlainText(res, 503, "store unavailable");
  res.set_header("Retry-After", "1");
}

// The page is in the language the visitor prefers among those that have
// one. It is read before the captcha is issued: a page that cannot be
// shown stores nothing. Neither reply may be cached: each captcha is good
// for one check.
void Index(Service& service, const http::Request& req, http::Response& res) {
  const Settings& settings = service.settings();
  const PageChoice choice = ChoosePage(req.get_header_value("Accept-Language"), "tpl");
  auto tpl = service.pages().Load(choice.path);
  if (!tpl.ok()) {
    service.log().Error("%s", tpl.status());  // verbatim: the text may hold a '%'
    res.status = 500;
    res.body = "parse file error.";
    return;
  }
  auto c = Issue(service, req, http::FormValue(req, "from"), settings.base_url, res);
  if (!c) return;
  std::string page;
  // A failure while rendering is not reported: what was written stands.
  (*tpl)->Execute(c->ToTemplateData(settings.pow), &page).IgnoreError();
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.body = std::move(page);
}

// A page built on /create learns the work from the headers: X-Pow-Bits
// (0: none), and the puzzle's X-Pow-Algorithm and X-Pow-Memory-Kib.
void Create(Service& service, const http::Request& req, http::Response& res) {
  const Settings& settings = service.settings();
  auto c = Issue(service, req, "", "", res);
  if (!c) return;
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Pow-Bits", std::to_string(c->pow_bits));
  res.set_header("X-Pow-Algorithm", std::string(PowAlgorithmName(settings.pow.algorithm)));
  res.set_header("X-Pow-Memory-Kib", std::to_string(settings.pow.memory_kib));
  res.body = c->hash;
}

}  // namespace glyphgate::server
