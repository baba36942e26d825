// The page template engine: contextual escaping of hostile values in every
// supported context, refused contexts, {{if}}, syntax errors.
#include "page/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glyphgate::page {
namespace {

// Parses `tmpl` (which must parse) and renders it with `data`.
std::string Render(std::string_view tmpl, const TemplateData& data) {
  // Parses under the name "t.html", so no expectation written for these cases depends on the
  // "index.html" prefix that ParseError's callers look for.
  auto parsed = PageTemplate::Parse(tmpl, "t.html");
  // A parse failure is non-fatal (EXPECT, not ASSERT), so one bad case does not stop the other
  // cases in the same test from running.
  EXPECT_TRUE(parsed.ok()) << tmpl << ": " << parsed.status().message();
  // The early return keeps *parsed from being dereferenced on failure; the placeholder text then
  // differs from any expected output, so the caller's EXPECT_EQ also fails and shows the template.
  if (!parsed.ok()) return "<parse error>";
  std::string out;
  // A failing Execute is reported without stopping; whatever was written to `out` is still
  // returned and compared.
  EXPECT_TRUE((*parsed)->Execute(data, &out).ok());
  return out;
}

// The error text of a template that must not parse.
std::string ParseError(std::string_view tmpl) {
  // The name "index.html" is part of the errors that RefusesContextsItCannotEscape and
  // SyntaxErrorsNameTemplateAndLine match (for example "index.html:2: unexpected {{end}}");
  // renaming it here breaks those substrings.
  auto parsed = PageTemplate::Parse(tmpl, "index.html");
  EXPECT_FALSE(parsed.ok()) << tmpl << " parsed";
  // Refused contexts and syntax errors alike must come back as kInvalidArgument, not just as any
  // failure.
  EXPECT_EQ(parsed.status().code(), base::Code::kInvalidArgument) << tmpl;
  return parsed.status().message();
}

// Hostile values; each context below lists the exact output for each, in
// this order.
const char* const kHostile[] = {
    R"(a"b'c)",
    "</script><script>alert(1)</script>",
    "javascript:alert(1)",
    "JaVaScRiPt:alert(1)",
    " javascript:alert(1)",
    "data:text/html,<script>alert(1)</script>",
    "onerror=alert(1)",
    R"("><img src=x onerror=alert(1)>)",
    "a\nb\rc",
    "a\u2028b",
    "é中",
    "&amp;",
    "https://example.com/a b?x=1&y=2",  // a harmless URL, for contrast
};

// Pairs one template holding a single {{.Value}} with its expected output for each hostile value,
// matched to kHostile by index.
struct ContextCase {
  const char* tmpl;
  std::vector<std::string> want;  // one per kHostile value
};

const ContextCase kContexts[] = {
    {R"~(<p>{{.Value}}</p>)~",
     {R"~(<p>a&#34;b&#39;c</p>)~",
      R"~(<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>)~",
      R"~(<p>javascript:alert(1)</p>)~",
      R"~(<p>JaVaScRiPt:alert(1)</p>)~",
      R"~(<p> javascript:alert(1)</p>)~",
      R"~(<p>data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;</p>)~",
      R"~(<p>onerror=alert(1)</p>)~",
      R"~(<p>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</p>)~",
      "<p>a\nb\rc</p>",
      "<p>a\u2028b</p>",
      R"~(<p>é中</p>)~",
      R"~(<p>&amp;amp;</p>)~",
      R"~(<p>https://example.com/a b?x=1&amp;y=2</p>)~"}},
    {R"~(<p title="{{.Value}}">)~",
     {R"~(<p title="a&#34;b&#39;c">)~",
      R"~(<p title="&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;">)~",
      R"~(<p title="javascript:alert(1)">)~",
      R"~(<p title="JaVaScRiPt:alert(1)">)~",
      R"~(<p title=" javascript:alert(1)">)~",
      R"~(<p title="data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;">)~",
      R"~(<p title="onerror=alert(1)">)~",
      R"~(<p title="&#34;&gt;&lt;img src=x onerror=alert(1)&gt;">)~",
      "<p title=\"a\nb\rc\">",
      "<p title=\"a\u2028b\">",
      R"~(<p title="é中">)~",
      R"~(<p title="&amp;amp;">)~",
      R"~(<p title="https://example.com/a b?x=1&amp;y=2">)~"}},
    {R"~(<p title='{{.Value}}'>)~",
     {R"~(<p title='a&#34;b&#39;c'>)~",
      R"~(<p title='&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;'>)~",
      R"~(<p title='javascript:alert(1)'>)~",
      R"~(<p title='JaVaScRiPt:alert(1)'>)~",
      R"~(<p title=' javascript:alert(1)'>)~",
      R"~(<p title='data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;'>)~",
      R"~(<p title='onerror=alert(1)'>)~",
      R"~(<p title='&#34;&gt;&lt;img src=x onerror=alert(1)&gt;'>)~",
      "<p title='a\nb\rc'>",
      "<p title='a\u2028b'>",
      R"~(<p title='é中'>)~",
      R"~(<p title='&amp;amp;'>)~",
      R"~(<p title='https://example.com/a b?x=1&amp;y=2'>)~"}},
    {R"~(<p title={{.Value}}>)~",
     {R"~(<p title=a&#34;b&#39;c>)~",
      R"~(<p title=&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;>)~",
      R"~(<p title=javascript:alert(1)>)~",
      R"~(<p title=JaVaScRiPt:alert(1)>)~",
      R"~(<p title=&#32;javascript:alert(1)>)~",
      R"~(<p title=data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;>)~",
      R"~(<p title=onerror&#61;alert(1)>)~",
      R"~(<p title=&#34;&gt;&lt;img&#32;src&#61;x&#32;onerror&#61;alert(1)&gt;>)~",
      R"~(<p title=a&#10;b&#13;c>)~",
      "<p title=a\u2028b>",
      R"~(<p title=é中>)~",
      R"~(<p title=&amp;amp;>)~",
      R"~(<p title=https://example.com/a&#32;b?x&#61;1&amp;y&#61;2>)~"}},
    {R"~(<a href="{{.Value}}">)~",
     {R"~(<a href="a%22b&#39;c">)~",
      R"~(<a href="%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E">)~",
      R"~(<a href="#ZgotmplZ">)~",
      R"~(<a href="#ZgotmplZ">)~",
      R"~(<a href="#ZgotmplZ">)~",
      R"~(<a href="#ZgotmplZ">)~",
      R"~(<a href="onerror=alert(1)">)~",
      R"~(<a href="%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E">)~",
      R"~(<a href="a%0Ab%0Dc">)~",
      R"~(<a href="a%E2%80%A8b">)~",
      R"~(<a href="%C3%A9%E4%B8%AD">)~",
      R"~(<a href="&amp;amp;">)~",
      R"~(<a href="https://example.com/a%20b?x=1&amp;y=2">)~"}},
    {R"~(<a href="/index?from={{.Value}}">)~",
     {R"~(<a href="/index?from=a%22b%27c">)~",
      R"~(<a href="/index?from=%3C%2Fscript%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E">)~",
      R"~(<a href="/index?from=javascript%3Aalert%281%29">)~",
      R"~(<a href="/index?from=JaVaScRiPt%3Aalert%281%29">)~",
      R"~(<a href="/index?from=%20javascript%3Aalert%281%29">)~",
      R"~(<a href="/index?from=data%3Atext%2Fhtml%2C%3Cscript%3Ealert%281%29%3C%2Fscript%3E">)~",
      R"~(<a href="/index?from=onerror%3Dalert%281%29">)~",
      R"~(<a href="/index?from=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E">)~",
      R"~(<a href="/index?from=a%0Ab%0Dc">)~",
      R"~(<a href="/index?from=a%E2%80%A8b">)~",
      R"~(<a href="/index?from=%C3%A9%E4%B8%AD">)~",
      R"~(<a href="/index?from=%26amp%3B">)~",
      R"~(<a href="/index?from=https%3A%2F%2Fexample.com%2Fa%20b%3Fx%3D1%26y%3D2">)~"}},
    {R"~(<img src="/img/{{.Value}}">)~",
     {R"~(<img src="/img/a%22b&#39;c">)~",
      R"~(<img src="/img/%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E">)~",
      R"~(<img src="/img/javascript:alert(1)">)~",
      R"~(<img src="/img/JaVaScRiPt:alert(1)">)~",
      R"~(<img src="/img/%20javascript:alert(1)">)~",
      R"~(<img src="/img/data:text/html,%3Cscript%3Ealert(1)%3C/script%3E">)~",
      R"~(<img src="/img/onerror=alert(1)">)~",
      R"~(<img src="/img/%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E">)~",
      R"~(<img src="/img/a%0Ab%0Dc">)~",
      R"~(<img src="/img/a%E2%80%A8b">)~",
      R"~(<img src="/img/%C3%A9%E4%B8%AD">)~",
      R"~(<img src="/img/&amp;amp;">)~",
      R"~(<img src="/img/https://example.com/a%20b%3Fx=1&amp;y=2">)~"}},
    {R"~(<script>var v = {{.Value}};</script>)~",
     {R"~(<script>var v = "a\u0022b\u0027c";</script>)~",
      R"~(<script>var v = "\u003c\/script\u003e\u003cscript\u003ealert(1)\u003c\/script\u003e";</script>)~",
      R"~(<script>var v = "javascript:alert(1)";</script>)~",
      R"~(<script>var v = "JaVaScRiPt:alert(1)";</script>)~",
      R"~(<script>var v = " javascript:alert(1)";</script>)~",
      R"~(<script>var v = "data:text\/html,\u003cscript\u003ealert(1)\u003c\/script\u003e";</script>)~",
      R"~(<script>var v = "onerror\u003dalert(1)";</script>)~",
      R"~(<script>var v = "\u0022\u003e\u003cimg src\u003dx onerror\u003dalert(1)\u003e";</script>)~",
      R"~(<script>var v = "a\u000ab\u000dc";</script>)~",
      R"~(<script>var v = "a\u2028b";</script>)~",
      R"~(<script>var v = "é中";</script>)~",
      R"~(<script>var v = "\u0026amp;";</script>)~",
      R"~(<script>var v = "https:\/\/example.com\/a b?x\u003d1\u0026y\u003d2";</script>)~"}},
    {R"~(<script>var v = '{{.Value}}';</script>)~",
     {R"~(<script>var v = 'a\u0022b\u0027c';</script>)~",
      R"~(<script>var v = '\u003c\/script\u003e\u003cscript\u003ealert(1)\u003c\/script\u003e';</script>)~",
      R"~(<script>var v = 'javascript:alert(1)';</script>)~",
      R"~(<script>var v = 'JaVaScRiPt:alert(1)';</script>)~",
      R"~(<script>var v = ' javascript:alert(1)';</script>)~",
      R"~(<script>var v = 'data:text\/html,\u003cscript\u003ealert(1)\u003c\/script\u003e';</script>)~",
      R"~(<script>var v = 'onerror\u003dalert(1)';</script>)~",
      R"~(<script>var v = '\u0022\u003e\u003cimg src\u003dx onerror\u003dalert(1)\u003e';</script>)~",
      R"~(<script>var v = 'a\u000ab\u000dc';</script>)~",
      R"~(<script>var v = 'a\u2028b';</script>)~",
      R"~(<script>var v = 'é中';</script>)~",
      R"~(<script>var v = '\u0026amp;';</script>)~",
      R"~(<script>var v = 'https:\/\/example.com\/a b?x\u003d1\u0026y\u003d2';</script>)~"}},
    {R"~(<button onclick="go({{.Value}})">)~",
     {R"~(<button onclick="go(&#34;a\u0022b\u0027c&#34;)">)~",
      R"~(<button onclick="go(&#34;\u003c\/script\u003e\u003cscript\u003ealert(1)\u003c\/script\u003e&#34;)">)~",
      R"~(<button onclick="go(&#34;javascript:alert(1)&#34;)">)~",
      R"~(<button onclick="go(&#34;JaVaScRiPt:alert(1)&#34;)">)~",
      R"~(<button onclick="go(&#34; javascript:alert(1)&#34;)">)~",
      R"~(<button onclick="go(&#34;data:text\/html,\u003cscript\u003ealert(1)\u003c\/script\u003e&#34;)">)~",
      R"~(<button onclick="go(&#34;onerror\u003dalert(1)&#34;)">)~",
      R"~(<button onclick="go(&#34;\u0022\u003e\u003cimg src\u003dx onerror\u003dalert(1)\u003e&#34;)">)~",
      R"~(<button onclick="go(&#34;a\u000ab\u000dc&#34;)">)~",
      R"~(<button onclick="go(&#34;a\u2028b&#34;)">)~",
      R"~(<button onclick="go(&#34;é中&#34;)">)~",
      R"~(<button onclick="go(&#34;\u0026amp;&#34;)">)~",
      R"~(<button onclick="go(&#34;https:\/\/example.com\/a b?x\u003d1\u0026y\u003d2&#34;)">)~"}},
    {R"~(<title>{{.Value}}</title>)~",
     {R"~(<title>a&#34;b&#39;c</title>)~",
      R"~(<title>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>)~",
      R"~(<title>javascript:alert(1)</title>)~",
      R"~(<title>JaVaScRiPt:alert(1)</title>)~",
      R"~(<title> javascript:alert(1)</title>)~",
      R"~(<title>data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;</title>)~",
      R"~(<title>onerror=alert(1)</title>)~",
      R"~(<title>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</title>)~",
      "<title>a\nb\rc</title>",
      "<title>a\u2028b</title>",
      R"~(<title>é中</title>)~",
      R"~(<title>&amp;amp;</title>)~",
      R"~(<title>https://example.com/a b?x=1&amp;y=2</title>)~"}},
    {R"~(<textarea>{{.Value}}</textarea>)~",
     {R"~(<textarea>a&#34;b&#39;c</textarea>)~",
      R"~(<textarea>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</textarea>)~",
      R"~(<textarea>javascript:alert(1)</textarea>)~",
      R"~(<textarea>JaVaScRiPt:alert(1)</textarea>)~",
      R"~(<textarea> javascript:alert(1)</textarea>)~",
      R"~(<textarea>data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;</textarea>)~",
      R"~(<textarea>onerror=alert(1)</textarea>)~",
      R"~(<textarea>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</textarea>)~",
      "<textarea>a\nb\rc</textarea>",
      "<textarea>a\u2028b</textarea>",
      R"~(<textarea>é中</textarea>)~",
      R"~(<textarea>&amp;amp;</textarea>)~",
      R"~(<textarea>https://example.com/a b?x=1&amp;y=2</textarea>)~"}},
};

// Parses each context once and renders it with every hostile value in turn, comparing the whole
// output, not a substring.
TEST(PageTemplateTest, EscapesHostileValuesForEveryContext) {
  for (const ContextCase& c : kContexts) {
    // ASSERT, because a want vector of the wrong length would misalign values and outputs or read
    // past its end at c.want[i].
    ASSERT_EQ(c.want.size(), std::size(kHostile)) << c.tmpl;
    auto parsed = PageTemplate::Parse(c.tmpl, "t.html");
    ASSERT_TRUE(parsed.ok()) << c.tmpl << ": " << parsed.status().message();
    for (size_t i = 0; i < std::size(kHostile); ++i) {
      std::string out;
      // The data holds only "Value"; each template in kContexts uses no other field.
      ASSERT_TRUE((*parsed)->Execute({{"Value", kHostile[i]}}, &out).ok());
      EXPECT_EQ(out, c.want[i]) << "template " << c.tmpl << " value " << kHostile[i];
    }
  }
}

// More placements: unquoted URLs, URL prefixes, entity-decoded script
// attributes, division after a value, the page's own pattern.
TEST(PageTemplateTest, EscapesByPlace) {
  // One placement: a template, the value given to .Value, and the exact rendered output expected.
  struct Case {
    const char* tmpl;
    // A std::string rather than a const char*, so a value with an embedded NUL such as
    // std::string("a\0b", 3) keeps its length; the NUL cases below depend on it.
    std::string value;
    const char* want;
  };
  // Worked example: "<a href={{.Value}}>" with "/a b?c=d" gives "/a%20b?c&#61;d", since the URL
  // escaper turns the space into %20 and the unquoted attribute then turns '=' into &#61;. After
  // the literal "java", "script:alert(1)" has its ':' encoded as %3A, so no "javascript:" scheme
  // can form. The {{if .BaseUrl}} case renders "/c" then "javascript:x"; the value is no longer at
  // the URL start, so it is kept and only its ':' is encoded.
  const Case cases[] = {
      {"<a href={{.Value}}>", "javascript:alert(1)", "<a href=#ZgotmplZ>"},
      {"<a href={{.Value}}>", "/a b?c=d", "<a href=/a%20b?c&#61;d>"},
      {"<a href={{.Value}}>", "https://x/\"><script>", "<a href=https://x/%22%3E%3Cscript%3E>"},
      {"<a href=\"{{.Value}}\">", "HTTPS://example.com/", "<a href=\"HTTPS://example.com/\">"},
      {"<a href=\"{{.Value}}\">", "//example.com/x", "<a href=\"//example.com/x\">"},
      {"<a href=\"{{.Value}}\">", "mailto:a@b", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.Value}}\">", "\tjava\nscript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.Value}}\">", "vbscript:x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.Value}}\">", "a%20b%zz", "<a href=\"a%20b%25zz\">"},
      {"<a href=\"{{.Value}}\">", "/x?a=1#f", "<a href=\"/x?a=1#f\">"},
      // Leading blanks in the literal keep the value at the start.
      {"<a href=\" {{.Value}}\">", "javascript:alert(1)", "<a href=\" #ZgotmplZ\">"},
      // After a scheme-like prefix a ':' could complete a scheme.
      {"<a href=\"java{{.Value}}\">", "script:alert(1)", "<a href=\"javascript%3Aalert(1)\">"},
      {"<a href=\"/p/{{.Value}}\">", "a:b?c#d%", "<a href=\"/p/a:b%3Fc%23d%25\">"},
      {"<a href=\"/p?{{.Value}}\">", "a=b&c", "<a href=\"/p?a%3Db%26c\">"},
      {"<a href=\"/p#{{.Value}}\">", "x y", "<a href=\"/p#x%20y\">"},
      // A character reference in the literal counts as the character.
      {"<a href=\"/p&#63;q={{.Value}}\">", "a/b", "<a href=\"/p&#63;q=a%2Fb\">"},
      {"<a href=\"{{if .BaseUrl}}{{.BaseUrl}}{{end}}{{.Value}}\">", "javascript:x", "<a href=\"/cjavascript%3Ax\">"},
      {"<form action=\"{{.Value}}/check\">", "javascript:alert(1)//", "<form action=\"#ZgotmplZ/check\">"},
      {"<img src=\"{{.BaseUrl}}/get?hash={{.Hash}}\">", "", "<img src=\"/c/get?hash=Ab%2B9\">"},
      {"<a data-href=\"{{.Value}}\">", "javascript:x", "<a data-href=\"#ZgotmplZ\">"},
      {"<a xlink:href=\"{{.Value}}\">", "javascript:x", "<a xlink:href=\"#ZgotmplZ\">"},
      {"<x logouturl=\"{{.Value}}\">", "javascript:x", "<x logouturl=\"#ZgotmplZ\">"},
      {"<video poster='{{.Value}}'>", "data:image/png,x", "<video poster='#ZgotmplZ'>"},
      // Each URL attribute starts afresh.
      {"<a href=\"{{.Value}}\" ping=\"https://p/\">", "javascript:x", "<a href=\"#ZgotmplZ\" ping=\"https://p/\">"},
      // Scripts in attributes read through character references.
      {"<a onclick=\"f(&quot;{{.Value}}&quot;)\">", "\"x'", "<a onclick=\"f(&quot;\\u0022x\\u0027&quot;)\">"},
      {"<a onclick='f(\"{{.Value}}\")'>", "\"x'", "<a onclick='f(\"\\u0022x\\u0027\")'>"},
      {"<a onclick=f({{.Value}})>", "a b", "<a onclick=f(&#34;a&#32;b&#34;)>"},
      {"<a onmouseover=\"x = {{.Value}}\">", "</a>", "<a onmouseover=\"x = &#34;\\u003c\\/a\\u003e&#34;\">"},
      {"<script>var a = b / {{.Value}};</script>", "1", "<script>var a = b / \"1\";</script>"},
      {"<script>var a = b[0] / {{.Value}};</script>", "1", "<script>var a = b[0] / \"1\";</script>"},
      {"<script>x = a.b.return / 2; s = \"{{.Value}}\";</script>", "\"", "<script>x = a.b.return / 2; s = \"\\u0022\";</script>"},
      // A backslash, CR and LF continue a string; U+2028 does not end one.
      {"<script>var s = \"a\\\r\n{{.Value}}\";</script>", "\"-alert(1)-",
       "<script>var s = \"a\\\r\n\\u0022-alert(1)-\";</script>"},
      {"<script>var s = \"a\\\r{{if .Hash}}{{end}}\n{{.Value}}\";</script>", "\"",
       "<script>var s = \"a\\\r\n\\u0022\";</script>"},
      {"<script>var s = \"a\u2028{{.Value}}\";</script>", "\"", "<script>var s = \"a\u2028\\u0022\";</script>"},
      {"<a onclick='f(\"\u2029{{.Value}}\")'>", "\"", "<a onclick='f(\"\u2029\\u0022\")'>"},
      // Unicode blanks end a word: after "return" a '/' starts a regular expression.
      {"<script>function f() { return\u00a0/\"/.x; s = \"{{.Value}}\"; }</script>", "\"",
       "<script>function f() { return\u00a0/\"/.x; s = \"\\u0022\"; }</script>"},
      // A "#!" line opens a script as a comment.
      {"<script>#! /*\nx = \"*/\"; s = \"{{.Value}}\";</script>", "\"",
       "<script>#! /*\nx = \"*/\"; s = \"\\u0022\";</script>"},
      // A <meta> content without http-equiv is text; SVG animation ends are URLs.
      {"<meta name=\"description\" content=\"{{.Value}}\">", "<\"", "<meta name=\"description\" content=\"&lt;&#34;\">"},
      {"<svg><a><set attributeName=\"href\" to=\"{{.Value}}\"/></a></svg>", "javascript:alert(1)",
       "<svg><a><set attributeName=\"href\" to=\"#ZgotmplZ\"/></a></svg>"},
      {"<svg><animate attributeName=href from={{.Value}} by='{{.Value}}'/></svg>", " JAVASCRIPT:x",
       "<svg><animate attributeName=href from=#ZgotmplZ by='#ZgotmplZ'/></svg>"},
      {"<svg><animateMotion to=\"{{.Value}}\"/></svg>", "/a b", "<svg><animateMotion to=\"/a%20b\"/></svg>"},
      {"<script>var a = /re/.test({{.Value}});</script>", "x", "<script>var a = /re/.test(\"x\");</script>"},
      {"<script>var a = \"\\\"{{.Value}}\";</script>", "\\", "<script>var a = \"\\\"\\u005c\";</script>"},
      {"<script>f({{.Value}}) // note\n</script>", "\u2029", "<script>f(\"\\u2029\") // note\n</script>"},
      {"<script>f({{.Value}})</script>", "\x01\x7f\t+=&`", "<script>f(\"\\u0001\\u007f\\u0009\\u002b\\u003d\\u0026\\u0060\")</script>"},
      {"<SCRIPT type=\"text/javascript\">f({{.Value}})</SCRIPT>{{.Value}}", "<b>",
       "<SCRIPT type=\"text/javascript\">f(\"\\u003cb\\u003e\")</SCRIPT>&lt;b&gt;"},
      // NUL is replaced in HTML, escaped in JavaScript.
      {"<p>{{.Value}}</p>", std::string("a\0b", 3), "<p>a\uFFFDb</p>"},
      {"<p title={{.Value}}>", std::string("a\0b", 3), "<p title=a\uFFFDb>"},
      // After the end of a raw-text element, and after comments, text again.
      {"<title>a</title >{{.Value}}", "<", "<title>a</title >&lt;"},
      {"<!-- a -->{{.Value}}<!-->{{.Value}}", "<", "<!-- a -->&lt;<!-->&lt;"},
      {"<!DOCTYPE html><p>{{.Value}}", "<", "<!DOCTYPE html><p>&lt;"},
      {"<p>a < b {{.Value}}</p>", "<", "<p>a < b &lt;</p>"},
  };
  // Shared fields for every case: several expectations rely on them, for example the img case
  // expects "/c/get?hash=Ab%2B9", with the '+' of "Ab+9" encoded in the query.
  const TemplateData page = {{"Hash", "Ab+9"}, {"BaseUrl", "/c"}};
  for (const Case& c : cases) {
    // A fresh copy per case, so each starts from the page fields and only "Value" changes; Hash
    // and BaseUrl never carry over from an earlier case.
    TemplateData data = page;
    data["Value"] = c.value;
    EXPECT_EQ(Render(c.tmpl, data), c.want) << c.tmpl;
  }
}

// In an unquoted attribute an empty value followed by a blank renders as "", which keeps "
// name=from" from being read as the value; followed by a literal, as in "value={{.From}}x",
// nothing needs adding and the output is "value=x".
TEST(PageTemplateTest, EmptyValueAtTheStartOfAnUnquotedAttributeStaysEmpty) {
  const std::string tmpl = "<input value={{.From}} name=from><input value={{.From}}x>";
  // Empty data: a missing field renders as an empty value, as IfElseEnd also checks.
  EXPECT_EQ(Render(tmpl, {}), "<input value=\"\" name=from><input value=x>");
  // The space is written as &#32;, so "a b" stays one unquoted attribute value in both inputs.
  EXPECT_EQ(Render(tmpl, {{"From", "a b"}}), "<input value=a&#32;b name=from><input value=a&#32;bx>");
}

// Refused contexts: a parse error naming template, line and place.
TEST(PageTemplateTest, RefusesContextsItCannotEscape) {
  // A template that must fail to parse, with a substring of its error message.
  struct Case {
    const char* tmpl;
    // Several wants carry "index.html:N:", checking that the error names the line of the action or
    // tag that caused it.
    const char* want;  // part of the error
  };
  const Case cases[] = {
      {"<style>p { color: {{.Value}} }</style>", "index.html:1: \"{{.Value}}\": cannot escape a value safely in CSS inside <style>"},
      {"<p style=\"color: {{.Value}}\">", "attribute \"style\""},
      {"<p style={{.Value}}>", "attribute \"style\""},
      {"<p {{.Value}}>", "an attribute name"},
      {"<p title=\"x\" {{.Value}}=\"y\">", "an attribute name"},
      {"<p on{{.Value}}=\"y\">", "an attribute name"},
      {"<{{.Value}}>", "a tag name"},
      {"<p{{.Value}}>", "a tag name"},
      {"</{{.Value}}>", "a tag name"},
      {"<!-- {{.Value}} -->", "an HTML comment"},
      {"<!-- a -- {{.Value}} -->", "an HTML comment"},
      {"<!DOCTYPE {{.Value}}>", "declaration"},
      {"<script>// {{.Value}}\n</script>", "a JavaScript comment"},
      {"<script>/* {{.Value}} */</script>", "a JavaScript comment"},
      {"<a onclick=\"x() // {{.Value}}\">", "a JavaScript comment"},
      {"<script>var s = `a {{.Value}}`;</script>", "a JavaScript template literal"},
      {"<script>var s = `a ${ {{.Value}} }`;</script>", "a JavaScript template literal"},
      {"<script>var r = /a{{.Value}}/;</script>", "a JavaScript regular expression"},
      {"<script>var r = /{{.Value}}/;</script>", "a JavaScript regular expression"},
      {"<script>x = \"\\{{.Value}}\";</script>", "right after a backslash"},
      {"<iframe srcdoc=\"{{.Value}}\">", "attribute \"srcdoc\""},
      {"<img srcset=\"{{.Value}} 2x\">", "attribute \"srcset\""},
      {"<xmp>{{.Value}}</xmp>", "<xmp>"},
      {"<iframe>{{.Value}}</iframe>", "<iframe>"},
      {"<noembed>{{.Value}}</noembed>", "<noembed>"},
      {"<plaintext>{{.Value}}", "<plaintext>"},
      // {{if}} branches must end in the same context.
      {"<a {{if .Hash}}title=\"{{else}}class=\"{{end}}x\">",
       "index.html:1: the branches of \"{{if .Hash}}\" end in different contexts"},
      {"<p>\n{{if .Hash}}<a href=\"{{end}}x\">", "index.html:2: the branches"},
      {"<a href=\"/x{{if .Hash}}?q={{end}}{{.Value}}\">", "the branches"},
      // A value and then a literal ':' would let the value pick the scheme.
      {"<a href=\"{{.Value}}:x\">", "could complete a URL scheme"},
      // Browsers drop tabs and newlines anywhere in a URL.
      {"<a href=\"{{.Value}}\n:x\">", "could complete a URL scheme"},
      {"<a href=\"{{.Value}}\t\r&NewLine;&#58;x\">", "could complete a URL scheme"},
      {"<a href=\"{{if .Hash}}/{{else}}{{.Hash}}{{end}}&#58;x\">", "could complete a URL scheme"},
      // A '/' after branches that disagree on what it would start, and
      // a value after it.
      {"<script>x = {{if .Hash}}a{{else}}({{end}} /2/.y; z = {{.Value}};</script>",
       "cannot escape a value safely in JavaScript after a '/' that could start a division or a regular expression"},
      // A '/' whose meaning the text around it cannot settle, then a value.
      {"<script>if (a) /\"/.test(b); var s = \"{{.Value}}\";</script>", "division or a regular expression"},
      {"<script>x = f(a) / 2; var s = \"{{.Value}}\";</script>", "division or a regular expression"},
      {"<script>x = {} / 1; y = \"/\"; s = \"{{.Value}}\";</script>", "division or a regular expression"},
      {"<script>if (a) {} /\"/.test(b); s = \"{{.Value}}\";</script>", "division or a regular expression"},
      {"<script>x = ++/\"/.lastIndex; s = \"{{.Value}}\";</script>", "division or a regular expression"},
      {"<script>x = await / 1; y = \"/\"; s = \"{{.Value}}\";</script>", "division or a regular expression"},
      {"<a onclick=\"if (a) /'/.test(b); f('{{.Value}}')\">", "division or a regular expression"},
      // A keyword turns what follows into a regular expression.
      {"<script>function f() { return / 2; s = \"{{.Value}}\"; }</script>", "a JavaScript regular expression"},
      // "-->" may comment out the rest of its line.
      {"<script>\n--> /*\nx = \"*/\"; s = \"{{.Value}}\";</script>", "or after \"-->\""},
      // A backslash and a CR: an LF that follows would belong to them.
      {"<script>var s = \"a\\\r{{.Value}}\n\";</script>", "right after a backslash"},
      // "<!--" put together across an action or {{if}}.
      {"<script>x = \"<!{{.Value}}\";</script>", "it could complete \"<!--\""},
      {"<script>x = \"<!{{if .Hash}}{{end}}--\";</script>", "\"<!--\" inside <script>"},
      // A <meta> pragma's content (refresh holds a URL), either order.
      {"<meta http-equiv=\"refresh\" content=\"0;url={{.Value}}\">",
       "cannot escape a value safely in the value of attribute \"content\" in <meta>"},
      {"<meta http-equiv=Refresh content=\"0; URL={{.Value}}\">", "attribute \"content\" in <meta>"},
      {"<meta content=\"0;url={{.Value}}\"\n http-equiv=\"refresh\">",
       "index.html:2: a <meta> with an inserted value in its content cannot have http-equiv"},
      {"<meta http-equiv=\"{{.Value}}\" content=\"0;url=/x\">", "attribute \"http-equiv\" in <meta>"},
      // SVG animation values: a list of values, each maybe a URL.
      {"<svg><a><animate attributeName=\"href\" values=\"{{.Value}}\"/></a></svg>", "attribute \"values\" in <animate>"},
      {"<svg><a><animate attributeName=\"href\" values=\"/a;{{.Value}}\"/></a></svg>", "the URL list"},
      // An end tag whose name an action could complete.
      {"<script>x = \"</{{.Value}}\";</script>", "the end tag </script> is split by an action"},
      {"<title></tit{{.Value}}</title>", "the end tag </title> is split by an action"},
      {"<script><!--\nx = {{.Value}}\n--></script>", "\"<!--\" inside <script>"},
      // The page must end in text.
      {"<p title=\"{{.Value}}", "ends in the value of attribute \"title\""},
      {"<script>x = {{.Value}}", "ends in JavaScript code inside <script>"},
      {"<!-- {{if .Hash}}x{{end}}", "ends in an HTML comment"},
  };
  // Only a substring is checked, so the messages may carry more text. The second ParseError in the
  // failure message is evaluated only when the expectation fails, which is how gtest evaluates
  // streamed messages.
  for (const Case& c : cases) {
    EXPECT_NE(ParseError(c.tmpl).find(c.want), std::string::npos)
        << c.tmpl << "\n  error: " << ParseError(c.tmpl) << "\n  want: " << c.want;
  }
}

// {{if}} tests its field as a string: a missing field and an empty one both take the false branch
// (cases 2 and 4). The four nested cases cover every combination of Hash and From.
TEST(PageTemplateTest, IfElseEnd) {
  struct Case {
    const char* tmpl;
    // Only the fields listed are set; any other field reads as empty.
    TemplateData data;
    const char* want;
  };
  const Case cases[] = {
      {"{{if .Hash}}yes{{end}}", {{"Hash", "h"}}, "yes"},
      {"{{if .Hash}}yes{{end}}", {}, ""},
      {"{{if .Hash}}yes{{else}}no{{end}}", {{"Hash", "h"}}, "yes"},
      {"{{if .Hash}}yes{{else}}no{{end}}", {{"Hash", ""}}, "no"},
      {"{{if .Hash}}[{{if .From}}hf{{else}}h{{end}}]{{else}}[{{if .From}}f{{else}}-{{end}}]{{end}}",
       {{"Hash", "h"}, {"From", "f"}}, "[hf]"},
      {"{{if .Hash}}[{{if .From}}hf{{else}}h{{end}}]{{else}}[{{if .From}}f{{else}}-{{end}}]{{end}}",
       {{"Hash", "h"}}, "[h]"},
      {"{{if .Hash}}[{{if .From}}hf{{else}}h{{end}}]{{else}}[{{if .From}}f{{else}}-{{end}}]{{end}}",
       {{"From", "f"}}, "[f]"},
      {"{{if .Hash}}[{{if .From}}hf{{else}}h{{end}}]{{else}}[{{if .From}}f{{else}}-{{end}}]{{end}}", {}, "[-]"},
      // Branches that agree on the context, each escaped for it.
      {"<a href=\"{{if .BaseUrl}}{{.BaseUrl}}{{else}}/{{end}}/get?h={{.Hash}}\">",
       {{"BaseUrl", "javascript:x"}, {"Hash", "a&b"}}, "<a href=\"#ZgotmplZ/get?h=a%26b\">"},
      {"<a href=\"{{if .BaseUrl}}{{.BaseUrl}}{{else}}/{{end}}/get?h={{.Hash}}\">", {{"Hash", "a b"}},
       "<a href=\"//get?h=a%20b\">"},
      {"{{if .Hash}}<b>{{.Hash}}</b>{{else}}<i title='{{.From}}'>x</i>{{end}}<p>{{.Value}}",
       {{"From", "'"}, {"Value", "<"}}, "<i title='&#39;'>x</i><p>&lt;"},
      {"<script>var x = {{if .Hash}}{{.Hash}}{{else}}null{{end}} / 2;</script>", {{"Hash", "4"}},
       "<script>var x = \"4\" / 2;</script>"},
      // Trim markers and comments.
      {"a  {{- .Hash -}}  \n b", {{"Hash", "<h>"}}, "a&lt;h&gt;b"},
      {"a {{/* one\ntwo */}} b{{- /* trimmed */ -}} c", {}, "a  bc"},
      {"<p{{/* not a hole */}} title=\"{{.Hash}}\">", {{"Hash", "\""}}, "<p title=\"&#34;\">"},
      // A missing field reads as empty.
      {"[{{.Hash}}|{{.Value}}|{{.From}}|{{.BaseUrl}}]", {}, "[|||]"},
      {"[{{ .Hash }}|{{.Value}}|{{.From}}|{{.BaseUrl}}]", {{"Hash", "1"}, {"Value", "2"}, {"From", "3"}, {"BaseUrl", "4"}},
       "[1|2|3|4]"},
  };
  // Each case is parsed afresh through Render, so no parsed template is shared between cases.
  for (const Case& c : cases) EXPECT_EQ(Render(c.tmpl, c.data), c.want) << c.tmpl;
}

TEST(PageTemplateTest, SyntaxErrorsNameTemplateAndLine) {
  struct Case {
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      {"a\n{{.Other}}", "template: index.html:2: unknown field \".Other\""},
      {"{{.hash}}", "index.html:1: unknown field \".hash\""},
      {"{{/* a\ncomment */}}\n<p>\n{{.Other}}", "template: index.html:4: unknown field"},
      {"<p>{{/* a\ncomment */}}\n<style>\n{{.Hash}}</style>", "template: index.html:4: \"{{.Hash}}\": cannot escape"},
      {"<p>{{/* a\ncomment */}}\n<script>x = {{if .Hash}}a{{else}}({{end}}\n\n/2/; y = {{.Hash}};</script>",
       "template: index.html:5: \"{{.Hash}}\": cannot escape a value safely in JavaScript after a '/' that could start a "
       "division or a regular expression"},
      {"a\nb\n{{range .Items}}x{{end}}", "template: index.html:3: unexpected \"{{range .Items}}\""},
      {"{{template \"x\"}}", "index.html:1: unexpected \"{{template \"x\"}}\""},
      {"{{.Hash | html}}", "index.html:1: unexpected \"{{.Hash | html}}\""},
      {"{{html .Hash}}", "index.html:1: unexpected \"{{html .Hash}}\""},
      {"{{.}}", "index.html:1: unexpected \"{{.}}\""},
      {"{{$x := .Hash}}", "index.html:1: unexpected"},
      {"{{.Hash.Value}}", "index.html:1: unexpected"},
      {"{{}}", "index.html:1: empty action"},
      {"{{if}}x{{end}}", "index.html:1: missing condition"},
      {"{{if .Other}}x{{end}}", "index.html:1: unknown field \".Other\""},
      {"{{if .Hash .From}}x{{end}}", "index.html:1: unexpected"},
      {"{{if .Hash}}x{{else if .From}}y{{end}}", "index.html:1: unexpected \"{{else if .From}}\""},
      {"\n\n{{if .Hash}}x", "index.html:3: unclosed \"{{if .Hash}}\": missing {{end}}"},
      {"{{if .Hash}}{{if .From}}x{{end}}", "index.html:1: unclosed"},
      {"x\n{{end}}", "index.html:2: unexpected {{end}}"},
      {"{{else}}", "index.html:1: unexpected {{else}}"},
      {"{{if .Hash}}a{{else}}b{{else}}c{{end}}", "index.html:1: unexpected second {{else}}"},
      {"a\n{{.Hash", "index.html:2: unclosed action"},
      {"{{/* never closed", "index.html:1: unclosed comment"},
      {"{{/* a */ .Hash}}", "index.html:1: comment ends before closing delimiter"},
  };
  for (const Case& c : cases) {
    // Parsed once and kept, so the failure message shows the same error that was searched.
    const std::string error = ParseError(c.tmpl);
    EXPECT_NE(error.find(c.want), std::string::npos) << c.tmpl << "\n  error: " << error << "\n  want: " << c.want;
  }
}

}  // namespace
}  // namespace glyphgate::page
