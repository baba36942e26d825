#include "server/settings.h"

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/escape.h"
#include "base/list.h"
#include "server/get.h"
#include "server/pow.h"

namespace glyphgate::server {
namespace {

using base::Status;
using base::StatusOr;

int64_t Int(const std::string& text) { return config::ParseInt(text); }

// A value that must be a positive number: anything else takes the row's
// default, as a server with no connections or no time would serve nobody.
int64_t PositiveOrDefault(const SettingRow& row, const std::string& text) {
  const int64_t v = Int(text);
  return v > 0 ? v : Int(row.default_value);
}

// A per-client limit: a whole number of 0 or more, read strictly, so a typo
// cannot silently turn a protection off.
StatusOr<int64_t> Count(const SettingRow& row, const std::string& text) {
  const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
  const int64_t n = Int(text);
  // ParseInt gives 0 for a number beyond 64 bits.
  if (!digits || (n == 0 && text.find_first_not_of('0') != std::string::npos)) {
    return Status::InvalidArgument(std::string(row.key) + ": want a whole number of 0 or more, got \"" +
                                   text + "\"");
  }
  return n;
}

using Row = SettingRow;
using S = Settings;
using T = const std::string&;

// Parsers shared by the rows of one kind. `Part` names a component's
// options within Settings, `Field` the value within them, `Unit` what the
// number counts.

// The text as it stands.
template <auto Field>
Status Text(const Row&, T t, S& s) {
  s.*Field = t;
  return Status();
}
template <auto Part, auto Field>
Status TextIn(const Row&, T t, S& s) {
  s.*Part.*Field = t;
  return Status();
}

// A number read leniently: anything that is not one reads as 0.
template <auto Part, auto Field>
Status IntIn(const Row&, T t, S& s) {
  s.*Part.*Field = Int(t);
  return Status();
}

// A number that must be positive, else the row's default.
template <auto Part, auto Field, class Unit>
Status PositiveIn(const Row& r, T t, S& s) {
  s.*Part.*Field = Unit(PositiveOrDefault(r, t));
  return Status();
}

// A list read by its own parser, whose error names the setting.
template <auto Field, auto Parse>
Status Parsed(const Row&, T t, S& s) {
  auto parsed = Parse(t);
  if (!parsed.ok()) return parsed.status();
  s.*Field = std::move(*parsed);
  return Status();
}

// A per-client limit (Count).
template <auto Field, class Unit = int64_t>
Status LimitCount(const Row& r, T t, S& s) {
  auto n = Count(r, t);
  if (n.ok()) s.limits.*Field = Unit(*n);
  return n.status();
}

// A number of proof-of-work bits for the limits (Count, then at most
// kMaxPowDifficulty, so no value wraps on its way into an int).
template <auto Field>
Status PowBits(const Row& r, T t, S& s) {
  auto n = Count(r, t);
  if (!n.ok()) return n.status();
  if (*n > kMaxPowDifficulty) {
    return Status::InvalidArgument(std::string(r.key) + " " + t + " is out of range: at most " +
                                   std::to_string(kMaxPowDifficulty));
  }
  s.limits.*Field = static_cast<int>(*n);
  return Status();
}

// The rows whose value can be refused come in the order start-up has always
// checked them (image size, picture style, proof of work, proxies, limits,
// return hosts), so a file with two bad values names the same one first.
constexpr SettingRow kRows[] = {
    {"listen", "127.0.0.1:8080", Text<&S::listen>},
    {"redis_host", "127.0.0.1:6379", TextIn<&S::redis, &RedisPoolOptions::host>},
    {"redis_max_idle", "20", IntIn<&S::redis, &RedisPoolOptions::max_idle>},
    {"redis_max_active", "120", IntIn<&S::redis, &RedisPoolOptions::max_active>},
    // Not-a-number reads as 0, which the size check then refuses.
    {"dx", "150", [](const Row&, T t, S& s) { s.dx = Int(t); return Status(); }},
    {"dy", "50", [](const Row&, T t, S& s) { s.dy = Int(t); return Status(); },
     // A size the drawing cannot take would fail every image request.
     [](const S& s) { return CheckImageSize(s.dx, s.dy); }},
    {"image_style", "classic",
     [](const Row&, T t, S& s) {
       auto style = captcha::ParseImageStyle(t);
       if (!style.ok()) return style.status();
       s.image_style = *style;
       return Status();
     }},
    {"pow_algorithm", "argon2id",
     [](const Row&, T t, S& s) {
       auto algorithm = ParsePowAlgorithm(t);
       if (!algorithm.ok()) return algorithm.status();
       s.pow.algorithm = *algorithm;
       return Status();
     }},
    // Empty or absent: the algorithm's own default (DefaultPowDifficulty),
    // so the row comes after pow_algorithm's.
    {"pow_difficulty", "",
     [](const Row&, T t, S& s) {
       if (t.empty()) {
         s.pow.bits = DefaultPowDifficulty(s.pow.algorithm);
         s.limits.pow_base_bits = s.pow.bits;
         return Status();
       }
       // Read strictly: a typo must not silently turn the proof of work off.
       if (t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) {
         return Status::InvalidArgument("pow_difficulty \"" + t + "\" is not a number of bits from 0 " +
                                        "(off) to " + std::to_string(kMaxPowDifficulty));
       }
       s.pow.bits = static_cast<int>(Int(t));
       s.limits.pow_base_bits = s.pow.bits;
       return Status();
     },
     [](const S& s) { return CheckPowDifficulty(s.pow.bits); }},
    {"pow_memory_kib", "4096",
     [](const Row&, T t, S& s) {
       // Argon2 takes at least 8 KiB per lane; the cap keeps one check's
       // memory (and a phone's) bounded.
       const int64_t kib = Int(t);
       if (t.find_first_not_of("0123456789") != std::string::npos || kib < 8 || kib > 1048576) {
         return Status::InvalidArgument("pow_memory_kib \"" + t +
                                        "\" is not a number of KiB from 8 to 1048576");
       }
       s.pow.memory_kib = static_cast<int>(kib);
       return Status();
     }},
    {"base_url", "", Text<&S::base_url>},
    {"log_level", "info", nullptr},
    {"log_file", "glyphgate.log", nullptr},
    {"enable_log_rotate", "true", nullptr},
    {"log_rotate_size", "100", nullptr},
    {"log_rotate_keep", "5", nullptr},
    {"captcha_expire_second", "60",
     [](const Row&, T t, S& s) {
       s.captcha_expire_second = Int(t);
       // A draw counter outlives no captcha, and lives at least a second.
       s.limits.captcha_lifetime = std::chrono::seconds(std::max<int64_t>(1, s.captcha_expire_second));
       return Status();
     }},
    {"redirect_sleep", "2",
     [](const Row&, T t, S& s) { s.redirect_sleep = std::chrono::seconds(Int(t)); return Status(); }},
    {"waf_undirect_api", "http://127.0.0.1:8081/api/unredirect_ip", TextIn<&S::waf, &WafOptions::api>},
    {"waf_undirect_api_user", "", TextIn<&S::waf, &WafOptions::user>},
    {"waf_undirect_api_token", "", TextIn<&S::waf, &WafOptions::token>},
    {"redis_passwd", nullptr, TextIn<&S::redis, &RedisPoolOptions::password>},
    // Comma-separated addresses and CIDR ranges of the reverse proxies whose
    // X-Real-IP header is believed; a bad one would make every visitor's
    // address doubtful.
    {"trusted_proxies", "127.0.0.0/8,::1", Parsed<&S::trusted_proxies, ProxyList::Parse>},
    // Limits that keep one client (or a hung peer) from taking the service.
    {"max_connections", "10000", PositiveIn<&S::http, &http::Limits::max_connections, size_t>},
    {"header_timeout_second", "10",
     PositiveIn<&S::http, &http::Limits::header_timeout, std::chrono::seconds>},
    {"idle_timeout_second", "60", PositiveIn<&S::http, &http::Limits::idle_timeout, std::chrono::seconds>},
    {"write_timeout_second", "10",
     PositiveIn<&S::http, &http::Limits::write_timeout, std::chrono::seconds>},
    {"waf_timeout_ms", "5000", PositiveIn<&S::waf, &WafOptions::timeout, std::chrono::milliseconds>},
    {"redis_timeout_ms", "1000",
     PositiveIn<&S::redis, &RedisPoolOptions::timeout, std::chrono::milliseconds>},
    {"redis_sentinels", "", [](const Row&, T t, S& s) { for (std::string_view e : base::SplitCommaList(t)) s.redis.sentinels.emplace_back(e); return Status(); }},
    {"redis_sentinel_master", "mymaster", TextIn<&S::redis, &RedisPoolOptions::sentinel_master>},
    {"redis_sentinel_passwd", nullptr, TextIn<&S::redis, &RedisPoolOptions::sentinel_password>},
    // Per-client limits kept in Redis (server/limits.h); 0 turns one off. A
    // limit that does not read would leave the service without the
    // protection it was given.
    {"limit_issue_per_minute", "60", LimitCount<&LimitOptions::issue_per_minute>},
    {"limit_wrong_per_window", "10", LimitCount<&LimitOptions::wrong_per_window>},
    // Zero turns the wrong-answer limit off too.
    {"limit_window_second", "600", LimitCount<&LimitOptions::wrong_window, std::chrono::seconds>},
    {"limit_draws_per_captcha", "3", LimitCount<&LimitOptions::draws_per_captcha>},
    // The work added per wrong answer past limit_wrong_per_window and per
    // release in the window; 0: none, the wrong-answer limit refuses.
    {"limit_pow_step_bits", "2", PowBits<&LimitOptions::pow_step_bits>},
    // The most work the counts may ask for. Its default depends on
    // pow_algorithm (and is never below pow_difficulty), so the row has
    // none of its own for ReadConfigFile to fill in.
    {"limit_pow_max_bits", nullptr,
     [](const Row& r, T t, S& s) {
       if (t.empty()) {
         s.limits.pow_max_bits = std::max(DefaultPowMaxBits(s.pow.algorithm), s.pow.bits);
         return Status();
       }
       return PowBits<&LimitOptions::pow_max_bits>(r, t, s);
     },
     [](const S& s) {
       const int max = s.limits.pow_max_bits;
       if (max >= s.pow.bits) return Status();
       return Status::InvalidArgument("limit_pow_max_bits " + std::to_string(max) +
                                      " is out of range: pow_difficulty (" + std::to_string(s.pow.bits) +
                                      ") to " + std::to_string(kMaxPowDifficulty));
     }},
    // Hosts a released visitor may be sent back to; empty: any host.
    {"return_hosts", "", Parsed<&S::return_hosts, ReturnHosts::Parse>},
    // Origins (scheme://host[:port]) other than the service's own whose
    // pages post answers to /check; empty: only the service's own.
    {"check_origins", "", Parsed<&S::check_origins, CheckOrigins::Parse>},
    // host:port of the operators' listener (/metrics, /healthz, /readyz);
    // empty: none.
    {"metrics_listen", "", Text<&S::metrics_listen>},
};

}  // namespace

std::span<const SettingRow> SettingRows() { return kRows; }

namespace {

// Edit distance with adjacent transpositions counting one (optimal string
// alignment): "pow_algoritm" is one from "pow_algorithm", "rdeis_host" one
// from "redis_host".
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Keys are compared on at most this many bytes: a line of the file can be
// long, and no known key comes near it.
constexpr size_t kMaxComparedKey = 64;

}  // namespace

std::vector<UnknownKey> UnknownKeys(const config::Map& conf) {
  std::vector<UnknownKey> unknown;
  for (const auto& [key, value] : conf) {
    const bool known = std::any_of(std::begin(kRows), std::end(kRows),
                                   [&](const SettingRow& row) { return row.key == key; });
    if (known) continue;
    const std::string_view compared = std::string_view(key).substr(0, kMaxComparedKey);
    std::string_view nearest;
    size_t best = SIZE_MAX;
    for (const SettingRow& row : kRows) {
      const size_t d = EditDistance(compared, row.key);
      if (d < best) {
        best = d;
        nearest = row.key;
      }
    }
    unknown.push_back({key, std::string(nearest)});
  }
  return unknown;
}

void WarnUnknownKeys(const config::Map& conf, logging::Logger& log) {
  for (const UnknownKey& u : UnknownKeys(conf)) {
    (void)log.Warn("unknown key \"%s\" in glyphgate.conf is ignored; the nearest known key is \"%s\"",
                   base::EscapeLogText(std::string_view(u.key).substr(0, kMaxComparedKey)), u.nearest);
  }
}

StatusOr<config::Map> ReadConfigFile() {
  StatusOr<config::Map> conf = config::ReadFile("./glyphgate.conf");
  if (!conf.ok()) return conf;
  for (const SettingRow& row : kRows) {
    if (row.default_value == nullptr) continue;
    std::string& value = (*conf)[std::string(row.key)];
    if (value.empty()) value = row.default_value;
  }
  return conf;
}

base::StatusOr<Settings> ReadSettings(const config::Map& conf) {
  Settings s;
  for (const SettingRow& row : kRows) {
    if (row.parse == nullptr) continue;
    auto it = conf.find(std::string(row.key));
    std::string text = it == conf.end() ? std::string() : it->second;
    if (text.empty() && row.default_value != nullptr) text = row.default_value;
    if (Status parsed = row.parse(row, text, s); !parsed.ok()) return parsed;
    if (row.check != nullptr) {
      if (Status checked = row.check(s); !checked.ok()) return checked;
    }
  }
  return s;
}

}  // namespace glyphgate::server
