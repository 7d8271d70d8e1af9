// The portal's page helpers on any page; and the page as a whole document and as the content
// of a body (the portal's tree answers), whose trees never nest past the parser's bound.
#include <gumbo.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "citius/html.hpp"
#include "fuzz_input.hpp"

namespace {

// The tree's depth, the document node at 0.
std::size_t depth_of(const GumboNode& top) {
  std::size_t most = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> open{{&top, 0}};
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    const GumboVector* children = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                  : node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE
                                      ? &node->v.element.children
                                      : nullptr;
    if (children == nullptr) continue;
    most = std::max(most, depth);
    for (unsigned i = 0; i < children->length; ++i)
      open.push_back({static_cast<const GumboNode*>(children->data[i]), depth + 1});
  }
  return most;
}

}  // namespace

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
  for (auto context : {util::html::Context::Document, util::html::Context::BodyFragment}) {
    Document doc(page, context);
    // A stopped tree holds, last, the one element that went past the bound.
    if (depth_of(doc.document()) > util::html::max_tree_depth + (doc.too_deep() ? 1 : 0)) __builtin_trap();
    (void)input_value(doc, "__VIEWSTATE");
    for (const auto* node : select_all(doc, "a, td > span, span.process, input[name], [id$=\"Tribunal\"]")) {
      (void)element_text(*node);
      (void)attribute(*node, "href");
    }
  }
  (void)util::html::text_without_tags(page);
  return 0;
}
