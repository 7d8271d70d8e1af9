/*
 * Turns page text into plain values. Lookups parse the page with gumbo, find elements through
 * selector::Selector and read attributes or text nodes, while strip_tag_block and the three page
 * tests search the raw text without parsing. Nodes and attribute views point into the Document's
 * tree, so a caller must keep the Document alive while using them; functions that take page text
 * build their own Document and return owned strings. A selector that does not parse gives the same
 * answer as one that matches nothing.
 */
#include "citius/html.hpp"

#include <gumbo.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "citius/selector.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace citius::html {
namespace {

using util::ascii_lower;
using util::utf8::decode_at;
using util::utf8::is_white_space;
using util::utf8::trim;

// ---- Text ----------------------------------------------------------------------------------

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// ---- tree walking --------------------------------------------------------------------------

bool is_text(const GumboNode* node) {
  // White-space nodes count as text: without them "<b>a</b> <b>b</b>" would read "ab". The three
  // types share the union member v.text, which for_each_text reads without a further test.
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// Calls `visit` with every text node of `top` (or `top` itself), in document order. The
// walk does not recurse: page markup can nest deeper than the stack allows.
template <class Visit>
void for_each_text(const GumboNode& top, Visit&& visit) {
  // Passing `top` as the bound keeps the walk inside its subtree, so an element's text does not
  // run on into its siblings.
  for (const GumboNode* node = &top; node != nullptr; node = selector::next_in_order(*node, top)) {
    if (is_text(node)) visit(std::string_view(node->v.text.text));
  }
}

}  // namespace

// ---- element lookup ------------------------------------------------------------------------

const Node* select_first(const Document& doc, std::string_view selector) {
  auto parsed = selector::Selector::parse(selector);
  if (!parsed) return nullptr;
  return parsed->select_first(doc.document());
}

std::vector<const Node*> select_all(const Document& doc, std::string_view selector) {
  auto parsed = selector::Selector::parse(selector);
  if (!parsed) return {};
  return parsed->select_all(doc.document());
}

std::optional<std::string_view> attribute(const Node& element, std::string_view name) {
  // A template element has its own node type but fills the same v.element. For other types that
  // union member does not hold attributes, so they leave here.
  if (element.type != GUMBO_NODE_ELEMENT && element.type != GUMBO_NODE_TEMPLATE) return std::nullopt;
  const GumboVector& attrs = element.v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    // strncmp stops at the end of a shorter attribute name, so the character at name.size() is
    // read only after that many have matched. Testing it for the terminator keeps "value" from
    // matching a longer name that starts the same way.
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    // Compared in place: an attribute's name is not measured first (most are not the name).
    if (std::strncmp(attr->name, name.data(), name.size()) == 0 && attr->name[name.size()] == '\0')
      return std::string_view(attr->value);
  }
  return std::nullopt;
}

// ---- texts ---------------------------------------------------------------------------------

std::string element_text(const Node& element) {
  std::string all;
  for_each_text(element, [&](std::string_view text) { all += text; });
  const std::string_view kept = trim(all);
  // Equal sizes mean nothing was trimmed, so the string is returned without a second copy.
  if (kept.size() == all.size()) return all;
  return std::string(kept);
}

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [cp, len] = decode_at(text, pos);
    if (is_white_space(cp)) {
      // A blank is only noted here and written before the next visible character. Leading white
      // space is dropped because `out` is still empty, and trailing white space because no
      // character follows: "  a \n b " gives "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::optional<std::string> page_title(std::string_view page) {
  const Document doc(page);
  const Node* title = select_first(doc, "title");
  if (title == nullptr) return std::nullopt;
  std::string text = normalize_whitespace(element_text(*title));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> input_value(const Document& doc, std::string_view name) {
  std::string selector = "input[name=\"";
  selector += name;
  selector += "\"]";
  const Node* input = select_first(doc, selector);
  if (input == nullptr) return std::nullopt;
  // An attribute that is present but empty gives an empty string, which differs from none.
  auto value = attribute(*input, "value");
  if (!value) return std::nullopt;
  return std::string(*value);
}

AspNetFields parse_aspnet_fields(std::string_view page) {
  const Document doc(page);
  // Here value_or merges the two cases: a missing input and an empty one both end as "".
  return AspNetFields{
      input_value(doc, "__VIEWSTATE").value_or(""),
      input_value(doc, "__VIEWSTATEGENERATOR").value_or(""),
      input_value(doc, "__EVENTVALIDATION").value_or(""),
  };
}

std::string strip_tag_block(std::string_view page, std::string_view tag) {
  // Lowering ASCII letters keeps the length, so positions found in the copy are valid in `page`,
  // from which the output is taken with its case intact.
  const std::string lowered = ascii_lower(page);
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = lowered.find(open, pos);
    if (start == std::string::npos) break;
    out.append(page.substr(pos, start - pos));
    const std::size_t end = lowered.find(close, start + open.size());
    if (end == std::string::npos) {
      // Going back to the start of the unclosed block lets the final append copy it with the rest
      // of the page.
      pos = start;
      break;
    }
    // The search for the closing tag leaves out its '>', which is skipped next. In
    // "a<style>x</style>b" the block starts at 1 and the close at 9, so pos becomes 16, then 17,
    // and the result is "ab".
    pos = end + close.size();
    if (pos < page.size() && page[pos] == '>') ++pos;
  }
  out.append(page.substr(pos));
  return out;
}

std::string text_excerpt(std::string_view page, std::size_t limit) {
  // The blocks go before parsing because their contents would otherwise be text nodes in the tree
  // and end up in the excerpt.
  const std::string stripped = strip_tag_block(strip_tag_block(page, "style"), "script");
  const Document doc(stripped);
  std::string joined;
  bool first = true;
  for_each_text(doc.root(), [&](std::string_view text) {
    // The blank keeps the texts of neighbouring elements apart, so two cells "a" and "b" read "a
    // b"; normalising later collapses any surplus.
    if (!first) joined += ' ';
    joined += text;
    first = false;
  });
  std::string normal = normalize_whitespace(joined);
  std::size_t pos = 0;
  // `count` counts code points while `pos` moves by their byte lengths, so the cut never splits a
  // character.
  for (std::size_t count = 0; pos < normal.size() && count < limit; ++count) pos += decode_at(normal, pos).second;
  normal.resize(pos);
  return normal;
}

std::optional<std::string> pt_date_to_iso(std::string_view text) {
  const std::string_view date = trim(text);
  if (date.empty()) return std::nullopt;
  char separator = 0;
  // The slash wins when both separators occur: "5/3-2024" splits into two parts and is refused.
  if (contains(date, "/")) {
    separator = '/';
  } else if (contains(date, "-")) {
    separator = '-';
  } else {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const std::size_t next = date.find(separator, pos);
    // Empty pieces are kept, so "5//2024" still has three parts and is refused below for its empty
    // month.
    parts.push_back(date.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  const auto all_digits = [](std::string_view part) {
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  const std::string_view day = parts[0], month = parts[1], year = parts[2];
  // Empty parts must be refused here, since all_digits is true for an empty part.
  if (day.empty() || day.size() > 2 || month.empty() || month.size() > 2 || year.size() != 4) return std::nullopt;
  if (!all_digits(day) || !all_digits(month) || !all_digits(year)) return std::nullopt;
  const auto pad = [](std::string_view part) { return part.size() == 1 ? "0" + std::string(part) : std::string(part); };
  return std::string(year) + "-" + pad(month) + "-" + pad(day) + "T00:00:00.000Z";
}

// ---- page tests ----------------------------------------------------------------------------

bool looks_like_erro_page(std::string_view page, std::string_view url) {
  if (util::contains_ascii_fold(url, "erro.aspx")) return true;
  // Folding covers ASCII letters only, so the accented and unaccented spellings are searched
  // separately.
  return util::contains_ascii_fold(page, "citius - erro inesperado") ||
         util::contains_ascii_fold(page, "não foi possível processar o pedido") ||
         util::contains_ascii_fold(page, "nao foi possivel processar o pedido");
}

bool looks_like_login_page(std::string_view page) {
  return util::contains_ascii_fold(page, "txtusername") && util::contains_ascii_fold(page, "txtuserpass");
}

bool looks_like_entrada_page(std::string_view page, std::string_view url) {
  // The URL alone is not enough, as the login form may be what was served under it.
  return util::contains_ascii_fold(url, "entrada.aspx") && !looks_like_login_page(page);
}

}  // namespace citius::html
