// The route table: the four endpoints and the static file route, all under
// the configured path prefix.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <string>

namespace glyphgate::server {

// The handlers behind the four endpoint routes.
struct Endpoints {
  httplib::Server::Handler index, create, get, check;
};

// Index, Create, Get and Check of server/handlers.h.
Endpoints DefaultEndpoints();

// Registers, in this order, prefix + "/index", "/create", "/get", "/check"
// (exact paths, every method) and the static route prefix + "/tpl/" with
// everything below it (and prefix + "/tpl", redirected) serving the files
// under `tpl_root`. Every endpoint reply without a Content-Type gets one
// from its first bytes. Other paths get 404 (see ConfigureServer).
void RegisterRoutes(httplib::Server& server, const std::string& prefix,
                    const Endpoints& endpoints = DefaultEndpoints(),
                    const std::filesystem::path& tpl_root = "tpl");

// `text` with every character that means something in a regular
// expression escaped, so it matches only itself.
std::string RegexEscape(const std::string& text);

}  // namespace glyphgate::server
