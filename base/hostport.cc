/*
 * Parses and builds "host:port" text: SplitHostPort cuts at the last colon and handles bracketed
 * IPv6 hosts, JoinHostPort adds the brackets back, and ParsePort checks the port separately.
 */
#include "base/hostport.h"

namespace glyphgate::base {

StatusOr<HostPort> SplitHostPort(std::string_view address) {
  // The port is taken after the last colon, so an unbracketed host may hold none: "::1:80" fails
  // with too many colons.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Status::InvalidArgument("missing port in address");
  HostPort out;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Status::InvalidArgument("missing ']' in address");
    // A bracketed host needs its ']' right before that last colon.
    if (close + 1 != colon) {
      // "[::1]" has no port; "[::1]:80:90" and "[::1]x:80" put something
      // between the bracket and the port's colon.
      if (close + 1 == address.size() || address[close + 1] != ':') {
        return Status::InvalidArgument("missing port in address");
      }
      return Status::InvalidArgument("too many colons in address");
    }
    out.host = address.substr(1, close - 1);
  } else {
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return Status::InvalidArgument("too many colons in address");
  }
  out.port = address.substr(colon + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  const bool brackets = host.find(':') != std::string_view::npos;
  if (brackets) out += '[';
  out += host;
  if (brackets) out += ']';
  out += ':';
  out += port;
  return out;
}

StatusOr<int> ParsePort(std::string_view port) {
  const Status invalid = Status::InvalidArgument("invalid port");
  // At most five digits keeps n below 100000, so the loop cannot overflow; leading zeros pass, and
  // "0080" gives 80.
  if (port.empty() || port.size() > 5) return invalid;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return invalid;
  return n;
}

}  // namespace glyphgate::base
