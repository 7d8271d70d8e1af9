// Parsing a portal-sized page and reading its notification grid, in bytes per second; a page
// nested 100,000 deep (the parser stops at its depth bound) and a tag soup beside it. The parser
// beside Debian's gumbo 0.10.1 and lxml: bench/html_parsers.py; a page's whole path from the
// response to the grid's rows beside the parser alone: bench/citius_page.cpp.
#include <benchmark/benchmark.h>

#include <string>

#include "citius/html.hpp"
#include "citius/notifications.hpp"
#include "grid_page.hpp"
#include "util/html.hpp"

namespace {

const std::string& page() {
  static const std::string text = bench::grid_page(400 * 1024);
  return text;
}

// The text through the document wrapper, as the parsers read every page.
void parse_document(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    citius::html::Document doc(text);
    benchmark::DoNotOptimize(&doc.root());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseDocument(benchmark::State& state) { parse_document(state, page()); }
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

void BM_NotificationsGrid(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) {
    auto grid = citius::notifications::parse_notifications_grid(page());
    rows = grid.size();
    benchmark::DoNotOptimize(grid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_NotificationsGrid)->Unit(benchmark::kMillisecond);

// 100,000 nested elements, then the grid page's rows.
const std::string& deep_page() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < 50'000; ++i) out += "<div><span class=\"x\">";
    return out + page();
  }();
  return text;
}

void BM_ParseDeepDocument(benchmark::State& state) { parse_document(state, deep_page()); }
BENCHMARK(BM_ParseDeepDocument)->Unit(benchmark::kMillisecond);

// A tag soup of formatting, table and foreign elements.
const std::string& soup_page() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < 8'000; ++i) out += "<path/><tbody><a><b></svg>";
    return out;
  }();
  return text;
}

void BM_ParseSoupDocument(benchmark::State& state) { parse_document(state, soup_page()); }
BENCHMARK(BM_ParseSoupDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
