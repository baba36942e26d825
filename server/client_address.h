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

namespace glyphgate::server {

class ProxyList;

// The visitor's address. A non-empty "X-Real-IP" header (any letter case)
// is returned unchanged when the connection comes from a proxy in `trusted`
// (the setting `trusted_proxies`); otherwise the connection's address, an
// IPv6 address in square brackets ("[::1]").
std::string GetRemoteIP(const http::Request& req, const ProxyList& trusted);

// The host part of a "host:port" remote address: everything before its last
// ":" (so an IPv6 peer keeps its brackets, "[::1]:5000" gives "[::1]"). An
// address without ":" is logged at ERROR ("error remote ip: %s") and
// returned as it is.
std::string RemoteHost(std::string_view host_port);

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
