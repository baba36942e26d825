#include "server/return_address.h"

#include <algorithm>

#include "base/base64.h"
#include "base/escape.h"
#include "base/format.h"
#include "base/list.h"
#include "base/percent.h"
#include "http/redirect.h"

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

// Whether `c` is one of the C0 characters browsers drop anywhere in a URL.
bool IsDroppedByBrowsers(char c) { return c == '\t' || c == '\n' || c == '\r'; }

bool IsDotSegment(std::string_view seg) {
  return seg == "." || Lower(seg) == "%2e";
}

bool IsDoubleDotSegment(std::string_view seg) {
  const std::string s = Lower(seg);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Whether the rooted `path` (no query or fragment) begins with an empty
// segment once a browser has read it: either slash separates, "." and ".."
// segments (percent-encoded dots too) are resolved, empty segments stay.
// Such a path is "//..." on its host, which the next relative redirect
// there turns into another host.
bool ResolvesToDoubleSlash(std::string_view path) {
  std::string kept;
  for (char c : path) {
    if (!IsDroppedByBrowsers(c)) kept += c == '\\' ? '/' : c;
  }
  if (kept.empty() || kept.front() != '/') return false;
  std::vector<std::string_view> segs;
  std::string_view rest = std::string_view(kept).substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (IsDoubleDotSegment(seg)) {
      if (!segs.empty()) segs.pop_back();
      if (last) segs.emplace_back();
    } else if (IsDotSegment(seg)) {
      if (last) segs.emplace_back();
    } else {
      segs.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return segs.size() >= 2 && segs.front().empty();
}

// Why the rooted `path` of a Location could leave its host, or "": read as
// the browser reads it, and read again after each round of percent-decoding
// (a server on the way that decodes "%2F", "%5C" or "%2E" before cleaning
// or redirecting must not find "//" at the start either).
std::string PathLeavesHost(std::string_view path) {
  std::string view(path);
  for (int round = 0; round < 8; ++round) {
    if (ResolvesToDoubleSlash(view)) {
      return round == 0 ? "path begins with two slashes"
                        : "path begins with two slashes once percent-decoded";
    }
    std::string decoded = base::PercentDecodeLenient(view);
    if (decoded == view) return "";
    view = std::move(decoded);
  }
  return "path percent-encoded too many times";
}

// The host named by an address that has one, as a browser reads it from
// `authority_on`: the text after the scheme's colon (or after the leading
// slashes). Fails for what no browser would resolve as it looks. `path`,
// when given, receives the path after the host (no query or fragment).
base::StatusOr<std::string> HostOf(std::string_view authority_on, std::string_view* path = nullptr) {
  while (!authority_on.empty() && IsSlash(authority_on.front())) authority_on.remove_prefix(1);
  std::string_view authority = authority_on.substr(0, authority_on.find_first_of("/\\?#"));
  if (path != nullptr) {
    *path = authority_on.substr(authority.size());
    *path = path->substr(0, path->find_first_of("?#"));
  }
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
  for (std::string_view raw : base::SplitCommaList(text)) {
    {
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

namespace {

// Why `address` is refused, or "". `sent` says it is the Location as the
// redirect writes it, on a request for `request_path`: the backslash and
// path rules apply to that form only, since they are about what the
// browser finally does.
std::string Refusal(std::string_view address, std::string_view request_path,
                    const ReturnHosts& hosts, bool sent) {
  std::string_view s = address;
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
      return base::Sprintf("scheme %q is not http or https", scheme);
    }
    after_scheme = s.substr(i + 1);
    has_host = true;
  } else if (s.size() >= 2 && IsSlash(s[0]) && IsSlash(s[1])) {
    if (sent && (s[0] != '/' || s[1] != '/')) return "begins with two slashes, one a backslash";
    after_scheme = s;
    has_host = true;
  }
  if (!has_host) {
    if (!sent) return "";
    // A path on this site. The redirect has made it rooted unless it is no
    // valid URL; the browser then resolves it against the request's
    // directory.
    std::string path(s.substr(0, s.find_first_of("?#")));
    if (path.empty() || !IsSlash(path.front())) {
      const std::string_view dir = request_path.substr(0, request_path.rfind('/') + 1);
      path = (dir.empty() ? std::string("/") : std::string(dir)) + path;
    }
    return PathLeavesHost(path);
  }
  std::string_view path;
  auto host = HostOf(after_scheme, &path);
  if (!hosts.any()) {
    if (!host.ok()) return host.status().message();
    if (!hosts.Allows(*host)) return base::Sprintf("host %q is not in return_hosts", *host);
  }
  return sent ? PathLeavesHost(path) : "";
}

}  // namespace

BoundedAddress BoundReturnAddress(std::string_view request_path, std::string_view decoded,
                                  const ReturnHosts& hosts) {
  const auto refuse = [](std::string why) { return BoundedAddress{"/", std::move(why)}; };
  if (decoded.empty()) return {"", ""};
  for (unsigned char c : decoded) {
    if (c < 0x20 || c == 0x7F) return refuse("control character");
  }
  // Judged twice: as it came, so that an address that names another host
  // is refused even where the redirect would make it a path here; and as
  // the browser gets it, after the redirect's own cleaning, which turns
  // "/./\evil.com" into "/\evil.com".
  if (std::string why = Refusal(decoded, request_path, hosts, false); !why.empty()) {
    return refuse(why);
  }
  std::string location = http::RedirectLocation(request_path, decoded);
  if (std::string why = Refusal(location, request_path, hosts, true); !why.empty()) {
    return refuse(why);
  }
  return {std::move(location), ""};
}

void WarnIfAnyReturnHost(const ReturnHosts& hosts, logging::Logger& log) {
  if (!hosts.any()) return;
  (void)log.Warn(
      "return_hosts is empty: a released visitor is sent to any address the link names, so "
      "the captcha page can serve as an open redirect; list the sites visitors come from in "
      "glyphgate.conf, e.g. \"return_hosts = example.com,*.example.com\"");
}

std::string ReturnAddressFor(std::string_view request_path, std::string_view decoded,
                             const ReturnHosts& hosts, logging::Logger& log) {
  BoundedAddress bounded = BoundReturnAddress(request_path, decoded, hosts);
  if (!bounded.refused.empty()) {
    (void)log.Warn("return address '%s' refused (%s): sending the visitor to \"/\"",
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
