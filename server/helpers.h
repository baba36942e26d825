// Helpers of the answer check: the visitor's address (GetRemoteIP) with its
// trusted-proxy rule, and URL-safe base64 decoding of the return address.
// The WAF release call lives in server/waf_client.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "http/message.h"

namespace glyphgate::server {

// ---- the visitor's address -----------------------------------------------

// The visitor's address. A non-empty "X-Real-IP" header (any letter case)
// is returned unchanged when the connection comes from a trusted proxy
// (setting `trusted_proxies`); otherwise the connection's address, an IPv6
// address in square brackets ("[::1]").
std::string GetRemoteIP(const http::Request& req);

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
  static base::Result<ProxyList> Parse(std::string_view text);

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

// Parses `text` as ProxyList::Parse does and, on success, makes it the list
// GetRemoteIP trusts from then on. Call it at start-up with the
// `trusted_proxies` setting to stop on a bad value; on error the trusted
// list is left unchanged. Without such a call, GetRemoteIP parses the
// setting on first use and, if it is invalid, logs the error at ERROR and
// trusts no proxy.
base::Status ParseTrustedProxies(const std::string& text);

// ---- return address ------------------------------------------------------

// Decodes base64 with the URL-safe alphabet and padding (RFC 4648, section
// 5). CR and LF anywhere are skipped. A missing or misplaced padding
// character, a character outside the alphabet, or data after the padding is
// an error "illegal base64 data at input byte N" (N counts input bytes from
// 0).
base::Result<std::string> DecodeURLBase64(std::string_view in);

// An error when `s` holds a control character (C0: 0x00-0x1F, or DEL 0x7F);
// such a text must never reach a header.
base::Status CheckNoControlChars(std::string_view s);

}  // namespace glyphgate::server
