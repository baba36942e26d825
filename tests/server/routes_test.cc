// The route table: every endpoint under the prefix, on its pool, with
// its reply's type sniffed and its headers kept clean.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/head.h"
#include "http/redirect.h"
#include "server/routes.h"
#include "tests/fixtures/local_server.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::server {
namespace {

using testing::ClientResult;
using testing::HttpClient;
using testing::LocalServer;

// Endpoints that answer with their own name and the request's method.
Endpoints NamingEndpoints() {
  // Builds one handler per name; each handler copies the name, so it still holds it after the
  // argument of named is gone.
  auto named = [](std::string name) {
    return [name](const http::Request& req, http::Response& res) {
      res.status = 200;
      res.body = name + " " + req.method;
    };
  };
  // Endpoints is filled by position, so this order must match the fields that the tests below
  // replace by name (index, create, get, check, audio).
  return {named("index"), named("create"), named("get"), named("check"), named("audio")};
}

// The returned callback copies prefix, endpoints and tpl, so the server can run it after this
// call's arguments are gone.
std::function<void(http::Server&)> ServiceRoutes(const std::string& prefix, Endpoints endpoints,
                                                 const std::string& tpl = "tpl") {
  return [=](http::Server& s) { RegisterRoutes(s, prefix, endpoints, tpl, {2, 16, 2, 16}); };
}

// Picks the client call for a method name; any name not matched here, OPTIONS included, is sent as
// OPTIONS.
ClientResult Send(HttpClient& cli, const std::string& method, const std::string& path) {
  if (method == "GET") return cli.Get(path.c_str());
  if (method == "HEAD") return cli.Head(path.c_str());
  if (method == "POST") return cli.Post(path.c_str(), "", "text/plain");
  if (method == "PUT") return cli.Put(path.c_str(), "", "text/plain");
  if (method == "PATCH") return cli.Patch(path.c_str(), "", "text/plain");
  if (method == "DELETE") return cli.Delete(path.c_str());
  return cli.Options(path.c_str());
}

// Each of the five endpoints must answer every method with 200 on its exact path, and near misses
// must get the fixed 404.
TEST(RoutesTest, EveryMethodReachesTheExactPathsOnly) {
  LocalServer server(ServiceRoutes("", NamingEndpoints()));
  auto cli = server.Client();
  for (const char* name : {"index", "create", "get", "check", "audio"}) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
      auto res = Send(cli, method, std::string("/") + name);
      ASSERT_TRUE(res) << name << " " << method;
      EXPECT_EQ(res->status, 200) << name << " " << method;
      // A HEAD reply carries no body, so only its status is checked.
      if (std::string(method) != "HEAD") {
        EXPECT_EQ(res->body, std::string(name) + " " + method);
      }
    }
  }
  // Near misses: a bare root, a trailing slash, extra or changed letters, a different case, a
  // foreign prefix, a dot segment, and names next to the template mount "tpl".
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
  // The prefix contains a dot, to show it is matched as plain text.
  LocalServer server(ServiceRoutes("/a.b", NamingEndpoints()));
  auto cli = server.Client();
  EXPECT_EQ(cli.Get("/a.b/check")->body, "check GET");
  EXPECT_EQ(cli.Get("/aXb/check")->status, 404);  // '.' is no wildcard
  EXPECT_EQ(cli.Get("/check")->status, 404);
  EXPECT_EQ(cli.Get("/a.b/check/")->status, 404);
}

// The template directory is mounted as a subtree under the same prefix.
TEST(RoutesTest, TemplateFilesUnderThePrefix) {
  // The temporary tree holds tpl/app.css; its absolute tpl directory is passed as the template
  // path below.
  testing::TempDir dir;
  dir.Write("tpl/app.css", "body {}\n");
  LocalServer server(ServiceRoutes("/captcha", NamingEndpoints(), (dir.path() / "tpl").string()));
  auto cli = server.Client();
  auto res = cli.Get("/captcha/tpl/app.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "body {}\n");
  // Without the prefix the same file is not found.
  EXPECT_EQ(cli.Get("/tpl/app.css")->status, 404);
  // The directory asked for without its trailing slash is redirected to the slash form under the
  // prefix.
  EXPECT_EQ(cli.Get("/captcha/tpl")->get_header_value("Location"), "/captcha/tpl/");
}

// When the handler sets no Content-Type, the reply gets one sniffed from the body: HTML, a JPEG
// magic number, plain text, and binary bytes each get their own type. A type the handler sets is
// kept as given.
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
    // c is captured by reference; the server that uses this handler is destroyed at the end of the
    // same iteration.
    e.create = [&c](const http::Request&, http::Response& res) {
      res.status = 200;
      res.body = c.body;
      if (!c.set_type.empty()) res.set_header("Content-Type", c.set_type);
    };
    // A new server is started for each case, so each case has its own create handler.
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
    // The redirect target carries CR LF and a header of its own; the expected Location escapes
    // them as lower-case %0d%0a.
    Redirect(req, res, "/index?from=x\r\nSet-Cookie: stolen=1", 302);
  };
  e.get = [](const http::Request&, http::Response& res) {
    res.status = 200;
    // The header is placed straight into the map, without set_header; its CR, LF and \x01 are
    // expected to be escaped as upper-case %0D%0A and %01.
    res.headers.emplace("X-Echo", "a\r\nInjected: yes\x01");
    res.body = "x";
  };
  LocalServer server(ServiceRoutes("", e));
  // The header block exactly as sent.
  auto head = [&](const std::string& path) {
    // Ends the head at the blank line but keeps the CR LF of the last header line, so every header
    // can be found as "\r\nName: ...\r\n".
    std::string reply = server.Raw("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return reply.substr(0, reply.find("\r\n\r\n") + 2);
  };
  std::string h = head("/check");
  EXPECT_NE(h.find("\r\nLocation: /index?from=x%0d%0aSet-Cookie: stolen=1\r\n"), std::string::npos) << h;
  // Any injected header would start its own line after a CR LF; none may.
  EXPECT_EQ(h.find("\r\nSet-Cookie"), std::string::npos) << h;
  h = head("/get");
  EXPECT_NE(h.find("\r\nX-Echo: a%0D%0AInjected: yes%01\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("\r\nInjected"), std::string::npos) << h;
}

TEST(RoutesTest, AThrowingHandlerGivesA500) {
  Endpoints e = NamingEndpoints();
  e.index = [](const http::Request&, http::Response&) {
    // The message holds CR LF and a header name, to check that none of it reaches the reply.
    throw std::runtime_error("boom\r\nX-Leak: 1");
  };
  LocalServer server(ServiceRoutes("", e));
  std::string reply = server.Raw("GET /index HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // A rfind at position 0 succeeds only if the reply starts with the 500 status line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
  EXPECT_EQ(reply.find("boom"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\n500 Internal Server Error\n"), std::string::npos) << reply;
}

TEST(RoutesTest, OversizedBodyIsRefused) {
  LocalServer server(ServiceRoutes("", NamingEndpoints()));
  auto cli = server.Client();
  // One byte past kMaxBodyBytes gets 413; exactly kMaxBodyBytes still reaches the handler and gets
  // 200.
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
  // Builds a head of exactly head_bytes. The request and fixed lines take 45 bytes and the 40 fill
  // lines take 26 each, 1085 in all. The X-Pad line then gets head_bytes − 1085 − 7 − 4 'b's,
  // where 7 is "X-Pad: " and 4 is the closing "\r\n\r\n". So head_bytes must exceed 1096.
  auto status_for_head = [&](size_t head_bytes) {
    std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < 40; ++i) head += "X-Fill: " + std::string(16, 'f') + "\r\n";
    const std::string pad = "X-Pad: ";
    head += pad + std::string(head_bytes - head.size() - pad.size() - 4, 'b') + "\r\n\r\n";
    std::string reply = server.Raw(head);
    // Only the status line is returned.
    return reply.substr(0, reply.find("\r\n"));
  };
  EXPECT_EQ(status_for_head(http::kMaxHeadBytes + 1),
            "HTTP/1.1 431 Request Header Fields Too Large");
  // A head of exactly the limit is accepted; /x has no route, so 404 shows it got past the parser.
  EXPECT_EQ(status_for_head(http::kMaxHeadBytes), "HTTP/1.1 404 Not Found");
}

}  // namespace
}  // namespace glyphgate::server
