#include "server/client_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "server/log.h"

namespace glyphgate::server {

namespace {

// ---- addresses -----------------------------------------------------------

struct Address {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// Reads an IPv4 or IPv6 address (no brackets, no port). An IPv6 zone
// ("%eth0") is dropped; an IPv4-mapped IPv6 address becomes IPv4.
std::optional<Address> ReadAddress(std::string_view text, bool allow_zone) {
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) {
    if (!allow_zone || s.find(':') == std::string::npos) return std::nullopt;
    s.resize(pct);
  }
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    if (IsV4Mapped(a.bytes)) {
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      std::memset(a.bytes.data() + 4, 0, 12);
      a.v4 = true;
    }
    return a;
  }
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- trusted proxies -----------------------------------------------------

base::StatusOr<ProxyList> ProxyList::Parse(std::string_view text) {
  ProxyList result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;

    auto bad = [&](const std::string& why) {
      return base::Status::InvalidArgument("trusted_proxies: invalid entry \"" + std::string(entry) +
                                           "\": " + why);
    };
    std::string_view addr_text = entry;
    std::optional<int> prefix;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr_text = entry.substr(0, slash);
      std::string_view bits = entry.substr(slash + 1);
      if (bits.empty() || bits.size() > 3) return bad("bad prefix length");
      int n = 0;
      for (char c : bits) {
        if (c < '0' || c > '9') return bad("bad prefix length");
        n = n * 10 + (c - '0');
      }
      prefix = n;
    }
    auto addr = ReadAddress(addr_text, false);
    if (!addr) return bad("not an IPv4 or IPv6 address");
    Range r;
    r.v4 = addr->v4;
    r.bytes = addr->bytes;
    int max_bits = r.v4 ? 32 : 128;
    if (prefix) {
      // A mapped IPv4 range "::ffff:a.b.c.d/n" counts n from the IPv6 side.
      bool mapped = r.v4 && addr_text.find(':') != std::string_view::npos;
      int n = *prefix;
      if (mapped) {
        if (n > 128) return bad("prefix length out of range");
        n = n < 96 ? 0 : n - 96;
      }
      if (n > max_bits) return bad("prefix length out of range");
      r.prefix = n;
    } else {
      r.prefix = max_bits;
    }
    result.ranges_.push_back(r);
  }
  return result;
}

bool ProxyList::Contains(std::string_view addr_text) const {
  auto addr = ReadAddress(addr_text, true);
  if (!addr) return false;
  for (const Range& r : ranges_) {
    if (r.v4 != addr->v4) continue;
    int bits = r.prefix;
    size_t i = 0;
    bool match = true;
    for (; bits >= 8; bits -= 8, ++i) {
      if (r.bytes[i] != addr->bytes[i]) {
        match = false;
        break;
      }
    }
    if (match && bits > 0) {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
      match = (r.bytes[i] & mask) == (addr->bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string RemoteHost(std::string_view host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    Log.Error("error remote ip: %s", host_port);
    return std::string(host_port);
  }
  return std::string(host_port.substr(0, colon));
}

std::string GetRemoteIP(const http::Request& req, const ProxyList& trusted) {
  // Only a proxy we trust may speak for the visitor.
  const std::string real_ip = req.get_header_value("X-Real-IP");
  if (!real_ip.empty() && trusted.Contains(req.remote_addr)) return real_ip;
  // The server gives the peer without port and brackets; put it back in
  // the host:port form and take the host, brackets included for IPv6.
  const std::string& addr = req.remote_addr;
  std::string host_port = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  host_port += ":" + std::to_string(req.remote_port);
  return RemoteHost(host_port);
}

}  // namespace glyphgate::server
