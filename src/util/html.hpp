// One HTML5 document wrapper for every parse of outside markup (portal pages, mail bodies).
//
// The parser is Nokogiri's maintained fork of gumbo. It stops building the tree once its stack
// of open elements would pass `max_tree_depth`: the cost of each token grows with that stack,
// so the bound keeps every parse linear in the size of its text, whatever the nesting. A page
// that stays within the bound is parsed exactly as the parser alone parses it; one that goes
// past it is reported as too deep, and its partial tree is not to be read as the page.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct GumboInternalNode;

namespace util::html {

// The browsers' own bound on nesting (WebKit and Blink stop nesting at 512 open elements), so
// that any page a browser shows as written is read in full here too; the fork's default, 400,
// would refuse some long threads of quoted mail that browsers still show nested.
inline constexpr unsigned max_tree_depth = 512;

// Where the text goes: a whole document, or the content of a <body> element (a fragment).
enum class Context { Document, BodyFragment };

// The parsed tree, malformed markup repaired as browsers do. Owns the tree and the text it
// points into. Move-only.
class Document {
 public:
  explicit Document(std::string_view page, Context context = Context::Document);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The parser stopped at `max_tree_depth`: the tree holds only what came before that point.
  bool too_deep() const;

  // The document node: the parent of the <html> element (and of comments outside it).
  const GumboInternalNode& document() const;
  // The <html> element (in a fragment: the element whose children are the fragment's nodes).
  const GumboInternalNode& root() const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

// True when the text, parsed as a whole document, goes past `max_tree_depth`.
bool nests_too_deeply(std::string_view page);

// The text of markup without its tags, comments, doctype and the content of script and style
// elements, character references left as written: one pass, for markup the parser refused.
std::string text_without_tags(std::string_view markup);

}  // namespace util::html
