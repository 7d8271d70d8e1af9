// Parsing a portal-sized page and reading its notification grid, in bytes per second; and a
// page nested 100,000 deep beside it, through the document wrapper and through gumbo alone
// (the anchor: gumbo's own time for the text the wrapper hands it).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <gumbo.h>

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

// gumbo alone (no error records) on `text`, the bytes counted being those of `counted`.
void parse_with_gumbo_alone(benchmark::State& state, const std::string& text, std::size_t counted) {
  for (auto _ : state) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
    benchmark::DoNotOptimize(output);
    gumbo_destroy_output(&options, output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * counted));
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

// The anchor: gumbo alone on the text as capped, and the cap's own pass.
void BM_GumboOnCappedDeepText(benchmark::State& state) {
  static const std::string capped = util::html::cap_nesting(deep_page()).value();
  parse_with_gumbo_alone(state, capped, deep_page().size());
}
BENCHMARK(BM_GumboOnCappedDeepText)->Unit(benchmark::kMillisecond);

void BM_CapNestingPass(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(util::html::cap_nesting(deep_page()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * deep_page().size()));
}
BENCHMARK(BM_CapNestingPass)->Unit(benchmark::kMillisecond);

// A tag soup of the shape that leads a model of the tree builder astray, and gumbo alone on
// it (as written) for the anchor.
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

void BM_GumboOnSoupText(benchmark::State& state) { parse_with_gumbo_alone(state, soup_page(), soup_page().size()); }
BENCHMARK(BM_GumboOnSoupText)->Unit(benchmark::kMillisecond);

// gumbo alone on the grid page: the anchor of BM_ParseDocument.
void BM_GumboOnGridPage(benchmark::State& state) { parse_with_gumbo_alone(state, page(), page().size()); }
BENCHMARK(BM_GumboOnGridPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
