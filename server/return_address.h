// The return address: where a released visitor is sent back to, bounded
// by the `return_hosts` setting so the captcha page is no open redirect.
//
// `return_hosts` is a comma list of host names. An entry "*.example.com"
// stands for every name below example.com at any depth (a.example.com,
// a.b.example.com) but not for example.com itself: list the apex as an
// entry of its own when it is wanted too. Entries are matched without
// regard to case or to one trailing dot; ports are not part of an entry, so
// a listed host is allowed on any port. Internationalised names are listed
// in their ASCII (xn--) form. An empty list allows any host.
//
// The decision is made twice, as a browser would read the address: on the
// address as it came, and on the Location header the redirect sends for it
// (http::RedirectLocation: relative paths resolved, "." and ".." removed,
// non-ASCII percent-encoded). Either refusing refuses it. Read as a browser
// reads it:
//   - blanks around it are dropped, as the header parser drops them;
//   - a backslash counts as a slash, and an address starting with two
//     slashes names a host (protocol-relative);
//   - after "http:" or "https:", any run of slashes of either kind is
//     skipped ("https:evil.com" and "https:///evil.com" name evil.com);
//   - the host ends at the first "/", "\", "?" or "#"; user information
//     before the last "@" is not the host ("https://good.com@evil.com" goes
//     to evil.com); a ":port" is dropped; case and one trailing dot are
//     ignored.
// Refused whatever the list holds (the last two on the Location only):
//   - a control character anywhere (browsers strip tabs and line breaks
//     inside URLs, so "java\tscript:" would be javascript:, and a control
//     must never reach a header);
//   - any scheme but http and https: javascript:, data:, vbscript:, file:,
//     ftp: and the rest are never a page a visitor was on;
//   - a Location beginning with two slashes of which one is a backslash
//     ("/\evil.com", "\\evil.com", "\/evil.com"): no page is written that
//     way, and the redirect's cleaning turns "/./\evil.com" into it;
//   - a path that begins with an empty segment ("//evil.com" as a path),
//     as the browser resolves it (backslashes as slashes, "." and ".."
//     segments, "%2e" among them, removed), or as it reads after any
//     number of rounds of percent-decoding, up to 8 ("/%2e/%5cevil.com",
//     "/.%2F%5Cevil.com"): the next relative redirect on that host, or a
//     server there that decodes before redirecting, would leave the host.
// Refused when the list is not empty:
//   - a host the list does not hold;
//   - a host that is percent-encoded or not ASCII: browsers decode and map
//     it (IDNA) before resolving, and a host is never compared in a form
//     other than the one the browser would use. Such an address is refused
//     rather than guessed at.
// An address without scheme and host (a path on this site, "/", "page?x")
// is allowed but for the path rules above. A refused address becomes "/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "logging/logger.h"

namespace glyphgate::server {

// The parsed `return_hosts` setting.
class ReturnHosts {
 public:
  // Parses a comma list such as "example.com, *.example.com". Blanks around
  // an entry and empty entries are ignored; the empty text gives the empty
  // list (any host). An entry that is not a host name (letters, digits,
  // '-', '_' in dot-separated labels of at most 63 characters, 253 in all),
  // an IPv4 address, or an IPv6 address in brackets, optionally after "*."
  // for a name, makes the whole text an error naming that entry.
  static base::StatusOr<ReturnHosts> Parse(std::string_view text);

  // True when no host is listed: every host is allowed.
  bool any() const { return exact_.empty() && below_.empty(); }
  // Whether `host` (lower case, no trailing dot, no port) is listed.
  bool Allows(std::string_view host) const;

 private:
  std::vector<std::string> exact_;
  std::vector<std::string> below_;  // ".example.com" for "*.example.com"
};

// The decision on one decoded return address.
struct BoundedAddress {
  std::string address;  // where to send the visitor: the address itself, or "/"
  std::string refused;  // why it became "/"; empty when it was allowed
};

// `decoded`, redirected to from a request for `request_path`, as the
// return address under `hosts` (see above): `address` is the final Location
// value when allowed. The empty address stays empty, for the caller to
// treat as no address.
BoundedAddress BoundReturnAddress(std::string_view request_path, std::string_view decoded,
                                  const ReturnHosts& hosts);

// Logs once to `log`, at WARNING, when `hosts` is empty: any host is
// followed, and the line says how to set the list. Call at start-up.
void WarnIfAnyReturnHost(const ReturnHosts& hosts, logging::Logger& log);

// BoundReturnAddress; a refused address is logged to `log` at WARNING with
// its text escaped for the log line.
std::string ReturnAddressFor(std::string_view request_path, std::string_view decoded,
                             const ReturnHosts& hosts, logging::Logger& log);

// An error when `s` holds a control character (C0: 0x00-0x1F, or DEL 0x7F);
// such a text must never reach a header.
base::Status CheckNoControlChars(std::string_view s);

// The page's `from` field decoded into the address to send the visitor back
// to: padded URL-safe base64 (base::DecodeBase64Url) that holds no control
// character (CheckNoControlChars), since it ends up in a Location header.
// A successful decoding into nothing gives "".
base::StatusOr<std::string> DecodeReturnAddress(std::string_view from);

}  // namespace glyphgate::server
