// One HTML5 document wrapper for every parse of outside markup (portal pages, mail bodies).
//
// gumbo is run without recording parse errors (each recorded error copies the parser's stack
// of open elements), on a text whose nesting is capped the way browsers cap it: past
// `max_open_elements` open elements a start tag no longer nests deeper, its element becomes a
// sibling of the deepest one. gumbo's tree building costs time in proportion to the depth for
// each token, so without the cap a deeply nested page takes time quadratic in its size.
// Pages that stay below the cap are parsed exactly as written.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct GumboInternalNode;

namespace util::html {

inline constexpr std::size_t max_open_elements = 512;

// The text as the parser is given it when its nesting goes past `limit`: before each start
// tag that would open one element too many, an end tag for the innermost open element (or,
// where no such end tag would take effect, the start tag left out). None when the text stays
// as it is. One pass over the tags, with a model of the parser's stack of open elements; where
// the model may have lost track (a bound of what the parser can hold open passes one and a half
// times `limit`), the rest of the markup is made text. That bound counts every element the
// model closed by a rule it may not follow as gumbo does; only the rules it takes as sure
// (an element closed by its own end tag, by a start tag that implies its end, by a block's
// end tag) stand between any input and a depth past twice `limit`. Start tags in svg or math that bear the names of table parts and
// of the other elements by which gumbo picks its insertion mode are left out: gumbo does not
// tell them from the HTML ones and fails its assertions on some.
std::optional<std::string> cap_nesting(std::string_view page, std::size_t limit = max_open_elements);

// Where the text goes: a whole document, or the content of a <body> element (a fragment).
enum class Context { Document, BodyFragment };

// The parsed tree (gumbo's), malformed markup repaired as browsers do. Owns the tree, its
// memory and the text it points into. Move-only.
class Document {
 public:
  explicit Document(std::string_view page, Context context = Context::Document);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node: the parent of the <html> element (and of comments outside it).
  const GumboInternalNode& document() const;
  // The <html> element.
  const GumboInternalNode& root() const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

}  // namespace util::html
