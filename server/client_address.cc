/*
 * Works out which address stands for the visitor, and which peers may name that address in
 * X-Real-IP. GetRemoteIP first asks ProxyList::Contains whether the connection's peer lies in a
 * trusted range. Only then does it read the header, through ReadRealIp. Otherwise, or when the
 * header is absent or blank, it reads the peer's own address. Both paths end in ReadAddress and
 * Format, so one address always yields one text, whichever way it arrived.
 */
#include "server/client_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/escape.h"
#include "base/list.h"

namespace glyphgate::server {

namespace {

// ---- addresses -----------------------------------------------------------

struct Address {
  // When v4 is set only bytes 0..3 carry the address and the other twelve are zero, so ranges and
  // peers compare byte for byte.
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

// Matches ::ffff:a.b.c.d: ten zero bytes, then 0xff 0xff, with the IPv4 address in bytes 12..15.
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

// The address as inet_ntop writes it: the one text form for each address.
std::string Format(const Address& a) {
  char buf[INET6_ADDRSTRLEN];
  const char* out = inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
  // An address inet_ntop cannot write becomes the empty string.
  return out != nullptr ? std::string(out) : std::string();
}


}  // namespace

// ---- trusted proxies -----------------------------------------------------

base::StatusOr<ProxyList> ProxyList::Parse(std::string_view text) {
  ProxyList result;
  for (std::string_view entry : base::SplitCommaList(text)) {

    auto bad = [&](const std::string& why) {
      return base::Status::InvalidArgument("trusted_proxies: invalid entry \"" + std::string(entry) +
                                           "\": " + why);
    };
    std::string_view addr_text = entry;
    std::optional<int> prefix;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr_text = entry.substr(0, slash);
      std::string_view bits = entry.substr(slash + 1);
      // At most three digits keeps n at or below 999 with no overflow; the real range is checked
      // further down.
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
      // With no prefix length the entry is a single address: every bit counts.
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
    // Whole bytes are compared first, then the leftover bits under a mask. With /20, bytes 0 and 1
    // are compared, then byte 2 under mask 0xf0. Because a prefix never exceeds its family's bits,
    // i stays inside the array.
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

base::StatusOr<std::string> ReadRealIp(std::string_view value) {
  // The length is checked before trimming, so surrounding blanks count toward the limit.
  if (value.size() > kMaxRealIpBytes) return base::Status::InvalidArgument("too long");
  std::string_view text = base::TrimBlanks(value);
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    // A port, as in "[::1]:80", leaves a last character other than ']' and is refused here.
    if (text.size() < 2 || text.back() != ']') {
      return base::Status::InvalidArgument("not one address (a port, or an unclosed '[')");
    }
    text = text.substr(1, text.size() - 2);
  }
  if (text.find('%') != std::string_view::npos) {
    return base::Status::InvalidArgument("an IPv6 zone");
  }
  auto addr = ReadAddress(text, false);
  if (!addr) return base::Status::InvalidArgument("not one IPv4 or IPv6 address");
  if (bracketed && text.find(':') == std::string_view::npos) {
    return base::Status::InvalidArgument("brackets around an IPv4 address");
  }
  return Format(*addr);
}

base::StatusOr<std::string> GetRemoteIP(const http::Request& req, const ProxyList& trusted,
                                        logging::Logger& log) {
  // Only a proxy we trust may speak for the visitor.
  if (trusted.Contains(req.remote_addr)) {
    auto [first, end] = req.headers.equal_range("X-Real-IP");
    if (first != end) {
      // If why stays empty, the header was blank, and the peer's own address is used below.
      std::string why;  // owns the text: the parse's status ends with its block
      // Two headers are refused even when they are equal.
      if (std::next(first) != end) {
        why = "more than one header";
      } else if (!base::TrimBlanks(first->second).empty()) {
        auto ip = ReadRealIp(first->second);
        if (ip.ok()) return ip;
        why = ip.status().message();
      }
      if (!why.empty()) {
        (void)log.Warn("X-Real-IP from proxy %s refused (%s): '%s'",
                       base::EscapeLogText(req.remote_addr), base::EscapeLogText(why),
                       base::EscapeLogText(first->second.substr(0, kMaxRealIpBytes)));
        return base::Status::InvalidArgument("bad X-Real-IP");
      }
    }
  }
  // The server gives the peer without port and brackets; a link-local
  // peer's zone names our own interface and is not part of its address.
  auto addr = ReadAddress(req.remote_addr, true);
  // An unreadable peer address is logged and returned as it stands, not treated as an error.
  if (!addr) {
    log.Error("error remote ip: %s", base::EscapeLogText(req.remote_addr));
    return req.remote_addr;
  }
  return Format(*addr);
}

void ReplyBadClientAddress(http::Response& res) {
  http::PlainText(res, 400, "bad X-Real-IP");
  res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace glyphgate::server
