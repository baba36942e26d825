#include "server/settings.h"

#include <cstdlib>

#include "base/stdlog.h"
#include "config/config.h"
#include "server/pow.h"

namespace glyphgate::server {

int64_t dx = 0, dy = 0;
std::string base_url;
std::chrono::seconds redirect_sleep{0};
captcha::ImageStyle image_style = captcha::ImageStyle::kClassic;
int pow_difficulty = 0;

namespace {

constexpr SettingKey kSettingKeys[] = {
    {"listen", "127.0.0.1:8080"},
    {"redis_host", "127.0.0.1:6379"},
    {"redis_max_idle", "20"},
    {"redis_max_active", "120"},
    {"dx", "150"},
    {"dy", "50"},
    {"base_url", ""},
    {"log_level", "info"},
    {"log_file", "glyphgate.log"},
    {"enable_log_rotate", "true"},
    {"log_rotate_size", "100"},
    {"log_rotate_keep", "5"},
    {"captcha_expire_second", "60"},
    {"redirect_sleep", "2"},
    {"waf_undirect_api", "http://127.0.0.1:8081/api/unredirect_ip"},
    {"waf_undirect_api_user", ""},
    {"waf_undirect_api_token", ""},
    {"redis_passwd", nullptr},
    // Comma-separated addresses and CIDR ranges of the reverse proxies whose
    // X-Real-IP header is believed.
    {"trusted_proxies", "127.0.0.0/8,::1"},
    // Limits that keep one client (or a hung peer) from taking the service.
    {"max_connections", "10000"},
    {"header_timeout_second", "10"},
    {"idle_timeout_second", "60"},
    {"write_timeout_second", "10"},
    {"waf_timeout_ms", "5000"},
    {"redis_timeout_ms", "1000"},
    {"redis_sentinels", ""},
    {"redis_sentinel_master", "mymaster"},
    {"redis_sentinel_passwd", nullptr},
    // Per-client limits kept in Redis (server/limits.h); 0 turns one off.
    {"limit_issue_per_minute", "60"},
    {"limit_wrong_per_window", "10"},
    {"limit_window_second", "600"},
    {"limit_draws_per_captcha", "3"},
    // Hosts a released visitor may be sent back to; empty: any host.
    {"return_hosts", ""},
    // host:port of the operators' listener (/metrics, /healthz, /readyz);
    // empty: none.
    {"metrics_listen", ""},
    // The picture /get draws, and the proof of work /check asks for (bits;
    // 0: none).
    {"image_style", "classic"},
    {"pow_difficulty", "0"},
};

}  // namespace

std::span<const SettingKey> SettingKeys() { return kSettingKeys; }

void ApplyDefaults() {
  for (const SettingKey& k : kSettingKeys) {
    if (k.default_value == nullptr) continue;
    std::string& value = config::conf[k.key];
    if (value.empty()) value = k.default_value;
  }
  dx = config::GetInt("dx");
  dy = config::GetInt("dy");
  base_url = config::Get("base_url");
  redirect_sleep = std::chrono::seconds(config::GetInt("redirect_sleep"));
}

base::Status ReadStyleAndPow() {
  auto style = captcha::ParseImageStyle(config::Get("image_style"));
  if (!style.ok()) return style.status();
  // Read strictly: a typo must not silently turn the proof of work off.
  const std::string bits = config::Get("pow_difficulty");
  if (bits.empty() || bits.size() > 9 || bits.find_first_not_of("0123456789") != std::string::npos) {
    return base::Status::Error("pow_difficulty \"" + bits + "\" is not a number of bits from 0 " +
                               "(off) to " + std::to_string(kMaxPowDifficulty));
  }
  const int difficulty = static_cast<int>(config::ParseInt(bits));
  if (base::Status in_range = CheckPowDifficulty(difficulty); !in_range.ok()) return in_range;
  image_style = *style;
  pow_difficulty = difficulty;
  return base::Status::OK();
}

void InitConfig() {
  base::Status status = config::Parse("./glyphgate.conf");
  if (!status.ok()) {
    base::StdLog(status.message());
    std::exit(1);
  }
  ApplyDefaults();
}

}  // namespace glyphgate::server
