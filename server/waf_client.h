// The WAF client: the release call that asks the WAF to stop diverting a
// visitor (MarkTrue), the URL it sends, and the masking that keeps the WAF
// token out of every log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace glyphgate::server {

// How a release call ended, for callers that count outcomes. The visitor is
// treated the same way in every case; only the log and the counters differ.
enum class ReleaseOutcome {
  kOk,       // the WAF replied with "msg" exactly "ok"
  kFailed,   // no usable reply, or a reply without "msg" = "ok"
  kTimeout,  // the timeout ran out before the reply was read
};

// "ok", "failed" or "timeout".
std::string_view ReleaseOutcomeName(ReleaseOutcome outcome);

// Largest WAF reply body read; a longer reply fails the release.
inline constexpr size_t kMaxWafReplyBytes = 64 * 1024;
// Redirects followed at most per release call.
inline constexpr int kMaxWafRedirects = 3;

// Where the release call goes and how long it may take.
struct WafOptions {
  std::string api = "http://127.0.0.1:8081/api/unredirect_ip";  // waf_undirect_api
  std::string user;                                              // waf_undirect_api_user
  std::string token;                                             // waf_undirect_api_token
  std::chrono::milliseconds timeout{5000};                       // waf_timeout_ms
};

// Asks the WAF to stop diverting `ip`: one GET to
//   waf.api + "?ip=" + ip + "&user=" + waf.user + "&token=" + waf.token
// (each value percent-encoded). The whole call, connects and redirects
// included, has waf.timeout to finish. Redirects
// are followed, at most kMaxWafRedirects of them, and only to the same
// scheme and host as waf.api, so the token never reaches another
// host; any other redirect fails the release. At most kMaxWafReplyBytes of
// the reply body are read. The body is decoded as a JSON object of text
// members; success is a member "msg" that is exactly "ok".
//
// Every failure is logged at ERROR; the token value never appears in a log
// line (see MaskToken). The outcome is returned for counting; the caller
// treats the visitor the same way whatever it is. Log lines go to `log`.
ReleaseOutcome MarkTrue(const WafOptions& waf, const std::string& ip, logging::Logger& log);

// The release URL for `ip` with the given API URL, user and token.
std::string UndirectURL(const std::string& api, const std::string& ip, const std::string& user,
                        const std::string& token);

// The mask that stands for the token's value in logged texts.
inline constexpr std::string_view kTokenMask = "***";

// `text` with the token hidden: the value of every "token=" query parameter
// becomes kTokenMask ("token=***"), and any other occurrence of `token`
// itself, raw or percent-encoded, is replaced by kTokenMask as well. An
// empty `token` only masks the query parameter.
std::string MaskToken(std::string_view text, std::string_view token);

}  // namespace glyphgate::server
