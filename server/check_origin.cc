#include "server/check_origin.h"

#include <cctype>
#include <optional>

#include "base/hostport.h"
#include "base/list.h"

namespace glyphgate::server {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A host as it may stand in Origin or Host: a name or IPv4 address
// (letters, digits, '-', '.', '_'), or an IPv6 address in brackets.
bool HostWellFormed(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// "host[:port]" split; the port is `default_port` when absent. No value
// when the text is not one.
std::optional<std::pair<std::string, int>> SplitAuthority(std::string_view text, int default_port) {
  std::string_view host = text;
  std::string_view port;
  const size_t bracket = text.rfind(']');
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!HostWellFormed(host)) return std::nullopt;
  int number = default_port;
  if (!port.empty() || colon != std::string_view::npos) {
    base::StatusOr<int> parsed = base::ParsePort(std::string(port));
    if (!parsed.ok() || *parsed == 0) return std::nullopt;
    number = *parsed;
  }
  return std::make_pair(Lower(host), number);
}

}  // namespace

base::StatusOr<WebOrigin> ParseWebOrigin(std::string_view text) {
  auto fail = [&] {
    return base::Status::InvalidArgument("want an origin such as https://shop.example.com, got \"" +
                                         std::string(text.substr(0, 100)) + "\"");
  };
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return fail();
  WebOrigin origin;
  origin.scheme = Lower(text.substr(0, sep));
  int default_port = 0;
  if (origin.scheme == "http") {
    default_port = 80;
  } else if (origin.scheme == "https") {
    default_port = 443;
  } else {
    return fail();
  }
  std::string_view rest = text.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  auto authority = SplitAuthority(rest, default_port);
  if (!authority) return fail();
  origin.host = std::move(authority->first);
  origin.port = authority->second;
  return origin;
}

base::StatusOr<CheckOrigins> CheckOrigins::Parse(std::string_view text) {
  CheckOrigins out;
  for (std::string_view entry : base::SplitCommaList(text)) {
    auto origin = ParseWebOrigin(entry);
    if (!origin.ok()) return origin.status().Prefixed("check_origins: ");
    out.origins_.push_back(std::move(*origin));
  }
  return out;
}

bool CheckOrigins::Contains(const WebOrigin& origin) const {
  for (const WebOrigin& o : origins_) {
    if (o == origin) return true;
  }
  return false;
}

bool IsCrossSitePost(const http::Request& req, const CheckOrigins& allowed) {
  const bool has_origin = req.has_header("Origin");
  std::optional<WebOrigin> origin;
  if (has_origin) {
    auto parsed = ParseWebOrigin(req.get_header_value("Origin"));
    if (parsed.ok()) origin = std::move(*parsed);
  }
  if (origin && allowed.Contains(*origin)) return false;
  if (req.has_header("Sec-Fetch-Site")) {
    return http::EqualNoCase(req.get_header_value("Sec-Fetch-Site"), "cross-site");
  }
  if (!has_origin) return false;
  // "null" (a sandboxed or file page) and anything unreadable is not the
  // request's own origin.
  if (!origin) return true;
  // A Host without a port came on the scheme's default port, which is the
  // one the origin names when it names none.
  const int default_port = origin->scheme == "https" ? 443 : 80;
  auto host = SplitAuthority(req.get_header_value("Host"), default_port);
  return !host || host->first != origin->host || host->second != origin->port;
}

}  // namespace glyphgate::server
