// The service's settings: the key table with its defaults, and the values
// derived from it at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/status.h"
#include "captcha/style.h"

namespace glyphgate::server {

// One key of the settings table.
struct SettingKey {
  const char* key;
  const char* default_value;  // nullptr: no default, the key is left alone
};

// Every key the service reads, in the order InitConfig fills defaults.
std::span<const SettingKey> SettingKeys();

// Image width and height in pixels: GetInt("dx"), GetInt("dy").
extern int64_t dx, dy;
// Path prefix of every route, conf["base_url"] unchanged.
extern std::string base_url;
// Pause before sending a visitor back: GetInt("redirect_sleep") seconds.
extern std::chrono::seconds redirect_sleep;

// The picture style of /get (image_style) and the bits of proof of work
// /check asks for (pow_difficulty; 0: none). Classic and 0 until
// ReadStyleAndPow.
extern captcha::ImageStyle image_style;
extern int pow_difficulty;

// Reads image_style and pow_difficulty into the two values above. An error
// names the setting and what it takes, for start-up to stop on; the values
// are then left as they were.
base::Status ReadStyleAndPow();

// Fills every empty key of the table with its default (keys without a
// default are not touched) and sets dx, dy, base_url, redirect_sleep.
void ApplyDefaults();

// The first start-up step: parses "./glyphgate.conf", then ApplyDefaults.
// When the file cannot be read, writes the dated error line on standard
// error and ends the process with status 1.
void InitConfig();

}  // namespace glyphgate::server
