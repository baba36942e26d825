// The route table: which handler serves a request path, and where it runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace glyphgate::http {

class BlockingPool;

// Fills `res` for `req`. Runs on an I/O thread for an inline route, where
// it must not block; on a pool's thread otherwise.
using Handler = std::function<void(const Request& req, Response& res)>;

struct Route {
  std::string name;             // for logs and metrics, e.g. "get"
  Handler handler;
  BlockingPool* pool = nullptr;  // null: inline on the I/O thread
};

class Router {
 public:
  // `path` exactly (decoded path, letter case kept), every method.
  void Exact(std::string path, Route route);
  // `prefix` itself and every path below it (prefix + "/..."), every method.
  void Subtree(std::string prefix, Route route);

  // The route for a decoded request path: an exact match first, then the
  // longest subtree; null when none.
  const Route* Find(std::string_view path) const;

 private:
  struct Entry {
    std::string path;
    bool subtree = false;
    Route route;
  };
  std::vector<Entry> entries_;
};

}  // namespace glyphgate::http
