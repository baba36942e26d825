// The standard logger: one dated line on standard error, "YYYY/MM/DD
// HH:MM:SS message", in local time. Used for the fatal configuration error
// and for font failures. Each line reaches stderr in one write, whole.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace glyphgate::base {

// "2006/01/02 15:04:05" for `t` in local time.
std::string StdLogStamp(std::time_t t);

// Writes StdLogStamp(now) + " " + message + "\n" (no newline added when the
// message already ends with one) to standard error, under a lock.
void StdLog(std::string_view message);

}  // namespace glyphgate::base
