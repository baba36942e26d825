#include "server/return_address.h"

#include <algorithm>

#include "base/base64.h"
#include "base/escape.h"
#include "base/format.h"
#include "server/log.h"

namespace glyphgate::server {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSlash(char c) { return c == '/' || c == '\\'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// Four decimal parts 0..255 without leading zeros: the one form of an IPv4
// address that browsers keep as it is.
bool IsDottedQuad(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (!AllDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Checks a lower-case host without trailing dot: a name of labels, an IPv4
// address in dotted-quad form, or an IPv6 address in brackets. A name whose
// last label looks numeric is read by browsers as an IPv4 address in some
// other notation ("127.1", "0x7f.1"), so it must be a dotted quad.
base::Status CheckHost(std::string_view host) {
  if (host.empty()) return base::Status::InvalidArgument("no host");
  if (host.front() == '[') {
    if (host.size() < 4 || host.back() != ']' ||
        host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdef:.") !=
            std::string_view::npos) {
      return base::Status::InvalidArgument("not an IPv6 address in brackets");
    }
    return base::Status::OK();
  }
  if (host.size() > 253) return base::Status::InvalidArgument("longer than 253 characters");
  std::string_view rest = host;
  std::string_view last;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return base::Status::InvalidArgument("empty or long label");
    for (char c : label) {
      if (!(IsAlpha(c) || IsDigit(c) || c == '-' || c == '_')) {
        return base::Status::InvalidArgument("a character outside letters, digits, '-', '_' and '.'");
      }
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const bool numeric = AllDigits(last) || (last.size() >= 2 && last.substr(0, 2) == "0x" &&
                                           last.find_first_not_of("0123456789abcdef", 2) ==
                                               std::string_view::npos);
  if (numeric && !IsDottedQuad(host)) {
    return base::Status::InvalidArgument("a numeric host not written as four decimal parts");
  }
  return base::Status::OK();
}

// The host named by an address that has one, as a browser reads it from
// `authority_on`: the text after the scheme's colon (or after the leading
// slashes). Fails for what no browser would resolve as it looks.
base::StatusOr<std::string> HostOf(std::string_view authority_on) {
  while (!authority_on.empty() && IsSlash(authority_on.front())) authority_on.remove_prefix(1);
  std::string_view authority = authority_on.substr(0, authority_on.find_first_of("/\\?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Status::InvalidArgument("unclosed '['");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Status::InvalidArgument("text after ']'");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty() && (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535)) {
    return base::Status::InvalidArgument("bad port");
  }
  for (unsigned char c : host) {
    if (c == '%' || c >= 0x80) {
      return base::Status::InvalidArgument("host is percent-encoded or not ASCII");
    }
  }
  std::string h = Lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  base::Status checked = CheckHost(h);
  if (!checked.ok()) return checked.Prefixed("host: ");
  return h;
}

}  // namespace

base::StatusOr<ReturnHosts> ReturnHosts::Parse(std::string_view text) {
  ReturnHosts hosts;
  while (true) {
    size_t comma = text.find(',');
    std::string_view raw = TrimBlanks(text.substr(0, comma));
    if (!raw.empty()) {
      std::string entry = Lower(raw);
      const bool wildcard = entry.size() > 2 && entry.substr(0, 2) == "*.";
      std::string name = wildcard ? entry.substr(2) : entry;
      if (!name.empty() && name.back() == '.') name.pop_back();
      base::Status checked = CheckHost(name);
      if (checked.ok() && wildcard && name.front() == '[') {
        checked = base::Status::InvalidArgument("\"*.\" goes before a host name only");
      }
      if (!checked.ok()) {
        return base::Status::InvalidArgument(base::Sprintf(
            "return_hosts: bad entry %q: %s", std::string(raw), checked.message()));
      }
      if (wildcard) {
        hosts.below_.push_back("." + name);
      } else {
        hosts.exact_.push_back(name);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return hosts;
}

bool ReturnHosts::Allows(std::string_view host) const {
  for (const std::string& e : exact_) {
    if (host == e) return true;
  }
  for (const std::string& suffix : below_) {
    if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  }
  return false;
}

BoundedAddress BoundReturnAddress(std::string_view decoded, const ReturnHosts& hosts) {
  const auto refuse = [](std::string why) { return BoundedAddress{"/", std::move(why)}; };
  const BoundedAddress allow{std::string(decoded), ""};
  if (decoded.empty()) return allow;
  for (unsigned char c : decoded) {
    if (c < 0x20 || c == 0x7F) return refuse("control character");
  }
  std::string_view s = decoded;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  std::string_view after_scheme;
  bool has_host = false;
  size_t i = 0;
  if (!s.empty() && IsAlpha(s[0])) {
    while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' ||
                            s[i] == '.')) {
      ++i;
    }
  }
  if (i > 0 && i < s.size() && s[i] == ':') {
    const std::string scheme = Lower(s.substr(0, i));
    if (scheme != "http" && scheme != "https") {
      return refuse(base::Sprintf("scheme %q is not http or https", scheme));
    }
    after_scheme = s.substr(i + 1);
    has_host = true;
  } else if (s.size() >= 2 && IsSlash(s[0]) && IsSlash(s[1])) {
    after_scheme = s;
    has_host = true;
  }
  if (!has_host || hosts.any()) return allow;

  auto host = HostOf(after_scheme);
  if (!host.ok()) return refuse(host.status().message());
  if (!hosts.Allows(*host)) {
    return refuse(base::Sprintf("host %q is not in return_hosts", *host));
  }
  return allow;
}

void WarnIfAnyReturnHost(const ReturnHosts& hosts) {
  if (!hosts.any()) return;
  (void)Log.Warn(
      "return_hosts is empty: a released visitor is sent to any address the link names, so "
      "the captcha page can serve as an open redirect; list the sites visitors come from in "
      "glyphgate.conf, e.g. \"return_hosts = example.com,*.example.com\"");
}

std::string ReturnAddressFor(std::string_view decoded, const ReturnHosts& hosts) {
  BoundedAddress bounded = BoundReturnAddress(decoded, hosts);
  if (!bounded.refused.empty()) {
    (void)Log.Warn("return address '%s' refused (%s): sending the visitor to \"/\"",
                   base::EscapeLogText(decoded), base::EscapeLogText(bounded.refused));
  }
  return std::move(bounded.address);
}

base::Status CheckNoControlChars(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      return base::Status::InvalidArgument("control character in decoded address at byte " +
                                           std::to_string(i));
    }
  }
  return base::Status::OK();
}

base::StatusOr<std::string> DecodeReturnAddress(std::string_view from) {
  auto decoded = base::DecodeBase64Url(from);
  if (!decoded.ok()) return decoded;
  if (base::Status clean = CheckNoControlChars(*decoded); !clean.ok()) return clean;
  return decoded;
}

}  // namespace glyphgate::server
