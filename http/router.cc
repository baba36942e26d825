/*
 * Keeps routes in a flat list in the order they were added. Find scans every entry, returns an
 * exact match as soon as it meets one, and otherwise keeps the longest subtree prefix that
 * contains the path.
 */
#include "http/router.h"

#include <utility>

namespace glyphgate::http {

void Router::Exact(std::string path, Route route) {
  entries_.push_back({std::move(path), false, std::move(route)});
}

void Router::Subtree(std::string prefix, Route route) {
  entries_.push_back({std::move(prefix), true, std::move(route)});
}

const Route* Router::Find(std::string_view path) const {
  const Entry* best = nullptr;
  for (const Entry& e : entries_) {
    if (!e.subtree) {
      if (path == e.path) return &e.route;
      continue;
    }
    // Prefix "/a" holds "/a" and "/a/b" but not "/ab".
    const bool inside = path == e.path || (path.size() > e.path.size() &&
                                           path.substr(0, e.path.size()) == e.path &&
                                           path[e.path.size()] == '/');
    // Strict > keeps the first of equal-length prefixes.
    if (inside && (best == nullptr || e.path.size() > best->path.size())) best = &e;
  }
  return best ? &best->route : nullptr;
}

}  // namespace glyphgate::http
