/*
 * Checks that SplitCommaList splits on commas, trims blanks and tabs from each entry's ends, and
 * drops entries that end up empty.
 */
#include "base/list.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace glyphgate::base {
namespace {

TEST(SplitCommaListTest, EntriesTrimmedEmptyOnesLeftOut) {
  using List = std::vector<std::string_view>;
  const std::pair<std::string_view, List> cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"a", {"a"}},
      {"127.0.0.0/8, ::1,\t10.1.2.3 ", {"127.0.0.0/8", "::1", "10.1.2.3"}},
      {",a,,b,", {"a", "b"}},
      {"a b, c", {"a b", "c"}},  // blanks inside an entry stay
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(SplitCommaList(text), want) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace glyphgate::base
