/*
 * Tests serving a directory tree through StaticFiles mounted on a Subtree route of a LocalServer.
 * The fixture builds a temporary tree with a marker file beside the served tpl/ directory and
 * symlinks inside it, one pointing within and two leading out. Serve mounts tpl/ under an optional
 * prefix. The tests then check status, headers and bodies for files, indexes, listings, redirects,
 * containment, conditional and range requests, HEAD and POST, and finally call the date and type
 * helpers directly.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/fixtures/local_server.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::http {
namespace {

namespace fs = std::filesystem;
using testing::LocalServer;

// The "/21" totals, the range offsets and HEAD's Content-Length of 21 all rest on this length.
constexpr char kCss[] = "body { color: red; }\n";  // 21 bytes
// A marker searched for in every reply of NothingOutsideTheDirectory; it must never appear.
constexpr char kSecret[] = "SECRET-OUTSIDE";

// A tree with a served directory tpl/ and files beside it that must stay
// out of reach:
//   secret.txt                 outside
//   tpl/index.html, app.css, noext (PNG bytes), inlink -> app.css,
//   tpl/out -> ../secret.txt, tpl/outdir -> .. , tpl/sub/ (no index.html)
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("secret.txt", kSecret);
    dir_.Write("tpl/index.html", "<html><body>home</body></html>\n");
    dir_.Write("tpl/app.css", kCss);
    // Twelve bytes under a name without an extension, so the type must come from the content.
    dir_.Write("tpl/noext", std::string("\x89PNG\r\n\x1A\n0000", 12));
    // The &, < and > in this name exercise the listing's escaping.
    dir_.Write("tpl/sub/a&b<c>.txt", "x");
    dir_.Write("tpl/sub/x.txt", "x");
    // An empty subdirectory, which the listing shows as d/.
    fs::create_directories(dir_.path() / "tpl/sub/d");
    // A symlink target is taken relative to the link's own directory: app.css stays inside tpl,
    // while ../secret.txt and .. lead out of it.
    fs::create_symlink("app.css", dir_.path() / "tpl/inlink");
    fs::create_symlink("../secret.txt", dir_.path() / "tpl/out");
    fs::create_symlink("..", dir_.path() / "tpl/outdir");
  }

  // Serves tpl/ under `prefix` + "/tpl", as the service mounts it.
  std::unique_ptr<LocalServer> Serve(const std::string& prefix = "") {
    const fs::path root = dir_.path() / "tpl";
    const std::string url_prefix = prefix + "/tpl";
    // The shared_ptr is captured by value in both lambdas, so the StaticFiles object outlives this
    // call for as long as the route's handler does.
    auto files = std::make_shared<StaticFiles>(url_prefix, root);
    return std::make_unique<LocalServer>([files, url_prefix](Server& s) {
      // Per the cases, the bare prefix path "/tpl" also reaches Serve, which answers it with a
      // 301.
      s.router().Subtree(url_prefix, {"tpl", [files](const Request& req, Response& res) {
                                        files->Serve(req, res);
                                      }});
    });
  }

  testing::TempDir dir_;
};

TEST_F(StaticFilesTest, FilesDirectoriesAndRedirects) {
  auto server = Serve();
  auto cli = server->Client();
  struct Case {
    const char* path;
    int status;
    const char* type;      // Content-Type, "" = not checked
    const char* location;  // Location, "" = none
    std::string body;      // "" = not checked
  };
  // Per the cases, a file without an extension gets a sniffed type: inlink's CSS bytes give
  // text/plain and noext gives image/png. A direct request for index.html redirects to its
  // directory, a trailing slash after a file redirects to the name without it, and the query is
  // kept in Location.
  const Case cases[] = {
      {"/tpl/app.css", 200, "text/css; charset=utf-8", "", kCss},
      {"/tpl/inlink", 200, "text/plain; charset=utf-8", "", kCss},  // link inside: fine
      {"/tpl/noext", 200, "image/png", "", ""},
      {"/tpl/", 200, "text/html; charset=utf-8", "", "<html><body>home</body></html>\n"},
      {"/tpl", 301, "", "/tpl/", ""},
      {"/tpl?x=1", 301, "", "/tpl/?x=1", ""},
      {"/tpl/index.html", 301, "", "/tpl/", ""},
      {"/tpl/sub", 301, "", "/tpl/sub/", ""},
      {"/tpl/app.css/", 301, "", "/tpl/app.css", ""},
      {"/tpl/./sub/../app.css", 200, "", "", kCss},
      {"/tpl/missing.css", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/tpl/sub/missing/", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    // An empty type string skips the Content-Type check.
    if (*c.type) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    }
    // Location is always compared, so an empty expected value means the reply must carry no
    // Location value.
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.path;
    }
  }
}

TEST_F(StaticFilesTest, ListingIsEscaped) {
  auto server = Serve();
  auto res = server->Client().Get("/tpl/sub/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Entries come sorted by name, with directories ending in a slash. In the href the name is
  // HTML-escaped for & and percent-escaped for < and >. In the link text all three are
  // HTML-escaped.
  EXPECT_EQ(res->body,
            "<pre>\n"
            "<a href=\"a&amp;b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
            "<a href=\"d/\">d/</a>\n"
            "<a href=\"x.txt\">x.txt</a>\n"
            "</pre>\n");
}

// The bytes are kept in memory, but a file changed on disk, in place or by
// a rename over it, is served as it is now.
TEST_F(StaticFilesTest, ChangedFileIsServedAsItIsNow) {
  auto server = Serve();
  auto cli = server->Client();
  // The real location of the served file, used as the rename target below.
  const std::string path = (dir_.path() / "tpl/app.css").string();
  auto first = cli.Get("/tpl/app.css");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, kCss);
  dir_.Write("tpl/app.css", "p { color: blue }\n");  // in place, another size
  auto edited = cli.Get("/tpl/app.css");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->body, "p { color: blue }\n");
  // Both the blue and the gray text are 18 bytes, so only the file replaced through the rename
  // tells them apart.
  dir_.Write("tpl/new.css", "p { color: gray }\n");  // same size, new inode
  fs::rename(dir_.path() / "tpl/new.css", path);
  auto renamed = cli.Get("/tpl/app.css");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->body, "p { color: gray }\n");
}

TEST_F(StaticFilesTest, NothingOutsideTheDirectory) {
  auto server = Serve();
  // Each path tries to reach secret.txt or a system file through a raw or escaped "..", a symlink
  // leading out, a backslash or a NUL escape. Raw sends each target byte for byte as written.
  for (const char* path : {
           "/tpl/../secret.txt",
           "/tpl/%2e%2e/secret.txt",
           "/tpl/%2E%2E%2Fsecret.txt",
           "/tpl/..%2fsecret.txt",
           "/tpl/sub/../../secret.txt",
           "/tpl/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
           "/tpl/out",
           "/tpl/outdir/secret.txt",
           "/tpl/outdir/",
           "/tpl/..\\secret.txt",
           "/tpl/%00/../secret.txt",
       }) {
    std::string reply =
        server->Raw(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.find(kSecret), std::string::npos) << path;
    EXPECT_EQ(reply.find("root:"), std::string::npos) << path;
    // Either refusal status passes, as long as no bytes of the marker and no "root:" text appear
    // in the reply.
    EXPECT_TRUE(reply.rfind("HTTP/1.1 404", 0) == 0 || reply.rfind("HTTP/1.1 400", 0) == 0)
        << path << "\n" << reply.substr(0, reply.find('\r'));
  }
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  auto server = Serve();
  auto cli = server->Client();
  auto first = cli.Get("/tpl/app.css");
  ASSERT_TRUE(first);
  // The validators of the first reply are reused in the cases below.
  const std::string etag = first->get_header_value("ETag");
  const std::string modified = first->get_header_value("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(first->get_header_value("Accept-Ranges"), "bytes");

  struct Case {
    const char* name;
    http::Headers headers;
    int status;
  };
  // Per the cases, If-None-Match matches a weak form, a tag in a list or *, and when present it
  // decides alone, ignoring If-Modified-Since. An unparsable date is ignored. A failing If-Match
  // or a past If-Unmodified-Since gives 412.
  const Case cases[] = {
      {"same tag", {{"If-None-Match", etag}}, 304},
      {"tag in a list", {{"If-None-Match", "\"x\", " + etag}}, 304},
      {"weak form of the tag", {{"If-None-Match", "W/" + etag}}, 304},
      {"star", {{"If-None-Match", "*"}}, 304},
      {"other tag", {{"If-None-Match", "\"other\""}}, 200},
      {"same date", {{"If-Modified-Since", modified}}, 304},
      {"later date", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {"older date", {{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 200},
      {"garbage date", {{"If-Modified-Since", "yesterday"}}, 200},
      {"tag decides before date",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
      {"If-Match fails", {{"If-Match", "\"other\""}}, 412},
      {"If-Match holds", {{"If-Match", etag}}, 200},
      {"If-Unmodified-Since past", {{"If-Unmodified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 412},
  };
  for (const auto& c : cases) {
    auto res = cli.Get("/tpl/app.css", c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // A 304 carries no body but repeats the ETag.
    if (c.status == 304) {
      EXPECT_EQ(res->body, "") << c.name;
      EXPECT_EQ(res->get_header_value("ETag"), etag) << c.name;
    }
  }
  // The directory's index.html carries its own validators.
  auto index = cli.Get("/tpl/");
  ASSERT_TRUE(index);
  auto again = cli.Get("/tpl/", {{"If-None-Match", index->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
}

TEST_F(StaticFilesTest, Ranges) {
  auto server = Serve();
  auto cli = server->Client();
  const std::string css = kCss;
  // The ETag of a plain GET is kept for the If-Range checks below.
  const std::string etag = cli.Get("/tpl/app.css")->get_header_value("ETag");
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;  // "" = not checked
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/21", "body"},
      {"bytes=5-", 206, "bytes 5-20/21", css.substr(5)},
      {"bytes=-6", 206, "bytes 15-20/21", css.substr(15)},
      {"bytes=-100", 206, "bytes 0-20/21", css},
      {"bytes=18-100", 206, "bytes 18-20/21", css.substr(18)},
      {"bytes=21-", 416, "bytes */21", ""},
      {"bytes=100-200", 416, "bytes */21", ""},
      {"bytes=0-100000,0-100000", 200, "", css},  // more than the file: sent whole
      {"bytes=0-3,2-5", 200, "", css},             // overlapping: sent whole
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16",
       200, "", css},                               // 17 ranges: sent whole
  };
  for (const auto& c : cases) {
    auto res = cli.Get("/tpl/app.css", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.range;
    }
  }

  // Sixteen ranges are still served as ranges.
  {
    std::string sixteen = "bytes=0-0";
    // This builds 0-0 through 15-15: sixteen one-byte ranges, the largest count still answered
    // with 206.
    for (int i = 1; i < 16; ++i) sixteen += "," + std::to_string(i) + "-" + std::to_string(i);
    auto res = cli.Get("/tpl/app.css", {{"Range", sixteen}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
  }

  // Two ranges: one multipart/byteranges reply.
  auto res = cli.Get("/tpl/app.css", {{"Range", "bytes=0-3,7-11"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  const std::string type = res->get_header_value("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is everything after the first '=' in the type.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part carries its own Content-Range and the file's type, CRLF and "--" plus the boundary
  // separate the parts, and the closing delimiter ends with "--".
  EXPECT_EQ(res->body, "--" + boundary +
                           "\r\nContent-Range: bytes 0-3/21\r\nContent-Type: text/css; charset=utf-8"
                           "\r\n\r\nbody\r\n--" +
                           boundary +
                           "\r\nContent-Range: bytes 7-11/21\r\nContent-Type: text/css; charset=utf-8"
                           "\r\n\r\ncolor\r\n--" +
                           boundary + "--\r\n");

  // If-Range: a stale tag gets the whole file, the current one the range.
  res = cli.Get("/tpl/app.css", {{"Range", "bytes=0-3"}, {"If-Range", "\"stale\""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, css);
  res = cli.Get("/tpl/app.css", {{"Range", "bytes=0-3"}, {"If-Range", etag}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);

  // A partial reply is never compressed.
  res = cli.Get("/tpl/app.css", {{"Range", "bytes=0-3"}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(res->body, "body");
}

TEST_F(StaticFilesTest, HeadAndOtherMethods) {
  auto server = Serve();
  auto cli = server->Client();
  // HEAD announces the file's full length but sends no body.
  auto head = cli.Head("/tpl/app.css");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Length"), "21");
  // A POST to a static file is served like a GET.
  auto post = cli.Post("/tpl/app.css", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, kCss);
}

TEST_F(StaticFilesTest, UnderAPrefix) {
  auto server = Serve("/captcha");
  auto cli = server->Client();
  // Only the prefixed path is served; the bare /tpl path has no route and gets 404, and redirects
  // keep the prefix.
  EXPECT_EQ(cli.Get("/captcha/tpl/app.css")->body, kCss);
  EXPECT_EQ(cli.Get("/tpl/app.css")->status, 404);
  auto res = cli.Get("/captcha/tpl");
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "/captcha/tpl/");
  res = cli.Get("/captcha/tpl/sub");
  EXPECT_EQ(res->get_header_value("Location"), "/captcha/tpl/sub/");
}

TEST(StaticFilesUnitTest, HttpDates) {
  for (const char* date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    // The three date layouts all parse to the same seconds count: a short weekday with commas, a
    // full weekday with a two-digit year, and the asctime-style one.
    const base::StatusOr<int64_t> t = ParseHttpDate(date);
    ASSERT_TRUE(t.ok()) << date;
    EXPECT_EQ(*t, 784111777) << date;
  }
  // Text trailing a valid date makes the whole parse fail with kInvalidArgument.
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").status().code(),
            base::Code::kInvalidArgument);
  // Formatting produces the first of the three layouts.
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Extension matching ignores case and the directory part, and an unknown extension gives an
  // empty string.
  EXPECT_EQ(TypeByExtension("a/B.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.unknownext"), "");
}

}  // namespace
}  // namespace glyphgate::http
