#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/form.h"
#include "http/head.h"
#include "http/redirect.h"
#include "http/sniff.h"
#include "server/routes.h"
#include "tests/fixtures/local_server.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::server {
namespace {

using http::CleanPath;
using http::SniffContentType;
using testing::ClientResult;
using testing::HttpClient;
using testing::LocalServer;

// Endpoints that answer with their own name and the request's method.
Endpoints NamingEndpoints() {
  auto named = [](std::string name) {
    return [name](const http::Request& req, http::Response& res) {
      res.status = 200;
      res.body = name + " " + req.method;
    };
  };
  return {named("index"), named("create"), named("get"), named("check"), named("audio")};
}

std::function<void(http::Server&)> ServiceRoutes(const std::string& prefix, Endpoints endpoints,
                                                 const std::string& tpl = "tpl") {
  return [=](http::Server& s) { RegisterRoutes(s, prefix, endpoints, tpl, {2, 16, 2, 16}); };
}

ClientResult Send(HttpClient& cli, const std::string& method, const std::string& path) {
  if (method == "GET") return cli.Get(path.c_str());
  if (method == "HEAD") return cli.Head(path.c_str());
  if (method == "POST") return cli.Post(path.c_str(), "", "text/plain");
  if (method == "PUT") return cli.Put(path.c_str(), "", "text/plain");
  if (method == "PATCH") return cli.Patch(path.c_str(), "", "text/plain");
  if (method == "DELETE") return cli.Delete(path.c_str());
  return cli.Options(path.c_str());
}

TEST(RoutesTest, EveryMethodReachesTheExactPathsOnly) {
  LocalServer server(ServiceRoutes("", NamingEndpoints()));
  auto cli = server.Client();
  for (const char* name : {"index", "create", "get", "check", "audio"}) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
      auto res = Send(cli, method, std::string("/") + name);
      ASSERT_TRUE(res) << name << " " << method;
      EXPECT_EQ(res->status, 200) << name << " " << method;
      if (std::string(method) != "HEAD") {
        EXPECT_EQ(res->body, std::string(name) + " " + method);
      }
    }
  }
  for (const char* path : {"/", "/index/", "/indexx", "/xindex", "/Index", "/captcha/index",
                           "/index/../index2", "/tp", "/tplx"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(RoutesTest, PrefixIsTakenLiterally) {
  LocalServer server(ServiceRoutes("/a.b", NamingEndpoints()));
  auto cli = server.Client();
  EXPECT_EQ(cli.Get("/a.b/check")->body, "check GET");
  EXPECT_EQ(cli.Get("/aXb/check")->status, 404);  // '.' is no wildcard
  EXPECT_EQ(cli.Get("/check")->status, 404);
  EXPECT_EQ(cli.Get("/a.b/check/")->status, 404);
}

TEST(RoutesTest, MissingContentTypeIsSniffed) {
  struct Case {
    std::string body;
    std::string set_type;  // "" = the handler sets none
    std::string want;
  };
  const Case cases[] = {
      {"<!DOCTYPE html><html></html>", "", "text/html; charset=utf-8"},
      {std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg", "", "image/jpeg"},
      {"plain words", "", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "", "application/octet-stream"},
      {"{\"a\":1}", "application/json", "application/json"},
  };
  for (const auto& c : cases) {
    Endpoints e = NamingEndpoints();
    e.create = [&c](const http::Request&, http::Response& res) {
      res.status = 200;
      res.body = c.body;
      if (!c.set_type.empty()) res.set_header("Content-Type", c.set_type);
    };
    LocalServer server(ServiceRoutes("", e));
    auto res = server.Client().Get("/create");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.want) << c.body;
    EXPECT_EQ(res->body, c.body);
  }
}

TEST(RoutesTest, NoControlCharacterReachesAHeader) {
  Endpoints e = NamingEndpoints();
  e.check = [](const http::Request& req, http::Response& res) {
    Redirect(req, res, "/index?from=x\r\nSet-Cookie: stolen=1", 302);
  };
  e.get = [](const http::Request&, http::Response& res) {
    res.status = 200;
    res.headers.emplace("X-Echo", "a\r\nInjected: yes\x01");
    res.body = "x";
  };
  LocalServer server(ServiceRoutes("", e));
  // The header block exactly as sent.
  auto head = [&](const std::string& path) {
    std::string reply = server.Raw("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return reply.substr(0, reply.find("\r\n\r\n") + 2);
  };
  std::string h = head("/check");
  EXPECT_NE(h.find("\r\nLocation: /index?from=x%0d%0aSet-Cookie: stolen=1\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("\r\nSet-Cookie"), std::string::npos) << h;
  h = head("/get");
  EXPECT_NE(h.find("\r\nX-Echo: a%0D%0AInjected: yes%01\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("\r\nInjected"), std::string::npos) << h;
}

TEST(RoutesTest, AThrowingHandlerGivesA500) {
  Endpoints e = NamingEndpoints();
  e.index = [](const http::Request&, http::Response&) {
    throw std::runtime_error("boom\r\nX-Leak: 1");
  };
  LocalServer server(ServiceRoutes("", e));
  std::string reply = server.Raw("GET /index HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
  EXPECT_EQ(reply.find("boom"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\n500 Internal Server Error\n"), std::string::npos) << reply;
}

TEST(RoutesTest, OversizedBodyIsRefused) {
  LocalServer server(ServiceRoutes("", NamingEndpoints()));
  auto cli = server.Client();
  auto res = cli.Post("/check", std::string(http::kMaxBodyBytes + 1, 'a'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  res = cli.Post("/check", std::string(http::kMaxBodyBytes, 'a'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The head's limit holds for the whole head: the parser takes complete
// lines as they arrive and limits only what is left, so short lines first
// and a long one last once slipped past it.
TEST(RoutesTest, OversizedHeadIsRefused) {
  LocalServer server(ServiceRoutes("", NamingEndpoints()));
  auto status_for_head = [&](size_t head_bytes) {
    std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < 40; ++i) head += "X-Fill: " + std::string(16, 'f') + "\r\n";
    const std::string pad = "X-Pad: ";
    head += pad + std::string(head_bytes - head.size() - pad.size() - 4, 'b') + "\r\n\r\n";
    std::string reply = server.Raw(head);
    return reply.substr(0, reply.find("\r\n"));
  };
  EXPECT_EQ(status_for_head(http::kMaxHeadBytes + 1),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(status_for_head(http::kMaxHeadBytes), "HTTP/1.1 404 Not Found");
}

TEST(FormTest, BodyFirstThenQuery) {
  Endpoints e = NamingEndpoints();
  e.check = [](const http::Request& req, http::Response& res) {
    res.status = 200;
    res.body = FormValue(req, "a") + "|" + PostFormValue(req, "a");
  };
  LocalServer server(ServiceRoutes("", e));
  auto cli = server.Client();
  const char* form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    ClientResult res;
    const char* want;
  };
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

  std::vector<testing::MultipartItem> items = {
      {"file", "content", "f.txt", "text/plain"},
      {"a", "6", "", ""},
  };
  auto res = cli.Post("/check?a=1", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "1|6");  // the query comes first for FormValue
  items = {{"a", "not a value", "a.txt", "text/plain"}};
  res = cli.Post("/check", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "|");  // file parts are no form values
}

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
  Redirect(req, res, "/index?a=1&b=\"2\"", 302);
  EXPECT_EQ(res.body, "<a href=\"/index?a=1&amp;b=&#34;2&#34;\">Found</a>.\n\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");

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

TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"a/b", "a/b"},      {"/a//b/", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../..", "/"},     {"/../a/..", "/"},
      {"a/../..", ".."},  {"../a/b/../c", "../a/c"}, {"/a/b/..", "/a"}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace glyphgate::server
