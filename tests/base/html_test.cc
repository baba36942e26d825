/*
 * Runs HtmlEscape and AppendHtmlUnquotedEscaped on the same inputs. Both escape markup characters
 * and replace a NUL byte with U+FFFD. The unquoted form also escapes blanks, '=' and the
 * backquote, which would end an unquoted attribute value.
 */
#include "base/html.h"

#include <gtest/gtest.h>

#include <string>

namespace glyphgate::base {
namespace {

TEST(HtmlEscape, QuotedAndUnquoted) {
  struct Case {
    std::string in;
    std::string quoted;
    std::string unquoted;
  };
  const Case cases[] = {
      {"", "", ""},
      {"生成 café", "生成 café", "生成&#32;café"},
      {"<a href=\"x\" onclick='y'>&amp;</a>",
       "&lt;a href=&#34;x&#34; onclick=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;",
       "&lt;a&#32;href&#61;&#34;x&#34;&#32;onclick&#61;&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
      {"x\t\n\v\f\r`y", "x\t\n\v\f\r`y", "x&#9;&#10;&#11;&#12;&#13;&#96;y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HtmlEscape(c.in), c.quoted);
    // The prefix shows that the text is appended after what the string already holds.
    std::string out = "kept:";
    AppendHtmlUnquotedEscaped(c.in, &out);
    EXPECT_EQ(out, "kept:" + c.unquoted);
  }
}

}  // namespace
}  // namespace glyphgate::base
