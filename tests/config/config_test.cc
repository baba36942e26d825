/*
 * Tests the config reader. `ParseText` turns "key = value" text into a `Map`, `Get` and `GetInt`
 * read single entries, and `ReadFile` loads a file and reports failures as "operation path:
 * reason". The format rules are written as a table of input text and the whole expected map, so
 * each new rule becomes one more row. `ConfigTest` gives every test its own temporary directory
 * for the files it writes.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/fixtures/temp_dir.h"

namespace glyphgate::config {
namespace {

// `want` is the complete expected map, so an extra entry fails the case as surely as a missing one
// does.
struct FormatCase {
  const char* name;
  std::string text;
  Map want;
};

class ConfigTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

// A '#' starts a comment only when it falls before the '='; after it, the '#' is part of the
// value. The key is the run of name characters just before the '='. So "a:b=c" gives key b, while
// a non-name byte right before the '=' drops the whole line. All outer quotes are stripped, and a
// later duplicate key overwrites an earlier one.
TEST_F(ConfigTest, FileFormat) {
  const FormatCase cases[] = {
      {"plain", "dx = 200\n", {{"dx", "200"}}},
      {"no blanks, no final LF", "dx=200", {{"dx", "200"}}},
      {"leading blanks and tabs", "  \tdx\t=\t200\t\n", {{"dx", "200"}}},
      {"comment line", "# dx = 1\n", {}},
      {"comment after blanks", "   # dx = 1\n\t#dx=2\n", {}},
      {"several hashes", "### dx = 1\n", {}},
      {"hash inside the key starts a comment", "a#b=c\n", {}},
      {"comment line with prose before an =", "# was: dx = 1\n \t# \"k = v\" per line\n", {}},
      {"hash in the value is text", "dx = 200 # wide\n", {{"dx", "200 # wide"}}},
      {"text ahead of the entry is dropped", "a:b=c\n", {{"b", "c"}}},
      {"section header line ignored", "[main]\nk=v\n", {{"k", "v"}}},
      {"quotes stripped", "base_url = \"/captcha\"\n", {{"base_url", "/captcha"}}},
      {"blanks inside quotes kept", "v = \"  x  \"\n", {{"v", "  x  "}}},
      {"only quotes gives empty", "v = \"\"\n", {{"v", ""}}},
      {"all outer quotes go, inner stay", "v = \"\"a\"b\"\"\n", {{"v", "a\"b"}}},
      {"CRLF line ends", "a = 1\r\nb = \"2\"\r\n", {{"a", "1"}, {"b", "2"}}},
      {"inner blanks in keys", "two words = v\n", {{"two words", "v"}}},
      {"first = splits", "k = v=w\n", {{"k", "v=w"}}},
      {"later entry wins", "x = 1\nx = 2\n", {{"x", "2"}}},
      {"keys are case-sensitive", "Key = 1\nkey = 2\n", {{"Key", "1"}, {"key", "2"}}},
      {"empty value stored", "dx =\n", {{"dx", ""}}},
      {"no key", "= v\n", {}},
      {"no equals sign", "just words\n\n", {}},
      {"non-name character before =", "k\xC3\xA9=v\n", {}},
      {"name characters", "-.k_1 = v\n", {{"-.k_1", "v"}}},
      {"unicode white space trimmed", "k = \xC2\xA0v\xE3\x80\x80\n", {{"k", "v"}}},
      {"entries stay within their line", "a\n= b\nc = d\n", {{"c", "d"}}},
  };
  // `EXPECT_EQ` compares whole maps, so both the keys and the values are checked.
  for (const auto& c : cases) EXPECT_EQ(ParseText(c.text), c.want) << c.name;
}

// Only an optional single sign followed by digits is accepted: no blanks, no prefixes, no
// exponent. Values outside the `int64_t` range also give 0, the same result as malformed text or
// an absent key, so a stored "0" cannot be told apart from a rejected value.
TEST_F(ConfigTest, GetIntReadsStrictDecimal) {
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"150", 150},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      // Rejected: 0.
      {"", 0},
      {"abc", 0},
      {"12abc", 0},
      {"1 2", 0},
      {" 1", 0},
      {"1 ", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"1.5", 0},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999", 0},
  };
  Map conf;
  for (const auto& [text, want] : cases) {
    conf["n"] = text;
    EXPECT_EQ(GetInt(conf, "n"), want) << '"' << text << '"';
  }
  // Reading an absent key gives 0 or "" and inserts nothing, unlike `std::map::operator[]`; the
  // count check proves that.
  EXPECT_EQ(GetInt(conf, "absent"), 0);
  EXPECT_EQ(Get(conf, "absent"), "");
  EXPECT_EQ(conf.count("absent"), 0u);
}

TEST_F(ConfigTest, ReadFileGivesTheFilesEntries) {
  dir_.Write("c.conf", "dx = 2\n# dy = 3\nbase_url = \"/c\"\n");
  const base::StatusOr<Map> conf = ReadFile(dir_.File("c.conf"));
  ASSERT_TRUE(conf.ok()) << conf.status().message();
  EXPECT_EQ(*conf, (Map{{"dx", "2"}, {"base_url", "/c"}}));
}

// The entry comes after 200000 bytes of blank lines, so it is found only if the whole file is
// read.
TEST_F(ConfigTest, ReadFileReadsALargeFileWhole) {
  std::string text(200000, '\n');
  text += "last = yes\n";
  dir_.Write("big.conf", text);
  const base::StatusOr<Map> conf = ReadFile(dir_.File("big.conf"));
  ASSERT_TRUE(conf.ok()) << conf.status().message();
  EXPECT_EQ(Get(*conf, "last"), "yes");
}

// Failures name the step that failed (`stat` for a missing path, `read` for a directory), then the
// path, then a lowercase reason.
TEST_F(ConfigTest, ReadFileErrorsNameOperationPathAndReason) {
  const std::string missing = dir_.File("missing.conf");
  base::StatusOr<Map> read = ReadFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.status().message(), "stat " + missing + ": no such file or directory");

  ::mkdir(dir_.File("dir.conf").c_str(), 0755);
  read = ReadFile(dir_.File("dir.conf"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.status().message(), "read " + dir_.File("dir.conf") + ": is a directory");
}

}  // namespace
}  // namespace glyphgate::config
