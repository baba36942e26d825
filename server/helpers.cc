#include "server/helpers.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.h"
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

// The process-wide trusted proxies, set by ParseTrustedProxies or, failing
// that, on first use from the setting.
std::mutex trusted_mu;
std::shared_ptr<const ProxyList> trusted;  // guarded by trusted_mu

// ---- base64 --------------------------------------------------------------

constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  for (size_t i = 0; i < kURLAlphabet.size(); ++i) {
    m[static_cast<uint8_t>(kURLAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

base::Status Corrupt(size_t at) {
  return base::Status::Error("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

// The trusted proxies in force: those set by ParseTrustedProxies, else the
// `trusted_proxies` setting read once (an invalid setting trusts none).
std::shared_ptr<const ProxyList> TrustedProxies() {
  {
    std::lock_guard<std::mutex> lock(trusted_mu);
    if (trusted) return trusted;
  }
  auto parsed = ProxyList::Parse(config::Get("trusted_proxies"));
  if (!parsed.ok()) Log.Error("%s", parsed.status);
  auto list = std::make_shared<const ProxyList>(std::move(parsed.value));
  std::lock_guard<std::mutex> lock(trusted_mu);
  if (!trusted) trusted = std::move(list);
  return trusted;
}

}  // namespace

// ---- trusted proxies -----------------------------------------------------

base::Result<ProxyList> ProxyList::Parse(std::string_view text) {
  base::Result<ProxyList> result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;

    auto bad = [&](const std::string& why) {
      result.value = ProxyList();
      result.status = base::Status::Error("trusted_proxies: invalid entry \"" + std::string(entry) +
                                          "\": " + why);
      return result;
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
    result.value.ranges_.push_back(r);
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

std::string GetRemoteIP(const http::Request& req) {
  // Only a proxy we trust may speak for the visitor.
  const std::string real_ip = req.get_header_value("X-Real-IP");
  if (!real_ip.empty() && TrustedProxies()->Contains(req.remote_addr)) return real_ip;
  // The server gives the peer without port and brackets; put it back in
  // the host:port form and take the host, brackets included for IPv6.
  const std::string& addr = req.remote_addr;
  std::string host_port = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  host_port += ":" + std::to_string(req.remote_port);
  return RemoteHost(host_port);
}

base::Status ParseTrustedProxies(const std::string& text) {
  auto parsed = ProxyList::Parse(text);
  if (!parsed.ok()) return parsed.status;
  auto list = std::make_shared<const ProxyList>(std::move(parsed.value));
  std::lock_guard<std::mutex> lock(trusted_mu);
  trusted = std::move(list);
  return base::Status::OK();
}

// ---- return address --------------------------------------------------------

// Quantum by quantum, as RFC 4648 reads: four alphabet characters give three
// bytes; "xx==" and "xxx=" end the data; only CR and LF may follow.
base::Result<std::string> DecodeURLBase64(std::string_view src) {
  base::Result<std::string> r;
  std::string& out = r.value;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    uint8_t q[4] = {0, 0, 0, 0};
    int n = 0;  // characters of this quantum read so far
    bool end = false;
    while (n < 4) {
      if (si == src.size()) {
        if (n == 0) return r;            // clean end between quanta
        r.status = Corrupt(si - n);      // missing padding
        return r;
      }
      char c = src[si++];
      uint8_t v = kDecodeMap[static_cast<uint8_t>(c)];
      if (v != 0xff) {
        q[n++] = v;
        continue;
      }
      if (IsNewline(c)) continue;
      if (c != '=') {
        r.status = Corrupt(si - 1);
        return r;
      }
      // Padding: only after two or three characters.
      if (n < 2) {
        r.status = Corrupt(si - 1);
        return r;
      }
      if (n == 2) {
        // "==" is needed; the first "=" is read.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) {
          r.status = Corrupt(src.size());
          return r;
        }
        if (src[si] != '=') {
          r.status = Corrupt(si - 1);
          return r;
        }
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) {
        r.status = Corrupt(si);  // data after the padding
        // fall through: the bytes of this quantum still count
      }
      end = true;
      break;
    }
    uint32_t bits = (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | q[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (n >= 3) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (n >= 4) out.push_back(static_cast<char>(bits & 0xff));
    if (end) return r;
  }
}

base::Status CheckNoControlChars(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      return base::Status::Error("control character in decoded address at byte " +
                                 std::to_string(i));
    }
  }
  return base::Status::OK();
}

}  // namespace glyphgate::server
