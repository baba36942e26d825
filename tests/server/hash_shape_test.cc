#include "server/hash_shape.h"

#include <gtest/gtest.h>

#include <string>

#include "captcha/rand.h"

namespace glyphgate::server {
namespace {

TEST(IsCaptchaHash, IssuedHashesPass) {
  for (int i = 0; i < 200; ++i) {
    const std::string hash = captcha::RandText(16);
    EXPECT_TRUE(IsCaptchaHash(hash)) << hash;
  }
  // Every alphabet character is accepted somewhere in a hash.
  const std::string alphabet = captcha::kAlphabet;
  for (size_t i = 0; i + 16 <= alphabet.size(); ++i) {
    EXPECT_TRUE(IsCaptchaHash(alphabet.substr(i, 16))) << i;
  }
  EXPECT_TRUE(IsCaptchaHash(alphabet.substr(alphabet.size() - 16)));
}

TEST(IsCaptchaHash, AnythingElseIsNotAHash) {
  const std::string good = "AaCcDdEeFfGgHhJj";
  ASSERT_TRUE(IsCaptchaHash(good));
  const std::string cases[] = {
      "",
      good.substr(0, 15),
      good + "K",
      // Characters the alphabet leaves out (look-alikes and the rest).
      "AaCcDdEeFfGgHhJb", "AaCcDdEeFfGgHhJl", "AaCcDdEeFfGgHhJO", "AaCcDdEeFfGgHhJ5",
      "AaCcDdEeFfGgHhJi", "AaCcDdEeFfGgHhJo", "AaCcDdEeFfGgHhJy",
      // Other keys a shared Redis may hold, and the service's own counters.
      "gg:lim:wrong:127", "session:12345678", "AaCcDdEeFfGgHh-J",
      std::string("AaCcDdEeFfGgHhJ\0", 16), "AaCcDdEeFfGgHhJ\n", "AaCcDdEeFfGgHhJ\xC3",
  };
  for (const std::string& c : cases) EXPECT_FALSE(IsCaptchaHash(c)) << c;
}

}  // namespace
}  // namespace glyphgate::server
