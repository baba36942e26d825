// What a visitor's browser does with the shipped captcha page, for the
// end-to-end tests of the answer check: fetch the page, read the captcha's
// hash and the work it asks for (data-pow-bits), find a proof as pow.js
// does (pow_algorithm sha256 keeps it fast), and post the form.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/percent.h"
#include "server/pow.h"
#include "tests/fixtures/http_client.h"

namespace glyphgate::testing {

// A page as the visitor got it.
struct CaptchaPage {
  int status = 0;
  std::string hash;
  int bits = 0;  // data-pow-bits; 0 when the page asks for no work
};

inline CaptchaPage FetchPage(HttpClient client, const std::string& ip,
                             const std::string& from = "") {
  CaptchaPage page;
  ClientResult r = client.Get("/index?from=" + from, {{"X-Real-IP", ip}});
  if (!r) return page;
  page.status = r->status;
  std::smatch m;
  if (std::regex_search(r->body, m, std::regex(R"re(name="hash" value="([^"]*)")re"))) {
    page.hash = m[1];
  }
  if (std::regex_search(r->body, m, std::regex(R"re(data-pow-bits="([0-9]+)")re"))) {
    page.bits = std::stoi(m[1]);
  }
  return page;
}

// A nonce whose proof for `hash` under `options` shows at least `bits` and,
// when `below` is set, fewer than `below` bits: a proof that is short by
// design.
inline std::string Solve(const server::PowOptions& options, const std::string& hash, int bits,
                         int below = 1000) {
  for (uint64_t n = 0;; ++n) {
    const std::string nonce = std::to_string(n);
    const int proven = server::PowProvenBits(options, hash, nonce);
    if (proven >= bits && proven < below) return nonce;
  }
}

// Solve, for SHA-256.
inline std::string Solve(const std::string& hash, int bits, int below = 1000) {
  server::PowOptions sha256;
  sha256.algorithm = server::PowAlgorithm::kSha256;
  return Solve(sha256, hash, bits, below);
}

inline std::string UrlEncode(const std::string& s) {
  return base::PercentEncode(s, base::kUrlUnreserved);
}

// Posts the check form from `ip`; `pow` is left out when empty.
inline ClientReply PostCheck(HttpClient client, const std::string& ip, const std::string& hash,
                             const std::string& value, const std::string& from,
                             const std::string& pow = "", http::Headers headers = {}) {
  headers.emplace("X-Real-IP", ip);
  headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  std::string body = "hash=" + UrlEncode(hash) + "&value=" + UrlEncode(value) +
                     "&from=" + UrlEncode(from);
  if (!pow.empty()) body += "&pow=" + UrlEncode(pow);
  ClientResult r = client.Send("POST", "/check", headers, body);
  EXPECT_TRUE(r) << "no reply to the check";
  return r.value_or(ClientReply{});
}

}  // namespace glyphgate::testing
