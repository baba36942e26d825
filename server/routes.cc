#include "server/routes.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "http/sniff.h"
#include "http/static_files.h"
#include "server/handlers.h"

namespace glyphgate::server {
namespace {

http::Handler Sniffing(http::Handler handler) {
  return [handler = std::move(handler)](const http::Request& req, http::Response& res) {
    handler(req, res);
    http::FillContentType(res);
  };
}

}  // namespace

Endpoints ServiceEndpoints(Service& service) {
  auto serving = [&service](void (*handler)(Service&, const http::Request&, http::Response&)) {
    return [&service, handler](const http::Request& req, http::Response& res) {
      handler(service, req, res);
    };
  };
  return {serving(Index), serving(Create), serving(Get), serving(Check), serving(Audio)};
}

void RegisterRoutes(http::Server& server, const std::string& prefix, const Endpoints& endpoints,
                    const std::filesystem::path& tpl_root, PoolSizes sizes) {
  if (sizes.work_threads == 0) {
    sizes.work_threads = 4 * std::max(1u, std::thread::hardware_concurrency());
  }
  http::BlockingPool* work = server.AddPool("work", sizes.work_threads, sizes.work_queue);
  http::BlockingPool* check = server.AddPool("check", sizes.check_threads, sizes.check_queue);

  http::Router& router = server.router();
  router.Exact(prefix + "/index", {"index", Sniffing(endpoints.index), work});
  router.Exact(prefix + "/create", {"create", Sniffing(endpoints.create), work});
  router.Exact(prefix + "/get", {"get", Sniffing(endpoints.get), work});
  router.Exact(prefix + "/check", {"check", Sniffing(endpoints.check), check});
  router.Exact(prefix + "/audio", {"audio", Sniffing(endpoints.audio), work});

  // Static files touch the file system (realpath, stat, open, and a read
  // when the cached copy is stale), which may block: they run on the work
  // pool, never on an I/O thread.
  // The route owns its file cache: the handler holds the one StaticFiles,
  // which lives as long as the route does.
  const std::string url_prefix = prefix + "/tpl";
  auto files = std::make_shared<http::StaticFiles>(url_prefix, tpl_root);
  router.Subtree(url_prefix, {"tpl",
                              [files](const http::Request& req, http::Response& res) {
                                files->Serve(req, res);
                              },
                              work});
}

}  // namespace glyphgate::server
