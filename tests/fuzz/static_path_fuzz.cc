// Path resolution of the static file route, over a real directory tree
// whose root holds symbolic links that lead out of it.
// Properties: no crash; nothing outside the served directory is ever sent
// (no content, no listing); no reply header carries a control character.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/percent.h"
#include "http/message.h"
#include "http/static_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "SECRET";

void Write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// <tmp>/outside.txt, <tmp>/outside_dir/SECRET-NAME.txt and the served
// <tmp>/tpl, with links in it that point out and in.
struct Tree {
  fs::path base;
  fs::path root;
  std::unique_ptr<glyphgate::http::StaticFiles> files;

  Tree() {
    std::string templ = (fs::temp_directory_path() / "static_path_fuzz.XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    base = templ;
    root = base / "tpl";
    Write(base / "outside.txt", "SECRET-CONTENT\n");
    Write(base / "outside_dir" / "SECRET-NAME.txt", "SECRET-CONTENT\n");
    Write(base / "tpl.txt", "SECRET-SIBLING\n");
    Write(root / "style.css", "p { color: red }\n");
    Write(root / "captcha.js", "var a = 1;\n");
    Write(root / "sub" / "index.html", "<p>index</p>\n");
    Write(root / "sub" / "a b.txt", "text\n");
    fs::create_symlink("../outside.txt", root / "link-out");
    fs::create_symlink("../outside_dir", root / "dir-out");
    fs::create_symlink(base / "outside.txt", root / "abs-out");
    fs::create_symlink("style.css", root / "link-in");
    fs::create_symlink("../tpl/sub", root / "sub-link");
    files = std::make_unique<glyphgate::http::StaticFiles>("/tpl", root);
    std::atexit([] { std::error_code ec; fs::remove_all(tree().base, ec); });
  }

  static Tree& tree() {
    static Tree* t = new Tree();
    return *t;
  }
};

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tree& tree = Tree::tree();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // First line: the request target after "/tpl", decoded into the path as
  // the server does; second line, if any: a Range header.
  const size_t nl = text.find('\n');
  glyphgate::http::Request req;
  req.method = "GET";
  req.target = "/tpl" + std::string(text.substr(0, nl));
  const std::string_view target = req.target;
  req.path = glyphgate::base::PercentDecodeLenient(target.substr(0, target.find('?')));
  if (nl != std::string_view::npos) req.headers.emplace("Range", std::string(text.substr(nl + 1)));
  glyphgate::http::Response res;
  tree.files->Serve(req, res);
  if (text.find(kSecret) == std::string_view::npos && res.body.find(kSecret) != std::string::npos) {
    std::abort();  // a file or a name from outside the root
  }
  for (const auto& [name, value] : res.headers) {
    if (HasControl(name) || HasControl(value)) std::abort();
  }
  return 0;
}
