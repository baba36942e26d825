// The page template engine: random template text, rendered with values
// drawn from the input.
// Properties: no crash; a refused template names itself and a line that
// exists; a value never lands unescaped: every escaper turns < > ' into
// something else (entity, %XX, \uXXXX), and the engine emits each literal
// piece of the template at most once, so the page holds no more of these
// characters than the template text does, whatever the values hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "page/template.h"

namespace {

size_t Count(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using glyphgate::page::PageTemplate;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The template, then after a NUL byte the values, one per line (missing
  // ones get hostile defaults).
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  std::string_view rest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto parsed = PageTemplate::Parse(text, "fuzz.html");
  if (!parsed.ok()) {
    const std::string& m = parsed.status().message();
    constexpr std::string_view kPrefix = "template: fuzz.html:";
    if (m.rfind(kPrefix, 0) != 0) std::abort();
    const size_t colon = m.find(':', kPrefix.size());
    if (colon == std::string::npos || colon == kPrefix.size()) std::abort();
    const std::string line = m.substr(kPrefix.size(), colon - kPrefix.size());
    if (line.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (std::stoull(line) < 1 || std::stoull(line) > Count(text, '\n') + 1) std::abort();
    return 0;
  }
  glyphgate::page::TemplateData values = {
      {"Hash", "</script><b x='1'>"},
      {"Value", "javascript:alert(1)//'\"<>"},
      {"From", "-alert(1)-'\"\\\r\n\xe2\x80\xa8`${x}</x>"},
      {"BaseUrl", " data:text/html,<svg onload=x>'"},
  };
  for (const char* name : {"Hash", "Value", "From", "BaseUrl"}) {
    if (rest.empty()) break;
    const size_t nl = rest.find('\n');
    values[name] = std::string(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string out;
  if (!(*parsed)->Execute(values, &out).ok()) std::abort();
  for (char c : {'<', '>', '\''}) {
    if (Count(out, c) > Count(text, c)) std::abort();
  }
  return 0;
}
