// "host:port" addresses, as the settings, the log servers and the listener
// write them. An IPv6 host goes in square brackets: "[::1]:6379".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace glyphgate::base {

struct HostPort {
  std::string host;  // without brackets; may be empty (":8080")
  std::string port;  // as written; not checked, see ParsePort
};

// Splits "host:port" or "[host]:port" at the colon before the port. The
// errors, InvalidArgument, carry exactly one of "missing port in address",
// "missing ']' in address", "too many colons in address"; callers put the
// address and their own context before it.
StatusOr<HostPort> SplitHostPort(std::string_view address);

// "host:port", with brackets around a host that holds a ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A TCP port: one to five decimal digits, at most 65535 (0 included, for
// "any port"). Nothing else: no sign, no blanks.
// Anything else is "invalid port" (kInvalidArgument).
StatusOr<int> ParsePort(std::string_view port);

}  // namespace glyphgate::base
