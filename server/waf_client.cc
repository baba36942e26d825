#include "server/waf_client.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/percent.h"
#include "base/status.h"
#include "base/value.h"

namespace glyphgate::server {

namespace {

// libcurl keeps process-wide state that curl_global_init sets up: it must
// run once per process, before the first handle, and is not thread-safe.
// The flag is that one-per-process fact, not state of ours.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes `s` as a URL query value: everything but the unreserved
// characters, in upper-case hex.
std::string Escape(std::string_view s) { return base::PercentEncode(s, base::kUrlUnreserved); }

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// What one exchange with the WAF has read so far. Both the head and the body
// count against kMaxWafReplyBytes, so a peer that streams without end is cut
// off long before the deadline would stop it.
struct ReplySink {
  std::string body;
  size_t head_bytes = 0;
  bool overflow = false;

  void Reset() {
    body.clear();
    head_bytes = 0;
    overflow = false;
  }
};

size_t AppendBody(char* data, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<ReplySink*>(userdata);
  const size_t len = size * n;
  if (sink->body.size() + len > kMaxWafReplyBytes) {
    sink->overflow = true;
    return 0;  // anything but `len` makes curl stop with a write error
  }
  sink->body.append(data, len);
  return len;
}

size_t CountHead(char* /*data*/, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<ReplySink*>(userdata);
  const size_t len = size * n;
  sink->head_bytes += len;
  if (sink->head_bytes > kMaxWafReplyBytes) {
    sink->overflow = true;
    return 0;
  }
  return len;
}

// The scheme and host of a URL, lower-cased; nothing when it does not parse.
struct Origin {
  std::string scheme;
  std::string host;
  bool operator==(const Origin&) const = default;
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::optional<Origin> OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &origin.scheme},
                           std::pair{CURLUPART_HOST, &origin.host}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    *out = Lower(text);
    curl_free(text);
  }
  return origin;
}

// The reply body read as a JSON object of text members into `members`.
// Members that are not texts are left out and reported in the error, as are
// a body that is not JSON or not an object.
base::Status DecodeTextMembers(const std::string& body,
                               std::map<std::string, std::string>* members) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors, and numbers out of range ("1e999").
    return base::Status::InvalidArgument(std::string("json: ") + e.what());
  }
  if (!doc.is_object()) {
    return base::Status::InvalidArgument(std::string("json: cannot decode ") + doc.type_name() +
                               " into an object of texts");
  }
  std::string bad;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_string()) {
      (*members)[key] = value.get<std::string>();
    } else if (bad.empty()) {
      bad = std::string("json: cannot decode ") + value.type_name() + " of member " +
            base::Quote(key) + " into a text";
    }
  }
  if (!bad.empty()) return base::Status::InvalidArgument(bad);
  return base::Status::OK();
}

}  // namespace

std::string_view ReleaseOutcomeName(ReleaseOutcome outcome) {
  switch (outcome) {
    case ReleaseOutcome::kOk:
      return "ok";
    case ReleaseOutcome::kFailed:
      return "failed";
    case ReleaseOutcome::kTimeout:
      return "timeout";
  }
  return "failed";
}

ReleaseOutcome MarkTrue(const WafOptions& waf, const std::string& ip, logging::Logger& log) {
  using Clock = std::chrono::steady_clock;
  InitCurlOnce();
  const std::string& token = waf.token;
  const std::string url = UndirectURL(waf.api, ip, waf.user, token);
  const std::string logged_url = MaskToken(url, token);
  const auto deadline = Clock::now() + waf.timeout;
  // Every failure goes through here: "Get <url>: why", the token masked.
  auto fail = [&](const std::string& at, const std::string& why) {
    auto err = base::Status::Unavailable(MaskToken("Get " + base::Quote(at) + ": " + why, token));
    // Through "%s": the text holds percent-escapes that must print as they are.
    log.Error("%s", err);
  };

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    fail(url, "curl_easy_init failed");
    return ReleaseOutcome::kFailed;
  }
  const std::optional<Origin> origin = OriginOf(url);
  ReplySink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Redirects are followed here, one by one, so that each target can be
  // checked before the token is sent to it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CountHead);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxWafReplyBytes));

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      fail(current, "timed out after " + std::to_string(waf.timeout.count()) + " ms");
      return ReleaseOutcome::kTimeout;
    }
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
    sink.Reset();
    errbuf[0] = '\0';

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
        fail(current, "reply larger than " + std::to_string(kMaxWafReplyBytes) + " bytes");
        return ReleaseOutcome::kFailed;
      }
      fail(current, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
      if (rc == CURLE_OPERATION_TIMEDOUT) return ReleaseOutcome::kTimeout;
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      bool reply_started = status != 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR);
      // A failure while reading the body: carry on with what was read.
      if (!reply_started) return ReleaseOutcome::kFailed;
      break;
    }
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr || location[0] == '\0') break;
    if (redirects == kMaxWafRedirects) {
      fail(current, "Maximum (" + std::to_string(kMaxWafRedirects) + ") redirects followed");
      return ReleaseOutcome::kFailed;
    }
    const std::string next = location;
    if (!origin || OriginOf(next) != origin) {
      fail(current, "redirect to " + base::Quote(next) + " refused: not the WAF's scheme and host");
      return ReleaseOutcome::kFailed;
    }
    current = next;
  }

  const std::string& body = sink.body;
  std::map<std::string, std::string> members;
  auto decoded = DecodeTextMembers(body, &members);
  // A reply may echo the request URL: what is logged of it is masked too.
  if (!decoded.ok()) log.Error("%s", MaskToken(decoded.message(), token));
  const std::string logged_body = MaskToken(body, token);
  auto msg = members.find("msg");
  const bool released = msg != members.end() && msg->second == "ok";
  if (!released) log.Error(base::Value::ByteList(logged_body));
  log.Debug("curl %s: '%s'.", logged_url, logged_body);
  return released ? ReleaseOutcome::kOk : ReleaseOutcome::kFailed;
}

std::string UndirectURL(const std::string& api, const std::string& ip, const std::string& user,
                        const std::string& token) {
  return api + "?ip=" + Escape(ip) + "&user=" + Escape(user) + "&token=" + Escape(token);
}

std::string MaskToken(std::string_view text, std::string_view token) {
  std::string out(text);
  // Any occurrence of the value itself, raw or as sent on the wire.
  if (!token.empty()) {
    ReplaceAll(out, token, kTokenMask);
    ReplaceAll(out, Escape(token), kTokenMask);
  }
  // The query parameter, whatever it holds.
  static constexpr std::string_view kParam = "token=";
  for (size_t pos = out.find(kParam); pos != std::string::npos; pos = out.find(kParam, pos + 1)) {
    bool starts_param = pos == 0 || out[pos - 1] == '?' || out[pos - 1] == '&';
    if (!starts_param) continue;
    size_t begin = pos + kParam.size();
    size_t end = begin;
    while (end < out.size() && out[end] != '&' && out[end] != '#' && out[end] != '"' &&
           out[end] != ' ' && out[end] != '\'') {
      ++end;
    }
    out.replace(begin, end - begin, kTokenMask);
  }
  return out;
}

}  // namespace glyphgate::server
