// Which pages may post an answer to /check.
//
// An answer check counts against the client that posts it, so a page on
// another site must not be able to post one in the visitor's name (a hidden
// form, or ten image tags, would spend the visitor's allowance). A browser
// says where a request comes from: Sec-Fetch-Site, and Origin on every
// post. A post is cross-site when Sec-Fetch-Site is "cross-site", or, from
// a browser that sends no Sec-Fetch-Site, when its Origin is not the
// request's own (scheme's host and port against the Host header; "null"
// is never the request's own). A post with neither header (a script, an
// old client) is not a browser's cross-site post and passes.
//
// The operator may list other origins (check_origins) whose pages post to
// /check: pages built on /create and served from the shop's own host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "http/message.h"

namespace glyphgate::server {

// scheme://host[:port] as a browser writes it in Origin, the scheme and the
// host lower-cased, the port always set (80 for http, 443 for https
// when the text has none).
struct WebOrigin {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets
  int port = 0;
  bool operator==(const WebOrigin&) const = default;
};

// An origin read from `text`: "http" or "https", "://", a host, an
// optional ":port", nothing after it (a single trailing "/" is allowed).
base::StatusOr<WebOrigin> ParseWebOrigin(std::string_view text);

class CheckOrigins {
 public:
  // A comma list of origins (blanks around entries trimmed; empty: none).
  // The error names the setting and the entry.
  static base::StatusOr<CheckOrigins> Parse(std::string_view text);

  bool Contains(const WebOrigin& origin) const;
  bool empty() const { return origins_.empty(); }

 private:
  std::vector<WebOrigin> origins_;
};

// Whether `req` is a post from another site that `allowed` does not list.
bool IsCrossSitePost(const http::Request& req, const CheckOrigins& allowed);

}  // namespace glyphgate::server
