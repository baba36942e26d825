/*
 * Tests PercentEncode, which escapes every byte outside the caller's ByteSet as %XX in the chosen
 * hex case. Also tests two decoders. PercentDecode fails on a malformed escape and can read '+' as
 * a space. PercentDecodeLenient copies a malformed escape through unchanged. A decoded byte is
 * taken as data by both decoders, so their output is never scanned again.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace glyphgate::base {
namespace {

TEST(PercentEncode, KeepsOnlyTheCallersSet) {
  // The path set keeps unreserved and sub-delim characters plus '/', ':' and '@'. '?' and '#' are
  // still escaped, as the path case below shows.
  const ByteSet path = kUrlUnreserved | kUrlSubDelims | ByteSet("/:@");
  // Everything except ASCII controls and the bytes 0x80 to 0xFF. The expected %7f below means DEL
  // counts as a control.
  const ByteSet printable = ~(kAsciiControls | ByteSet::Range(0x80, 0xFF));
  struct Case {
    std::string in;
    ByteSet keep;
    HexCase hex;
    std::string want;
  };
  const Case cases[] = {
      {"", kUrlUnreserved, HexCase::kUpper, ""},
      {"a-b.c_d~e", kUrlUnreserved, HexCase::kUpper, "a-b.c_d~e"},
      {"a b&c=d/é", kUrlUnreserved, HexCase::kUpper, "a%20b%26c%3Dd%2F%C3%A9"},
      // '%' is encoded unless kept, so an encoded text never reads as a
      // different escape.
      {"100%25", kUrlUnreserved, HexCase::kUpper, "100%2525"},
      {"/a b/c:d@e?f#g", path, HexCase::kUpper, "/a%20b/c:d@e%3Ff%23g"},
      {std::string("x\0\x1f\x7f\xff", 5), printable, HexCase::kLower, "x%00%1f%7f%ff"},
      {"\r\nSet-Cookie: a", printable, HexCase::kLower, "%0d%0aSet-Cookie: a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.keep, c.hex), c.want) << testing::PrintToString(c.in);
  }
}

TEST(PercentDecode, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (HexCase hex : {HexCase::kUpper, HexCase::kLower}) {
    // Keeping only unreserved bytes escapes most of the 256 values, so both decoders see upper-
    // and lower-case hex for nearly every byte.
    const std::string encoded = PercentEncode(all, kUrlUnreserved, hex);
    auto decoded = PercentDecode(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    EXPECT_EQ(*decoded, all);
    EXPECT_EQ(PercentDecodeLenient(encoded), all);
  }
}

TEST(PercentDecode, StrictAndLenient) {
  struct Case {
    std::string in;
    Plus plus;
    std::string want;  // strict result; "" with an error below
    std::string error;
    std::string lenient;
  };
  // The lenient decoder takes no Plus argument. So "a+b%2B" with kSpace gives "a b+" strictly but
  // "a+b+" leniently.
  const Case cases[] = {
      {"a%20b%2fc", Plus::kKeep, "a b/c", "", "a b/c"},
      {"a+b", Plus::kKeep, "a+b", "", "a+b"},
      {"a+b%2B", Plus::kSpace, "a b+", "", "a+b+"},
      {"%e7%94%9F", Plus::kKeep, "生", "", "生"},
      // Malformed escapes: too short, at the very end, not hex.
      {"%", Plus::kKeep, "", "invalid URL escape \"%\"", "%"},
      {"ab%4", Plus::kKeep, "", "invalid URL escape \"%4\"", "ab%4"},
      {"%zz1", Plus::kKeep, "", "invalid URL escape \"%zz\"", "%zz1"},
      {"%4g%41", Plus::kKeep, "", "invalid URL escape \"%4g\"", "%4gA"},
      // A decoded '%' is data, never the start of another escape.
      {"%2541", Plus::kKeep, "%41", "", "%41"},
  };
  for (const Case& c : cases) {
    auto got = PercentDecode(c.in, c.plus);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.status().code(), Code::kInvalidArgument);
      EXPECT_EQ(got.status().message(), c.error);
    }
    // The lenient result is checked on every row, error rows included. For "%4g%41", "%4g" stays
    // as text while %41 still decodes to 'A'.
    EXPECT_EQ(PercentDecodeLenient(c.in), c.lenient) << c.in;
  }
}

}  // namespace
}  // namespace glyphgate::base
