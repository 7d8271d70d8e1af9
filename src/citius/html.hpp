// Page helpers for the portal's ASP.NET WebForms pages: a parsed HTML5 document, element
// lookup by CSS selector, element texts, form input values, the ASP.NET state fields, a date
// converter, a text excerpt for the log, and the tests that recognise the error, login and
// entry pages. Pure functions: no network, no state.
//
// A caller that needs several values of one page parses it once into a Document and queries
// that. The three page tests look at a lower-cased copy of the text and never parse it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/html.hpp"

namespace citius::html {

// A node of the parsed tree (gumbo's GumboNode).
using Node = GumboInternalNode;

// A page parsed as a browser would, malformed markup repaired (the one wrapper of
// util/html.hpp). document() is the document node, root() the <html> element.
using Document = util::html::Document;

// The ASP.NET state of a page; each field empty when the page lacks the input.
struct AspNetFields {
  std::string viewstate;             // "__VIEWSTATE"
  std::string viewstate_generator;   // "__VIEWSTATEGENERATOR"
  std::string event_validation;      // "__EVENTVALIDATION"
};

// First element in document order that matches the CSS selector list (see
// citius/selector.hpp for what is understood). nullptr when nothing matches or when the
// selector does not parse.
const Node* select_first(const Document& doc, std::string_view selector);
// Every matching element in document order; empty when the selector does not parse.
std::vector<const Node*> select_all(const Document& doc, std::string_view selector);

// The element's attribute value as parsed (character references decoded); none when the
// node is not an element or has no such attribute. Attribute names are lower case.
std::optional<std::string_view> attribute(const Node& element, std::string_view name);

// The element's descendant texts in document order, concatenated and trimmed of Unicode
// white space at both ends; inner white space is kept.
std::string element_text(const Node& element);

// The text's pieces between runs of Unicode white space, joined by one blank.
std::string normalize_whitespace(std::string_view text);

// The normalised text of the first <title>; none when absent or empty.
std::optional<std::string> page_title(std::string_view page);

// The value attribute of the first element matching input[name="<name>"], the name put in
// as it is. None when nothing matches, when that first input has no value attribute, or when
// the selector does not parse (a name holding a double quote).
std::optional<std::string> input_value(const Document& doc, std::string_view name);

// "__VIEWSTATE", "__VIEWSTATEGENERATOR" and "__EVENTVALIDATION" of the page, parsed once;
// absent values are empty. Never fails.
AspNetFields parse_aspnet_fields(std::string_view page);

// The page without its "<tag ... </tag>" blocks, found by plain text search on an ASCII
// lower-cased copy (tag given in lower case). An unclosed last block is kept as it is.
std::string strip_tag_block(std::string_view page, std::string_view tag);

// The page's text without style and script blocks: the text nodes joined by blanks,
// white space normalised, cut to at most `limit` characters (code points).
std::string text_excerpt(std::string_view page, std::size_t limit);

// A Portuguese day/month/year date ("5/3/2024", "05-03-2024") as ISO 8601 text at
// midnight UTC ("2024-03-05T00:00:00.000Z"); none for any other form. No calendar check.
std::optional<std::string> pt_date_to_iso(std::string_view text);

// The portal's error page: by the URL ("erro.aspx") or by its phrases.
bool looks_like_erro_page(std::string_view page, std::string_view url);
// The login form: the page mentions both "txtusername" and "txtuserpass" (any ASCII case).
bool looks_like_login_page(std::string_view page);
// The entry page after login: the URL holds "entrada.aspx" and the page is not the login page.
bool looks_like_entrada_page(std::string_view page, std::string_view url);

}  // namespace citius::html
