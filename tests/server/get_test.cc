// The captcha image's random choices and size checks, without a server.
#include "server/get.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "captcha/painter.h"
#include "captcha/rand.h"
#include "captcha/style.h"
#include "tests/captcha/generator_peer.h"

namespace glyphgate::server {
namespace {

// The line count and line kind come from the painter's process-wide
// generator (seed 1 unless another is given, the one Random draws from), one
// draw below 100 each.
TEST(GetChoicesTest, LineCountAndKindFromTheProcessWideGenerator) {
  // A new painter's starts at seed 1, and Random takes its turn in the same
  // sequence.
  captcha::Painter painter;
  captcha::SharedGenerator& process = painter.process_generator();
  captcha::Generator oracle(1);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(captcha::ClassicLineCount(process), oracle.Below(100) / 40 + 1) << i;
    ASSERT_EQ(captcha::ClassicDrawsSineLine(process), oracle.Below(100) < 50) << i;
  }
  captcha::Painter seeded(captcha::PainterOptions{.process_seed = 9});
  captcha::Generator nine(9);
  const double d = nine.Fraction();
  const double want = static_cast<double>(nine.Below(5) + 2) + d;
  EXPECT_EQ(captcha::Random(seeded.process_generator(), 2, 7), want);
  EXPECT_EQ(captcha::ClassicLineCount(seeded.process_generator()), nine.Below(100) / 40 + 1);

  const std::pair<int64_t, int64_t> lines[] = {{0, 1}, {39, 1}, {40, 2}, {79, 2}, {80, 3}, {99, 3}};
  for (const auto& [draw, count] : lines) {
    captcha::Script(process, {draw});
    EXPECT_EQ(captcha::ClassicLineCount(process), count) << draw;
  }
  for (const auto& [draw, sine] : {std::pair<int64_t, bool>{0, true}, {49, true}, {50, false}, {99, false}}) {
    captcha::Script(process, {draw});
    EXPECT_EQ(captcha::ClassicDrawsSineLine(process), sine) << draw;
  }
}

TEST(GetChoicesTest, ImageSizesTheDrawingCanTake) {
  const std::pair<std::pair<int64_t, int64_t>, bool> cases[] = {
      {{150, 50}, true},  {{20, 4}, true},     {{19, 50}, false},   {{150, 3}, false},
      {{100, 50}, false}, {{150, 75}, false},  {{65536, 50}, false}, {{150, 65536}, false},
      {{0, 0}, false},    {{-150, 50}, false}, {{65535, 40}, true}};
  for (const auto& [size, ok] : cases) {
    EXPECT_EQ(CheckImageSize(size.first, size.second).ok(), ok)
        << size.first << "x" << size.second;
  }
}

}  // namespace
}  // namespace glyphgate::server
