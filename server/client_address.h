// The visitor's address (GetRemoteIP) and the trusted-proxy rule that
// decides whether a proxy's X-Real-IP header speaks for the visitor.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "http/message.h"
#include "logging/logger.h"

namespace glyphgate::server {

class ProxyList;

// The visitor's address, in the one form used for the WAF release, the
// limit keys and the logs: IPv4 dotted quad (an IPv4-mapped IPv6 address
// becomes its IPv4 address), IPv6 as inet_ntop writes it (RFC 5952: lower
// case, longest run of zeros compressed), no brackets, no port, no zone.
//
// When the connection comes from a proxy in `trusted` (the setting
// `trusted_proxies`), its "X-Real-IP" header (any letter case) speaks for
// the visitor. It must come once and hold one address (ReadRealIp); a
// second header, even an equal one, means a proxy that adds to what the
// client sent rather than replacing it, so the client would choose its own
// address: that, like a value that is no address, is an error, for the
// caller to answer with ReplyBadClientAddress. A missing or empty header
// leaves the connection's address. From any other peer the header is not
// read at all. A refused header is logged to `log` at WARNING.
base::StatusOr<std::string> GetRemoteIP(const http::Request& req, const ProxyList& trusted,
                                        logging::Logger& log);

// One X-Real-IP value as an address in the form above. Blanks around it
// are dropped and an IPv6 address may stand in brackets; a port, a list,
// an IPv6 zone ("%eth0": it names an interface of the proxy's host, not
// the visitor) or anything longer than kMaxRealIpBytes is an error.
base::StatusOr<std::string> ReadRealIp(std::string_view value);
inline constexpr size_t kMaxRealIpBytes = 64;

// The reply to a request whose visitor's address is in doubt: 400, a fixed
// plain-text body. Nothing the client sent is echoed.
void ReplyBadClientAddress(http::Response& res);

// A set of IPv4/IPv6 addresses and CIDR ranges.
class ProxyList {
 public:
  // Parses a comma-separated list such as "127.0.0.0/8,::1, 10.1.2.3".
  // Blanks around an entry are ignored, and so are empty entries; the empty
  // text gives the empty list (no proxy trusted). An entry that is neither
  // an address nor an address "/" prefix length (0..32 for IPv4, 0..128 for
  // IPv6) makes the whole text an error naming that entry.
  static base::StatusOr<ProxyList> Parse(std::string_view text);

  // True when `addr` (an address as the HTTP server reports it: no port,
  // no brackets, possibly with an IPv6 zone "%eth0") lies in one of the
  // ranges. An IPv4-mapped IPv6 address counts as its IPv4 address.
  // Anything that does not read as an address is not contained.
  bool Contains(std::string_view addr) const;

  size_t size() const { return ranges_.size(); }

 private:
  struct Range {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};  // the first 4 used for IPv4
    int prefix = 0;                   // number of leading bits that count
  };
  std::vector<Range> ranges_;
};

}  // namespace glyphgate::server
