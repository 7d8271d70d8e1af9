// Parsing a portal-sized page and reading its notification grid, in bytes per second; a page
// nested 100,000 deep (the parser stops at its depth bound) and a tag soup beside it. The parser
// beside Debian's gumbo 0.10.1 and lxml: bench/html_parsers.py.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "citius/html.hpp"
#include "citius/notifications.hpp"
#include "util/html.hpp"

namespace {

// A NotCitIndex.aspx-shaped page of about `target` bytes: the portal's head with a view
// state and a script, then one grid row after another.
std::string grid_page(std::size_t target) {
  std::string page =
      "<!DOCTYPE html><html><head><title>CITIUS - Notificações por ler</title>"
      "<script type=\"text/javascript\">var theForm = document.forms['aspnetForm'];</script></head><body>"
      "<form method=\"post\" action=\"./NotCitIndex.aspx\" id=\"aspnetForm\">"
      "<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"" +
      std::string(8000, 'A') + "\" /><table id=\"ctl00_ContentPlaceHolder1_grid\" class=\"grid\">";
  for (int row = 2; page.size() < target; ++row) {
    const std::string id = fmt::format("ctl00_ContentPlaceHolder1_grid_ctl{:02}", row);
    page += fmt::format(
        "<tr class=\"{0}\">\n"
        "  <td><span id=\"{1}_lblOrigem\">Tribunal</span></td>\n"
        "  <td><span id=\"{1}_DataElaboracao\">{2:02}-03-2024</span></td>\n"
        "  <td><span id=\"{1}_NomeActo\">Notificação de despacho</span></td>\n"
        "  <td><span id=\"{1}_NomeTribunal\">Tribunal Judicial da Comarca de Lisboa</span></td>\n"
        "  <td><span id=\"{1}_DescricaoUnidadeOrganica\">Juízo Local Cível - Juiz {3}</span></td>\n"
        "  <td><a href=\"dp.aspx?ID={4}&amp;UNO=1\">{4}/24.0T8LSB</a></td>\n"
        "  <td><span id=\"{1}_DescricaoEspecie\">Ação de Processo Comum</span></td>\n"
        "  <td><span id=\"{1}_IdDoc\">{5}</span></td>\n"
        "  <td><input type=\"image\" name=\"{1}$btnVer\" src=\"img/ver.gif\" /></td>\n"
        "</tr>\n",
        row % 2 == 0 ? "row" : "altrow", id, row % 28 + 1, row % 9 + 1, 1000 + row, 4000000 + row);
  }
  page += "</table></form></body></html>";
  return page;
}

const std::string& page() {
  static const std::string text = grid_page(400 * 1024);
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
