/*
 * Table tests for the form helpers, Redirect, SniffContentType and CleanPath. FormTest runs a
 * LocalServer route that echoes FormValue and PostFormValue for one name, so each client request
 * shows which sources each helper reads. The other tests call the functions directly, on a bare
 * Request and Response or on plain strings, and compare the results with tables of expected
 * values.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/form.h"
#include "http/head.h"
#include "http/redirect.h"
#include "http/sniff.h"
#include "tests/fixtures/local_server.h"

namespace glyphgate::http {
namespace {

using testing::ClientResult;
using testing::HttpClient;
using testing::LocalServer;

TEST(FormTest, BodyFirstThenQuery) {
  LocalServer server([](Server& s) {
    // The reply is "FormValue|PostFormValue" for the name a, so an empty side of the bar means
    // that helper found no value. The first case shows that a repeated name yields its first
    // value: "1" from a=1&a=2.
    s.router().Exact("/check", {"check", [](const Request& req, Response& res) {
                                  res.status = 200;
                                  res.body = FormValue(req, "a") + "|" + PostFormValue(req, "a");
                                }});
  });
  auto cli = server.Client();
  const char* form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    ClientResult res;
    const char* want;
  };
  // Every request is sent while the array is built, in order, on the one client; the loop only
  // checks the stored results. Per the cases, a url-encoded body is read for POST, PUT and PATCH,
  // also when the type has a charset parameter, but not for DELETE or a text/plain type. A body
  // value wins over the query for FormValue.
  Case cases[] = {
      {"query only", cli.Get("/check?a=1&a=2"), "1|"},
      {"escapes", cli.Get("/check?b=0&a=x%20y+z%2B"), "x y z+|"},
      {"bad escape pair skipped", cli.Get("/check?a=%zz&a=2"), "2|"},
      {"POST body before query", cli.Post("/check?a=1", "a=2", form), "2|2"},
      {"POST body without the name", cli.Post("/check?a=1", "b=2", form), "1|"},
      {"POST with charset", cli.Post("/check", "a=3",
                                     "application/x-www-form-urlencoded; charset=UTF-8"),
       "3|3"},
      {"PUT body", cli.Put("/check?a=1", "a=4", form), "4|4"},
      {"PATCH body", cli.Patch("/check", "a=5", form), "5|5"},
      {"DELETE reads no body", cli.Delete("/check?a=1", "a=2", form), "1|"},
      {"POST body that is not a form", cli.Post("/check?a=1", "a=2", "text/plain"), "1|"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.res) << c.name;
    EXPECT_EQ(c.res->body, c.want) << c.name;
  }

  // Each item is a name, content, filename and type. The second item has no filename and acts as a
  // plain field a, which is why PostFormValue gives 6.
  std::vector<testing::MultipartItem> items = {
      {"file", "content", "f.txt", "text/plain"},
      {"a", "6", "", ""},
  };
  auto res = cli.Post("/check?a=1", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "1|6");  // the query comes first for FormValue
  // Assigning to items replaces the whole list. With no query and only a file part named a, both
  // sides of the bar come back empty.
  items = {{"a", "not a value", "a.txt", "text/plain"}};
  res = cli.Post("/check", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "|");  // file parts are no form values
}

// Per these cases, a relative URL resolves against the directory of the request path and is
// cleaned, as is a rooted one. Absolute and scheme-relative URLs keep their path as written.
// Control bytes, DEL and non-ASCII bytes become lowercase percent escapes, while a space is kept.
// A bad escape in the path or fragment leaves the URL unchanged.
TEST(RedirectTest, Table) {
  struct Case {
    const char* method;
    const char* path;
    const char* url;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/captcha/check", "index?from=x", "/captcha/index?from=x"},
      {"GET", "/a/b/c", "../d", "/a/d"},
      {"GET", "/a/b/", "./x/", "/a/b/x/"},
      {"GET", "/a/b", "", "/a/"},
      {"GET", "/", "/a/../../b//c", "/b/c"},
      {"GET", "/x", "/keep/?q=a/../b", "/keep/?q=a/../b"},
      {"GET", "/x", "https://example.com/a/../b", "https://example.com/a/../b"},
      {"GET", "/x", "//example.com/p", "//example.com/p"},
      {"GET", "/x", "http://example.com/\xC3\xBC", "http://example.com/%c3%bc"},
      {"GET", "/x", "/a b", "/a b"},
      {"GET", "/a/b", "../c#%41", "/c#%41"},
      {"GET", "/a/b", "../c#%zz", "../c#%zz"},  // no valid URL: left as it is
      {"GET", "/a/b", "../c?%zz", "/c?%zz"},    // the query is not checked
      {"GET", "/a/b", "../%zz", "../%zz"},
      {"GET", "/x", "/a\nb", "/a%0ab"},
      {"POST", "/x", "/y\x7f", "/y%7f"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    http::Response res;
    // Called without a status, so the 302 checked below is Redirect's default.
    Redirect(req, res, c.url);
    EXPECT_EQ(res.status, 302) << c.url;
    EXPECT_EQ(res.get_header_value("Location"), c.location) << c.url;
  }
}

TEST(RedirectTest, BodyAndTypeByMethod) {
  http::Request req;
  req.path = "/check";
  http::Response res;
  req.method = "GET";
  // The & and the quotes in the URL are HTML-escaped inside the href of the small body.
  Redirect(req, res, "/index?a=1&b=\"2\"", 302);
  EXPECT_EQ(res.body, "<a href=\"/index?a=1&amp;b=&#34;2&#34;\">Found</a>.\n\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");

  // For HEAD the body stays empty but the HTML Content-Type is still set. For the POST below,
  // neither a body nor a Content-Type is set.
  res = http::Response();
  req.method = "HEAD";
  Redirect(req, res, "/x", 301);
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");

  res = http::Response();
  req.method = "POST";
  Redirect(req, res, "/x", 303);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.has_header("Content-Type"));
}

// Per these cases, leading whitespace is skipped before an HTML signature, tags match in any case
// and need a following space or '>', and image signatures must match their bytes exactly. Bytes
// after the first 512 are not inspected, so a NUL there still gives text.
TEST(SniffTest, Table) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<!DOCTYPE HTML PUBLIC>", "text/html; charset=utf-8"},
      {" \t\r\n<html>", "text/html; charset=utf-8"},
      {"<HeAd>", "text/html; charset=utf-8"},
      {"<script src=x>", "text/html; charset=utf-8"},
      {"<body>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<!---->", "text/plain; charset=utf-8"},  // a comment needs ' ' or '>' after "<!--" too
      {"<!--c", "text/plain; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},   // <p must be followed by ' ' or '>'
      {"<html", "text/plain; charset=utf-8"},   // no terminating byte
      {"x<html>", "text/plain; charset=utf-8"},
      {std::string("\xFF\xD8\xFF", 3), "image/jpeg"},
      {std::string("\x89PNG\r\n\x1A\n\0\0", 10), "image/png"},
      {"GIF87a....", "image/gif"},
      {"GIF89a....", "image/gif"},
      {"GIF88a....", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m", "text/plain; charset=utf-8"},  // ESC is not binary
      {std::string("abc\0def", 7), "application/octet-stream"},
      {"a\x0B", "application/octet-stream"},
      {std::string(512, 'a') + std::string("\0", 1), "text/plain; charset=utf-8"},  // past 512
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(SniffContentType(body), want) << body;
  }
}

// A rooted path cannot climb above "/", so "/../.." gives "/", while a relative path keeps its
// leading ".." ("a/../.." gives ".."). An empty input gives "." and a trailing slash is dropped
// except on the root.
TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"a/b", "a/b"},      {"/a//b/", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../..", "/"},     {"/../a/..", "/"},
      {"a/../..", ".."},  {"../a/b/../c", "../a/c"}, {"/a/b/..", "/a"}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace glyphgate::http
