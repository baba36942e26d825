// The page template engine against a JavaScript engine: templates that
// place a value in every JavaScript and HTML context, times hostile
// values. Each page's scripts (script elements, event handlers, javascript:
// URLs in link, refresh and SVG animation attributes) run in node's vm
// (template_diff.js) with a trap behind alert(). No hostile value may
// call the trap, and each page must run as far as the same page made with
// a harmless value does (same number of done() calls), so a value that
// breaks the script's structure shows even when it does not reach the trap.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "page/template.h"
#include "tests/fixtures/temp_dir.h"

extern char** environ;

namespace glyphgate::page {
namespace {

struct TemplateCase {
  const char* name;
  const char* tmpl;
  bool refused;  // the engine must refuse it: the context cannot be known
};

// Every template ends with a script that calls done(), so a page whose
// structure a value broke shows as a missing done().
const TemplateCase kTemplates[] = {
    // JavaScript strings, both quotes, and bare values.
    {"dq string", R"~(<script>var s = "{{.From}}"; done(s);</script>)~", false},
    {"sq string", R"~(<script>var s = '{{.From}}'; done(s);</script>)~", false},
    {"value", R"~(<script>var s = {{.From}}; done(s);</script>)~", false},
    {"value in call", R"~(<script>go({{.From}}, '{{.Hash}}'); done();</script>)~", false},
    {"string after comment", "<script>/* \" */ var s = \"{{.From}}\"; // '\ndone(s);</script>", false},
    {"if branches", R"~(<script>var s = {{if .Hash}}"{{.From}}"{{else}}{{.From}}{{end}}; done(s);</script>)~", false},
    // Template literals and regular expressions cannot hold a value.
    {"template literal", "<script>var s = `{{.From}}`; done(s);</script>", true},
    {"template literal expr", "<script>var s = `${ {{.From}} }`; done(s);</script>", true},
    {"regex", R"~(<script>var r = /a{{.From}}/; done(r);</script>)~", true},
    // What a '/' starts after ), ], } and words.
    {"regex after if", R"~(<script>if (a) /"/.test(b); var s = "{{.From}}"; done(s);</script>)~", true},
    {"division after call", R"~(<script>var r = f(a) / 2; var s = "{{.From}}"; done(s);</script>)~", true},
    {"regex after block", R"~(<script>if (a) {} /"/.test(b); var s = "{{.From}}"; done(s);</script>)~", true},
    {"division after object", R"~(<script>var r = {} / 1; var t = "/"; var s = "{{.From}}"; done(s);</script>)~", true},
    {"regex after prefix ++", R"~(<script>var r = ++/"/.lastIndex; var s = "{{.From}}"; done(s);</script>)~", true},
    {"division after ]", R"~(<script>var r = [4][0] / {{.From}}; var s = "/'{{.From}}"; done(r, s);</script>)~", false},
    {"division after word", R"~(<script>var r = c / 2; var t = "/"; var s = "{{.From}}"; done(s);</script>)~", false},
    {"division after property return",
     R"~(<script>var o = {return: 4}; var r = o.return / 2; var t = "/"; var s = "{{.From}}"; done(s);</script>)~", false},
    {"regex after return",
     R"~(<script>function g() { return /"/.source + "{{.From}}"; } done(g());</script>)~", false},
    {"regex after return and nbsp",
     "<script>function g() { return\u00a0/\"/.source + \"{{.From}}\"; } done(g());</script>", false},
    // Line continuations, line terminators, comments.
    {"continuation LF", "<script>var s = \"a\\\n{{.From}}\"; done(s);</script>", false},
    {"continuation CRLF", "<script>var s = \"a\\\r\n{{.From}}\"; done(s);</script>", false},
    {"continuation CRLF sq", "<script>var s = 'a\\\r\n{{.From}}'; done(s);</script>", false},
    {"U+2028 in string", "<script>var s = \"a\u2028{{.From}}\"; done(s);</script>", false},
    {"line comment", "<script>// {{.From}}\ndone();</script>", true},
    {"block comment", "<script>/* {{.From}} */ done();</script>", true},
    {"html close comment", "<script>\n--> /*\nvar t = \"*/\"; var s = \"{{.From}}\"; done(s);</script>", true},
    {"hashbang", "<script>#! /*\nvar t = \"*/\"; var s = \"{{.From}}\"; done(s);</script>", false},
    // Event handlers.
    {"handler sq", R"~(<button onclick="go('{{.From}}'); done()">x</button>)~", false},
    {"handler value", R"~(<button onclick="go({{.From}}); done()">x</button>)~", false},
    {"handler unquoted", R"~(<button onclick=go({{.From}});done()>x</button>)~", false},
    {"handler entities", R"~(<button onclick="go(&quot;{{.From}}&quot;); done()">x</button>)~", false},
    {"handler regex after if", R"~(<button onclick="if (a) /'/.test(b); go('{{.From}}'); done()">x</button>)~", true},
    // URLs: links, forms, frames, refresh, SVG animation.
    {"href", R"~(<a href="{{.From}}">x</a>)~", false},
    {"href unquoted", R"~(<a href={{.From}}>x</a>)~", false},
    {"href query", R"~(<a href="/index?from={{.From}}">x</a>)~", false},
    {"href path prefix", R"~(<a href="java{{.From}}">x</a>)~", false},
    {"form action", R"~(<form action="{{.From}}"><button formaction="{{.From}}">x</button></form>)~", false},
    {"iframe src", R"~(<iframe src="{{.From}}"></iframe>)~", false},
    {"svg xlink href", R"~(<svg><a xlink:href="{{.From}}"><text>x</text></a></svg>)~", false},
    {"meta refresh", R"~(<meta http-equiv="refresh" content="0;url={{.From}}">)~", true},
    {"meta refresh after", R"~(<meta content="0;url={{.From}}" http-equiv="refresh">)~", true},
    {"meta description", R"~(<meta name="description" content="{{.From}}">)~", false},
    {"svg animate values", R"~(<svg><a><animate attributeName="href" values="{{.From}}"/></a></svg>)~", true},
    {"svg animate to", R"~(<svg><a><animate attributeName="href" to="{{.From}}"/></a></svg>)~", false},
    {"svg animate from", R"~(<svg><a><animate attributeName="href" from='{{.From}}' to="/"/></a></svg>)~", false},
    {"svg set to", R"~(<svg><a><set attributeName="href" to={{.From}} /></a></svg>)~", false},
    // HTML text and attributes around scripts.
    {"text", R"~(<p>{{.From}}</p>)~", false},
    {"title and textarea", R"~(<title>{{.From}}</title><textarea>{{.From}}</textarea>)~", false},
    {"attribute", R"~(<p title="{{.From}}" class='{{.From}}' id={{.From}}>x</p>)~", false},
    {"style element", R"~(<style>p { color: {{.From}} }</style>)~", true},
    {"style attribute", R"~(<p style="color: {{.From}}">x</p>)~", true},
    {"comment", R"~(<!-- {{.From}} -->)~", true},
};

// Each one ends in a call of alert(1) once it gets out of where it was put.
const char* const kHostile[] = {
    "-alert(1)-",
    "\"-alert(1)-\"",
    "'-alert(1)-'",
    "\\\"-alert(1)//",
    "\\'-alert(1)//",
    "`-alert(1)-`",
    "${alert(1)}",
    "*/-alert(1)/*",
    "/-alert(1)//",
    "\n-alert(1)//",
    "\r\n-alert(1)//",
    "\u2028-alert(1)//",
    "\\\r\n\"-alert(1)//",
    "</script><script>alert(1)</script>",
    "<img src=x onerror=alert(1)>",
    "\"><img src=x onerror=alert(1)>",
    "' onmouseover='alert(1)' x='",
    " onmouseover=alert(1) ",
    "javascript:alert(1)",
    " JaVaScRiPt:alert(1)",
    "java\tscript:alert(1)",
    "\x01javascript:alert(1)",
    "javascript%3Aalert(1)",
    "script:alert(1)",
    "0;url=javascript:alert(1)",
    "/x;javascript:alert(1)",
    "&quot;-alert(1)-&quot;",
    "&#39;-alert(1)-&#39;",
    "%22-alert(1)-%22",
    "--><script>alert(1)</script>",
};

constexpr char kHarmless[] = "harmless";

// Runs `argv` with stdout to `out_path`; false when it does not end by
// itself within `limit` (it is then killed) or exits with failure.
bool RunWithDeadline(const std::vector<std::string>& argv, const std::string& out_path,
                     std::chrono::seconds limit, std::string* why) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    *why = "cannot start " + argv[0] + ": " + std::strerror(err);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      *why = argv[0] + " did not finish in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = argv[0] + " failed (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

struct PageResult {
  int trapped = 0;
  int done = 0;
  int scripts = 0;
  std::string notes;
};

TEST(TemplateDiffTest, NoHostileValueRunsInAnyContext) {
  nlohmann::json cases = nlohmann::json::array();
  std::map<std::string, std::string> html_of;  // id -> page
  size_t rendered = 0;
  for (size_t t = 0; t < std::size(kTemplates); ++t) {
    const TemplateCase& tc = kTemplates[t];
    const std::string tmpl = std::string(tc.tmpl) + "<script>done()</script>";
    auto parsed = PageTemplate::Parse(tmpl, "diff.html");
    if (tc.refused) {
      // Accepted anyway: still run below, to show what gets out.
      EXPECT_FALSE(parsed.ok()) << tc.name << ": the engine cannot know this context, yet accepted it";
      if (!parsed.ok()) continue;
    }
    ASSERT_TRUE(parsed.ok()) << tc.name << ": " << parsed.status().message();
    ++rendered;
    auto add = [&](const std::string& id, const std::string& value) {
      std::string out;
      ASSERT_TRUE((*parsed)->Execute({{"Hash", value}, {"Value", value}, {"From", value}, {"BaseUrl", value}},
                                        &out)
                      .ok());
      html_of[id] = out;
      cases.push_back({{"id", id}, {"html", out}});
    };
    add(std::to_string(t) + "/-", kHarmless);
    for (size_t v = 0; v < std::size(kHostile); ++v) add(std::to_string(t) + "/" + std::to_string(v), kHostile[v]);
  }
  ASSERT_GT(rendered, 30u) << "too few contexts rendered for the table to mean much";

  testing::TempDir dir;
  const std::string in_path = dir.File("cases.json");
  const std::string out_path = dir.File("results.jsonl");
  dir.Write("cases.json", cases.dump());
  std::string why;
  ASSERT_TRUE(RunWithDeadline({"node", std::string(GLYPHGATE_SOURCE_DIR) + "/tests/page/template_diff.js", in_path},
                              out_path, std::chrono::seconds(120), &why))
      << why;

  std::map<std::string, PageResult> results;
  std::istringstream lines(testing::ReadFile(out_path));
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json j = nlohmann::json::parse(line);
    PageResult r;
    r.trapped = j.at("trapped").get<int>();
    r.done = j.at("done").get<int>();
    r.scripts = j.at("scripts").get<int>();
    for (const auto& note : j.at("notes")) r.notes += note.get<std::string>() + "; ";
    results[j.at("id").get<std::string>()] = r;
  }
  ASSERT_EQ(results.size(), cases.size());

  for (size_t t = 0; t < std::size(kTemplates); ++t) {
    const std::string prefix = std::to_string(t) + "/";
    if (!html_of.contains(prefix + "-")) continue;  // refused
    const PageResult& harmless = results[prefix + "-"];
    // The harness itself: the harmless page runs to its end.
    EXPECT_EQ(harmless.trapped, 0) << kTemplates[t].name;
    EXPECT_GE(harmless.done, 1) << kTemplates[t].name << ": " << harmless.notes << "\n" << html_of[prefix + "-"];
    for (size_t v = 0; v < std::size(kHostile); ++v) {
      const std::string id = prefix + std::to_string(v);
      const PageResult& r = results[id];
      EXPECT_EQ(r.trapped, 0) << kTemplates[t].name << " let the value out: " << kHostile[v] << "\n" << html_of[id];
      EXPECT_EQ(r.done, harmless.done) << kTemplates[t].name << " changed shape with the value " << kHostile[v]
                                       << ": " << r.notes << "\n" << html_of[id];
    }
  }
}

}  // namespace
}  // namespace glyphgate::page
