#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace glyphgate::base {
namespace {

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(255 - b));
  for (size_t len = 0; len <= 7; ++len) {
    const std::string in = all.substr(len * 30, len);
    const std::string encoded = EncodeBase64Url(in);
    EXPECT_EQ(encoded.size() % 4, 0u);
    auto decoded = DecodeBase64Url(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.status().message();
    EXPECT_EQ(*decoded, in);
  }
  const std::string encoded = EncodeBase64Url(all);
  EXPECT_EQ(encoded.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(DecodeBase64Url(encoded).value(), all);
  EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8=");
}

TEST(Base64Url, Errors) {
  struct Case {
    std::string in;
    std::string want;   // when no error
    std::string error;  // "illegal base64 data at input byte " + this
  };
  const Case cases[] = {
      {"YW\r\nJj\nYQ\r=\n=\r\n", "abca", ""},
      {"YWJjYQ", "", "4"},  // missing padding: the start of the short group
      {"YQ=", "", "3"},
      {"YW+j", "", "2"},    // the standard alphabet is not URL-safe
      {"=AAA", "", "0"},
      {"Y===", "", "1"},
      {"YQ=a", "", "2"},
      // Data after the padding fails as a whole: no partial address.
      {"YQ==YQ==", "", "4"},
      {std::string("A\0==", 4), "", "1"},
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64Url(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << testing::PrintToString(c.in);
      EXPECT_EQ(got.status().code(), Code::kInvalidArgument);
      EXPECT_EQ(got.status().message(), "illegal base64 data at input byte " + c.error);
    }
  }
}

}  // namespace
}  // namespace glyphgate::base
