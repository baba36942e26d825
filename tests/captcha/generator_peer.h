// Test access to a shared generator (a painter's, or one of the test's
// own): restart a sequence, or decide the next draws, so a test can pin what
// a drawing operation does with them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "captcha/rand.h"

namespace glyphgate::captcha {

class SharedGeneratorPeer {
 public:
  // Restarts `g`'s sequence from `seed` and drops any scripted draws.
  static void Reseed(SharedGenerator& g, uint64_t seed) {
    std::lock_guard<std::mutex> lock(g.script_mu_);
    g.state_.store(seed, std::memory_order_relaxed);
    g.script_.clear();
    g.scripted_.store(0, std::memory_order_release);
  }

  // Makes the next draws below n from `g` return `values` in order (each
  // must be below its n, else the draw throws PreconditionError); the
  // generator's own sequence resumes after them.
  static void Script(SharedGenerator& g, std::initializer_list<int64_t> values) {
    std::lock_guard<std::mutex> lock(g.script_mu_);
    g.script_.insert(g.script_.end(), values.begin(), values.end());
    g.scripted_.store(g.script_.size(), std::memory_order_release);
  }
};

// Shorthands: Reseed(painter.package_generator(), 7),
// Script(painter.process_generator(), {2}).
inline void Reseed(SharedGenerator& g, uint64_t seed) { SharedGeneratorPeer::Reseed(g, seed); }
inline void Script(SharedGenerator& g, std::initializer_list<int64_t> values) {
  SharedGeneratorPeer::Script(g, values);
}

}  // namespace glyphgate::captcha
