// What the captcha page costs: rendering the shipped page
// (deploy/tpl/index.html) for one visitor, with the proof of work on and
// off; parsing it afresh (what an edit of the file costs once); and a load
// that finds it in the cache (what every /index pays before rendering).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "page/file_cache.h"
#include "page/template.h"

namespace {

using glyphgate::page::PageTemplate;
using glyphgate::page::TemplateCache;
using glyphgate::page::TemplateData;

const std::string kPath = std::string(GLYPHGATE_SOURCE_DIR) + "/deploy/tpl/index.html";

std::string PageText() {
  std::ifstream in(kPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::shared_ptr<const PageTemplate> Page() {
  auto parsed = PageTemplate::Parse(PageText(), "index.html");
  if (!parsed.ok()) {
    std::cerr << parsed.status().message() << "\n";
    std::abort();
  }
  return *parsed;
}

void BM_PageExecute(benchmark::State& state) {
  const std::shared_ptr<const PageTemplate> page = Page();
  const TemplateData data = {{"Hash", "3q2+7w6pQk2YbW1v"},
                             {"From", "aHR0cHM6Ly9leGFtcGxlLmNvbS9wYXRoP3E9MSZyPTI="},
                             {"BaseUrl", "/captcha"},
                             {"PowBits", state.range(0) ? "18" : ""}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(page->Execute(data, &out).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_PageExecute)->Arg(0)->Arg(1);

void BM_PageParse(benchmark::State& state) {
  const std::string text = PageText();
  for (auto _ : state) benchmark::DoNotOptimize(PageTemplate::Parse(text, "index.html").ok());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PageParse);

void BM_PageLoadCached(benchmark::State& state) {
  TemplateCache pages;
  if (!pages.Load(kPath).ok()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(pages.Load(kPath).ok());
}
BENCHMARK(BM_PageLoadCached);

}  // namespace

BENCHMARK_MAIN();
