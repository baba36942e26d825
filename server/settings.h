// The service's settings: one table whose rows give each key its default,
// how its text is read and what its value must satisfy, and the typed
// settings the table makes once at start-up.
//
// Start-up reads "./glyphgate.conf" (ReadConfigFile), then makes the typed
// Settings from it (ReadSettings), which the service object owns
// (server/service.h): it hands each component its part (the store its
// RedisPoolOptions, the limits their LimitOptions, the WAF client its
// WafOptions, and so on), and the handlers read the rest through it.
// Nothing reads a setting by its name after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "server/check_origin.h"
#include "captcha/style.h"
#include "config/config.h"
#include "http/server.h"
#include "logging/logger.h"
#include "server/client_address.h"
#include "server/limits.h"
#include "server/pow.h"
#include "server/redis_pool.h"
#include "server/return_address.h"
#include "server/waf_client.h"

namespace glyphgate::server {

// Every setting, read and checked.
struct Settings {
  // Image width and height in pixels; CheckImageSize holds for them.
  int64_t dx = 0, dy = 0;
  // Path prefix of every route, the setting unchanged.
  std::string base_url;
  // Pause before a released visitor is sent back (negative: none).
  std::chrono::seconds redirect_sleep{0};

  std::string listen;          // host:port of the visitors' listener
  std::string metrics_listen;  // host:port of the operators' listener; "": none
  int64_t captcha_expire_second = 0;  // lifetime of an issued captcha's answer
  // The picture /get draws, and the proof of work /check asks for.
  captcha::ImageStyle image_style = captcha::ImageStyle::kClassic;
  PowOptions pow;

  RedisPoolOptions redis;
  WafOptions waf;
  http::Limits http;  // connections and timeouts of the visitors' listener
  LimitOptions limits;
  ProxyList trusted_proxies;
  ReturnHosts return_hosts;
  // Origins other than the service's own whose pages may post to /check.
  CheckOrigins check_origins;
};

// One row of the settings table: a key, its default, and how its value
// gets into Settings. Rows are read in table order, so a check may rely on
// the rows above its own.
struct SettingRow {
  std::string_view key;
  const char* default_value;  // nullptr: no default, the key is left alone
  // Reads `text` (the default in place of an empty value) into the row's
  // place in `out`. An error names the key and what it takes.
  base::Status (*parse)(const SettingRow& row, const std::string& text, Settings& out);
  // What the parsed value must satisfy, with the rows above it; nullptr:
  // any value that parses. An error names the setting.
  base::Status (*check)(const Settings& settings) = nullptr;
};

// Every key the service reads. The log keys (log_level, log_file,
// enable_log_rotate, log_rotate_size, log_rotate_keep) are read by the
// logger set-up (server/log.h) from the map ReadConfigFile gives.
std::span<const SettingRow> SettingRows();

// A key of the settings file that no row of the table names, and the
// known key nearest to it (fewest single-character edits, a swap of two
// neighbours counting as one; the first row wins a tie).
struct UnknownKey {
  std::string key;
  std::string nearest;
  bool operator==(const UnknownKey&) const = default;
};

// The keys of `conf` that the table does not know, in key order. Such a key
// is stored and never read, so a misspelt one leaves its setting at the
// default without a word: start-up warns about each (WarnUnknownKeys).
std::vector<UnknownKey> UnknownKeys(const config::Map& conf);

// Logs to `log` one WARNING per unknown key of `conf`, naming it and the
// nearest known key, both escaped for the log line.
void WarnUnknownKeys(const config::Map& conf, logging::Logger& log);

// The entries of "./glyphgate.conf", every empty key of the table filled
// with its default (keys without one are not touched). The error is the
// file's ("stat ./glyphgate.conf: no such file or directory"); the caller
// prints it on a dated line and stops.
base::StatusOr<config::Map> ReadConfigFile();

// The typed settings from `conf`, every row in table order. The first row
// whose value cannot be used is the error, naming the setting; start-up
// stops on it. An empty or absent key takes its default.
base::StatusOr<Settings> ReadSettings(const config::Map& conf);

}  // namespace glyphgate::server
