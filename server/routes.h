// The route table: the five endpoints and the static file route, all under
// the configured path prefix, with the pools their blocking work runs on.
#pragma once

#include <filesystem>
#include <string>

#include "audio/audio.h"
#include "http/router.h"
#include "http/server.h"
#include "page/file_cache.h"

namespace glyphgate::server {

// The handlers behind the five endpoint routes.
struct Endpoints {
  http::Handler index, create, get, check, audio;
};

// Index, Create, Get, Check and Audio of server/handlers.h, the page
// loaded through `pages` and the recordings spoken from `voices`; both must
// outlive the routes.
Endpoints DefaultEndpoints(page::TemplateCache& pages, audio::Voices& voices);

// Threads and queue room of the two pools the endpoints run on. "work"
// serves /index, /create, /get and /audio (a store call, then the template,
// the drawing or the mixing), so it has a few threads per core; "check"
// serves /check (a store call, then maybe the WAF's release call, both
// waits on a peer), so a hung WAF fills only it.
struct PoolSizes {
  size_t work_threads = 0;  // 0: four per core
  size_t work_queue = 512;
  size_t check_threads = 32;
  size_t check_queue = 256;
};

// Registers, under `prefix`: "/index", "/create", "/get", "/check",
// "/audio" (exact paths, every method, on the pools) and the static route
// "/tpl" with everything below it (on the work pool: it touches the file
// system) serving the files under `tpl_root`. Every endpoint reply
// without a Content-Type gets one from its first bytes. Other paths get 404.
void RegisterRoutes(http::Server& server, const std::string& prefix, const Endpoints& endpoints,
                    const std::filesystem::path& tpl_root = "tpl", PoolSizes sizes = {});

}  // namespace glyphgate::server
