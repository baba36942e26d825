// Forced into every translation unit of the fuzz build (-include).
//
// clang 14 has no __builtin_source_location, which libstdc++ 12's
// <source_location> needs, so under clang 14 that header declares nothing
// and the logging package does not compile. Here the same interface is
// built from the builtins clang 14 does have; they are evaluated at the
// call site when used as default arguments, exactly like
// __builtin_source_location. The libstdc++ header is then skipped through
// its include guard. Under a compiler with the builtin this file does
// nothing.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <cstdint>

#define _GLIBCXX_SRCLOC 1

namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }

  constexpr source_location() noexcept = default;

  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std
#endif
