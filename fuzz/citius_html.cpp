// The portal's page helpers on any page.
#include "citius/html.hpp"
#include "fuzz_input.hpp"

// Results are discarded: what matters is that each helper returns without a crash or a sanitizer
// report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace citius::html;
  const auto page = fuzz::text(data, size);
  (void)page_title(page);
  (void)parse_aspnet_fields(page);
  (void)strip_tag_block(page, "script");
  (void)text_excerpt(page, 200);
  (void)pt_date_to_iso(page);
  (void)normalize_whitespace(page);
  (void)looks_like_erro_page(page, page);
  (void)looks_like_login_page(page);
  (void)looks_like_entrada_page(page, page);
  // Parsed once and kept through the loop, which works on pointers to its nodes.
  Document doc(page);
  (void)input_value(doc, "__VIEWSTATE");
  // The selector mixes a list, a child step, an attribute test and a suffix match.
  for (const auto* node : select_all(doc, "a, td > span, input[name], [id$=\"Tribunal\"]")) {
    (void)element_text(*node);
    (void)attribute(*node, "href");
  }
  return 0;
}
