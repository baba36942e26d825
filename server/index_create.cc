// The issuing endpoints: Index (the captcha page) and Create (the bare hash).
#include <cctype>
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
#include "server/log.h"
#include "page/file_cache.h"
#include "server/redis.h"
#include "server/settings.h"

namespace glyphgate::server {
namespace {

// One issued captcha; also the page template's data.
struct Captcha {
  std::string Hash;
  std::string Value;
  std::string From;
  std::string BaseUrl;

  // For the log: From is the client's text.
  base::Value ToValue() const {
    return base::Value::MakeRecord({Hash, Value, base::EscapeLogText(From), BaseUrl});
  }
  // PowBits: the proof of work the page must find, "" when there is none.
  page::TemplateData ToTemplateData(int pow_difficulty) const {
    return {{"Hash", Hash},
            {"Value", Value},
            {"From", From},
            {"BaseUrl", BaseUrl},
            {"PowBits", pow_difficulty > 0 ? std::to_string(pow_difficulty) : ""}};
  }
};

// The reply when the answer could not be stored: a captcha that can never
// be passed is not handed out.
void StoreUnavailable(http::Response& res) {
  res.status = 503;
  res.headers.clear();
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("Retry-After", "1");
  res.body = "store unavailable";
}

// Draws the hash, then the answer (lower case), and stores the answer under
// the hash for `lifetime` seconds. The store's error (logged here) when the
// answer cannot be stored: the captcha must not be issued.
base::StatusOr<Captcha> Issue(std::string from, std::string base, int64_t lifetime) {
  Captcha c;
  c.Hash = captcha::RandText(16);
  c.Value = captcha::RandText(4);
  for (char& ch : c.Value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.From = std::move(from);
  c.BaseUrl = std::move(base);

  auto set = RedisSet(c.Hash, c.Value, lifetime);
  if (!set.ok()) {
    metrics::Service().CountStoreError();
    // A failed store has no reply: "resp" stays empty.
    Log.Error("err: '%s', resp: '%s'", set.status(), std::string());
    return set.status();
  }
  metrics::Service().CountIssued();
  Log.Debug("生成验证码: '%v'", c.ToValue());
  return c;
}

}  // namespace

// A client over its issue limit is refused before anything is read or
// drawn. The page is in the language the visitor prefers among those that
// have one.
void Index(const http::Request& req, http::Response& res) {
  const Settings& settings = CurrentSettings();
  const auto ip = GetRemoteIP(req, settings.trusted_proxies);
  if (!ip.ok()) return ReplyBadClientAddress(res);
  if (auto refused = CurrentLimits().Issue(*ip)) {
    return ReplyRefused(*refused, res);
  }
  const PageChoice choice = ChoosePage(req.get_header_value("Accept-Language"), "tpl");
  auto tpl = page::LoadTemplateFile(choice.path);
  if (!tpl.ok()) {
    Log.Error("%s", tpl.status());  // verbatim: the text may hold a '%'
    res.status = 500;
    res.body = "parse file error.";
    return;
  }
  auto c = Issue(http::FormValue(req, "from"), settings.base_url, settings.captcha_expire_second);
  if (!c.ok()) return StoreUnavailable(res);
  std::string page;
  // A failure while rendering is not reported: what was written stands.
  (*tpl)->Execute(c->ToTemplateData(settings.pow.bits), &page).IgnoreError();
  res.status = 200;
  res.body = std::move(page);
}

void Create(const http::Request& req, http::Response& res) {
  const Settings& settings = CurrentSettings();
  const auto ip = GetRemoteIP(req, settings.trusted_proxies);
  if (!ip.ok()) return ReplyBadClientAddress(res);
  if (auto refused = CurrentLimits().Issue(*ip)) {
    return ReplyRefused(*refused, res);
  }
  auto c = Issue("", "", settings.captcha_expire_second);
  if (!c.ok()) return StoreUnavailable(res);
  res.status = 200;
  res.body = c->Hash;
}

}  // namespace glyphgate::server
