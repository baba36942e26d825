#include "server/routes.h"

#include <string_view>

#include "server/handlers.h"
#include "server/http.h"
#include "server/static_files.h"

namespace glyphgate::server {
namespace {

// Registers `handler` for `pattern` under every method httplib routes
// (HEAD is served by the GET handler).
void Every(httplib::Server& server, const std::string& pattern,
           const httplib::Server::Handler& handler) {
  server.Get(pattern, handler);
  server.Post(pattern, handler);
  server.Put(pattern, handler);
  server.Patch(pattern, handler);
  server.Delete(pattern, handler);
  server.Options(pattern, handler);
}

httplib::Server::Handler Sniffing(httplib::Server::Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    handler(req, res);
    FillContentType(res);
  };
}

}  // namespace

Endpoints DefaultEndpoints() { return {Index, Create, Get, Check}; }

std::string RegexEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("^$\\.*+?()[]{}|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

void RegisterRoutes(httplib::Server& server, const std::string& prefix, const Endpoints& endpoints,
                    const std::filesystem::path& tpl_root) {
  const std::string p = RegexEscape(prefix);
  Every(server, p + "/index", Sniffing(endpoints.index));
  Every(server, p + "/create", Sniffing(endpoints.create));
  Every(server, p + "/get", Sniffing(endpoints.get));
  Every(server, p + "/check", Sniffing(endpoints.check));

  const std::string url_prefix = prefix + "/tpl";
  Every(server, p + "/tpl(/.*)?",
        [url_prefix, tpl_root](const httplib::Request& req, httplib::Response& res) {
          ServeFiles(req, res, url_prefix, tpl_root);
        });
}

}  // namespace glyphgate::server
