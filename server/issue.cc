// The issuing endpoints: Index (the captcha page) and Create (the bare hash).
#include <cctype>
#include <string>

#include "base/value.h"
#include "captcha/rand.h"
#include "config/config.h"
#include "server/handlers.h"
#include "server/http.h"
#include "server/log.h"
#include "server/page_template.h"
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

  base::Value ToValue() const { return base::Value::MakeRecord({Hash, Value, From, BaseUrl}); }
  TemplateData ToTemplateData() const {
    return {{"Hash", Hash}, {"Value", Value}, {"From", From}, {"BaseUrl", BaseUrl}};
  }
};

// Draws the hash, then the answer (lower case), and stores the answer under
// the hash for captcha_expire_second seconds. A store failure is logged;
// the captcha is issued regardless (its answer will never pass the check).
Captcha Issue(std::string from, std::string base) {
  Captcha c;
  c.Hash = captcha::RandText(16);
  c.Value = captcha::RandText(4);
  for (char& ch : c.Value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.From = std::move(from);
  c.BaseUrl = std::move(base);

  auto set = RedisSet(c.Hash, c.Value, config::GetInt("captcha_expire_second"));
  if (!set.ok()) Log.Error("err: '%s', resp: '%s'", set.status, set.value);
  Log.Debug("生成验证码: '%v'", c.ToValue());
  return c;
}

}  // namespace

void Index(const httplib::Request& req, httplib::Response& res) {
  auto tpl = PageTemplate::LoadFile("tpl/index.html");
  if (!tpl.ok()) {
    Log.Error("%s", tpl.status);  // verbatim: the text may hold a '%'
    res.status = 500;
    res.body = "parse file error.";
    return;
  }
  Captcha c = Issue(FormValue(req, "from"), base_url);
  std::string page;
  // A failure while rendering is not reported: what was written stands.
  (void)tpl.value->Execute(c.ToTemplateData(), &page);
  res.status = 200;
  res.body = std::move(page);
}

void Create(const httplib::Request&, httplib::Response& res) {
  Captcha c = Issue("", "");
  res.status = 200;
  res.body = c.Hash;
}

}  // namespace glyphgate::server
