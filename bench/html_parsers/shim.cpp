// The program's HTML parse (util::html::Document) as a C function, and the grid page, for
// html_parsers.py to call beside the other parsers in one process.
#include <cstddef>
#include <string>

#include "../grid_page.hpp"
#include "util/html.hpp"

extern "C" {

// 1 when the text parses whole (within the depth bound), 0 otherwise.
__attribute__((visibility("default"))) int tv_html_parse(const char* text, std::size_t size) {
  const util::html::Document doc(std::string_view(text, size));
  return !doc.too_deep() && &doc.root() != nullptr ? 1 : 0;
}

__attribute__((visibility("default"))) const char* tv_grid_page(std::size_t* size) {
  static const std::string page = bench::grid_page(400 * 1024);
  *size = page.size();
  return page.data();
}
}
