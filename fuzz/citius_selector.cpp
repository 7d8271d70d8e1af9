// A selector text, and the parsed selector matched against a page: the text before the first
// NUL byte is the selector, the rest the page.
#include "citius/html.hpp"
#include "citius/selector.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector_text, page] = fuzz::split(fuzz::text(data, size));
  auto selector = citius::selector::Selector::parse(selector_text);
  if (!selector) return 0;
  citius::html::Document doc(page.empty() ? std::string_view("<p id=a class='b c'><i x=y>t</i></p>") : page);
  const auto all = selector->select_all(doc.document());
  const auto* first = selector->select_first(doc.document());
  if ((first == nullptr) != all.empty() || (first != nullptr && first != all.front())) __builtin_trap();
  for (const auto* node : all)
    if (!selector->matches(*node)) __builtin_trap();
  return 0;
}
