// A portal-sized page for the parsing benchmarks (citius_parse, html_parsers.py).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace bench {

// A NotCitIndex.aspx-shaped page of about `target` bytes: the portal's head with a view
// state and a script, then one grid row after another.
inline std::string grid_page(std::size_t target) {
  // The view state alone is 8000 bytes, so a target at or below the size of this opening part
  // gives a page with an empty grid.
  std::string page =
      "<!DOCTYPE html><html><head><title>CITIUS - Notificações por ler</title>"
      "<script type=\"text/javascript\">var theForm = document.forms['aspnetForm'];</script></head><body>"
      "<form method=\"post\" action=\"./NotCitIndex.aspx\" id=\"aspnetForm\">"
      "<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"" +
      std::string(8000, 'A') + "\" /><table id=\"ctl00_ContentPlaceHolder1_grid\" class=\"grid\">";
  // Size is checked before each row and counted in UTF-8 bytes, so accented letters count twice.
  // Row 2 gets ids starting ctl00_ContentPlaceHolder1_grid_ctl02, class "row", date 03-03-2024,
  // Juiz 3, case 1002 and document 4000002. The remainders keep days within 1 to 28 and judges
  // within 1 to 9, while case and document numbers never repeat.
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
  // These closing tags come after the last size check, so the page ends past the target by at most
  // one row plus this text.
  page += "</table></form></body></html>";
  return page;
}

}  // namespace bench
