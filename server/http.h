// HTTP glue shared by the endpoints: form reading, redirects, content-type
// sniffing, and the server-wide set-up (one thread per connection, 404s,
// filling in a missing Content-Type, keeping control characters out of
// response headers).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glyphgate::server {

// The first value of `name` from the URL-encoded body of a POST, PUT or
// PATCH request, else from the query string, else from a multipart body;
// "" if none.
std::string FormValue(const httplib::Request& req, const std::string& name);

// The first value of `name` from the body of a POST, PUT or PATCH request
// (URL-encoded, or a multipart field that is not a file); "" if none.
std::string PostFormValue(const httplib::Request& req, const std::string& name);

// Pairs of a URL-encoded text ("a=1&b=2", '+' as blank), in order; a pair
// with a malformed escape is skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text);

// A standard redirect: status `code`, Location `url`. A URL without scheme
// and host is made absolute against the request's path and cleaned of "."
// and ".." (a trailing "/" is kept). Non-ASCII bytes and control characters
// are percent-encoded, so nothing taken from input can break the header.
// GET and HEAD get "text/html; charset=utf-8" and GET a short HTML note
// linking the address.
void Redirect(const httplib::Request& req, httplib::Response& res, const std::string& url,
              int code = 302);

// The content type of a reply from its first 512 bytes: "text/html;
// charset=utf-8", "image/jpeg", "image/png", "image/gif", "text/plain;
// charset=utf-8" or "application/octet-stream".
std::string SniffContentType(std::string_view body);

// Lexical path cleaning: one "/" between elements, no "." elements, ".."
// removing the element before it (never climbing above a rooted "/");
// "" gives ".".
std::string CleanPath(std::string_view path);

// `s` with every byte outside ASCII and every control character
// (0x00-0x1F, 0x7F) percent-encoded.
std::string EscapeControlAndNonASCII(std::string_view s);

// The five characters & < > " ' as HTML entities.
std::string HtmlEscape(std::string_view s);

// Sets the Content-Type of a reply that carries a body but no type, from
// the body's first bytes.
void FillContentType(httplib::Response& res);

// httplib's task queue with one new thread per connection. shutdown()
// waits for the connections still running, at most `drain_limit`; threads
// still running after that are left to end on their own.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::chrono::milliseconds drain_limit);
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int64_t running = 0;
  };
  std::shared_ptr<State> state_;
  std::chrono::milliseconds drain_limit_;
};

// Largest request body accepted (bytes); a larger one gets 413.
inline constexpr size_t kMaxRequestBody = 10 << 20;
// Requests served on one keep-alive connection before it is closed.
inline constexpr size_t kKeepAliveMaxRequests = 10000;

// Applies the service-wide behaviour to `server`: ThreadPerConnection,
// request bodies up to kMaxRequestBody,
// "404 page not found" for unrouted paths, a logged 500 for a handler that
// throws, no Range handling or
// compression of partial replies by httplib itself (routes that honour
// ranges do it themselves), and header values cleaned of control
// characters before they are written.
void ConfigureServer(httplib::Server& server,
                     std::chrono::milliseconds drain_limit = std::chrono::seconds(5));

}  // namespace glyphgate::server
