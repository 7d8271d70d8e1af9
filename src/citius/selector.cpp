/*
 * Parses a selector text into alternatives and tests gumbo nodes against them. The parser moves a
 * single offset through the text, from list to complex selector to compound, and stops at the
 * first error. Matching runs the other way, from right to left: the last compound is tested on the
 * candidate element, the earlier ones on its ancestors. Selection walks the tree in document order
 * by parent pointers and child indexes and tries the match on each node it reaches. The tree is
 * only read, and results point into it, so they last no longer than the gumbo output that owns
 * them.
 */
#include "citius/selector.hpp"

#include <gumbo.h>

#include <cstdint>

#include "util/ascii.hpp"

namespace citius::selector {
namespace {

// ---- parsing -------------------------------------------------------------------------------

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// CSS counts the form feed as a line break too. Neither a string nor an escape in a name may hold
// a raw one.
bool is_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_start(char c) {
  // A plain char may be negative from 0x80 up, hence the cast. Counting all those bytes as letters
  // lets UTF-8 names such as "secção" through without decoding them.
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }

using util::ascii_lower;

// Expects a code point up to 0x10FFFF that is no surrogate; escape replaces others first. For
// example 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each step starts at pos_ and leaves it just past what it consumed. The offset is not reset, so
// one parser serves one call of list(), and the viewed text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // A selector is required on both sides of each comma. For "a," the loop goes round once more
  // after the comma and fails with "expected a selector at offset 2".
  std::expected<std::vector<Complex>, std::string> list() {
    std::vector<Complex> out;
    for (;;) {
      skip_space();
      auto complex = parse_complex();
      if (!complex) return std::unexpected(complex.error());
      out.push_back(std::move(*complex));
      skip_space();
      if (at_end()) return out;
      if (peek() != ',') return fail("unexpected character");
      ++pos_;
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  // Gives '\0' past the end, so lookahead needs no bounds test of its own; has() and at_end() tell
  // the end from a real NUL in the text.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool has(std::size_t ahead) const { return pos_ + ahead < s_.size(); }

  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(std::string(what) + " at offset " + std::to_string(pos_));
  }

  // The result says whether any blank was there, which parse_complex needs to recognise the
  // descendant combinator.
  bool skip_space() {
    const std::size_t start = pos_;
    while (!at_end() && is_css_space(peek())) ++pos_;
    return pos_ != start;
  }

  // Keeps one combinator fewer than compounds, as complex_matches expects. "a > b c" gives the
  // compounds a, b, c and the combinators Child, Descendant.
  std::expected<Complex, std::string> parse_complex() {
    Complex out;
    auto first = parse_compound();
    if (!first) return std::unexpected(first.error());
    out.compounds.push_back(std::move(*first));
    for (;;) {
      // What a blank means depends on what follows: padding before a comma or the end, part of the
      // child combinator before '>', and otherwise the descendant combinator itself.
      const bool spaced = skip_space();
      if (at_end() || peek() == ',') return out;
      Combinator combinator = Combinator::Descendant;
      if (peek() == '>') {
        combinator = Combinator::Child;
        ++pos_;
        skip_space();
      } else if (!spaced) {
        // Reached when a compound is followed directly by something it could not take, as the ':'
        // in "a:hover".
        return fail("unsupported selector syntax");
      }
      auto next = parse_compound();
      if (!next) return std::unexpected(next.error());
      out.combinators.push_back(combinator);
      out.compounds.push_back(std::move(*next));
    }
  }

  // A type or * can only come first; ids, classes and attribute tests follow in any order and
  // number. Blanks are not skipped here, because outside brackets they separate compounds.
  std::expected<Compound, std::string> parse_compound() {
    Compound out;
    bool any = false;
    if (peek() == '*' && has(0)) {
      ++pos_;
      any = true;
    } else if (starts_ident()) {
      out.type = ascii_lower(ident());
      any = true;
    }
    for (;;) {
      if (at_end()) break;
      const char c = peek();
      if (c == '#') {
        ++pos_;
        // An id has to be an identifier, so "#1a" is refused although [id="1a"] is accepted.
        if (!starts_ident()) return fail("expected an id after #");
        out.tests.push_back({"id", AttributeOp::Equals, ident()});
      } else if (c == '.') {
        ++pos_;
        if (!starts_ident()) return fail("expected a class name after .");
        out.classes.push_back(ident());
      } else if (c == '[') {
        ++pos_;
        auto test = parse_attribute();
        if (!test) return std::unexpected(test.error());
        out.tests.push_back(std::move(*test));
      } else {
        break;
      }
      any = true;
    }
    // Refusing an empty compound also ensures that each parsed Complex has at least one, on which
    // the size() - 1 in Selector::matches relies.
    if (!any) return fail(at_end() ? "expected a selector" : "unexpected character");
    return out;
  }

  // Starts just after the '[' and on success consumes the closing ']' as well.
  std::expected<AttributeTest, std::string> parse_attribute() {
    AttributeTest out;
    skip_space();
    if (!starts_ident()) return fail("expected an attribute name");
    out.name = ascii_lower(ident());
    skip_space();
    if (at_end()) return fail("unclosed attribute selector");
    // A bare name leaves op at its default, Exists, so the value is not looked at.
    if (peek() == ']') {
      ++pos_;
      return out;
    }
    if (peek() == '=') {
      out.op = AttributeOp::Equals;
      pos_ += 1;
    } else if (peek(1) == '=' && (peek() == '^' || peek() == '$' || peek() == '*')) {
      // The operator is chosen before pos_ moves, since peek() reads its first character.
      out.op = peek() == '^' ? AttributeOp::Prefix : peek() == '$' ? AttributeOp::Suffix : AttributeOp::Contains;
      pos_ += 2;
    } else {
      return fail("unsupported attribute operator");
    }
    skip_space();
    if (peek() == '"' || peek() == '\'') {
      auto value = string_literal();
      if (!value) return std::unexpected(value.error());
      out.value = std::move(*value);
    } else if (starts_ident()) {
      out.value = ident();
    } else {
      // An unquoted value must be an identifier: [colspan=2] ends here, [colspan="2"] does not.
      return fail("expected an attribute value");
    }
    skip_space();
    if (at_end() || peek() != ']') return fail("expected ] after the attribute value");
    ++pos_;
    return out;
  }

  // A backslash that starts an escape: anything but a line break or the end of the text.
  bool valid_escape(std::size_t ahead) const { return peek(ahead) == '\\' && has(ahead + 1) && !is_newline(peek(ahead + 1)); }

  // Has to be asked before ident(), which would also accept a leading digit or return an empty
  // name. "-x" and "--x" start a name; "-" alone and "-1" do not.
  bool starts_ident() const {
    const char c = peek();
    if (at_end()) return false;
    if (c == '-') {
      return (has(1) && (is_name_start(peek(1)) || peek(1) == '-')) || valid_escape(1);
    }
    return is_name_start(c) || valid_escape(0);
  }

  // After a backslash: a hex code point (with one optional trailing blank) or the next character.
  void escape(std::string& out) {
    // In "\31 a" the digits give 3 * 16 + 1 = 0x31, the character '1', and the blank ends the
    // number and is dropped, so the name is "1a". Without the blank, "\31a" would be the single
    // code point 0x31A.
    if (is_hex(peek())) {
      std::uint32_t cp = 0;
      int digits = 0;
      while (digits < 6 && !at_end() && is_hex(peek())) {
        const char c = peek();
        // is_hex has already passed, so c <= '9' is enough to tell digits from letters; 'F'
        // becomes 'f' and gives 5 + 10 = 15.
        cp = cp * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : ascii_lower(c) - 'a' + 10);
        ++pos_;
        ++digits;
      }
      // CR LF counts as one blank, so both characters go.
      if (peek() == '\r' && peek(1) == '\n') {
        pos_ += 2;
      } else if (!at_end() && is_css_space(peek())) {
        ++pos_;
      }
      // Zero, surrogates and values beyond Unicode become U+FFFD. Six digits reach at most
      // 0xFFFFFF, so cp cannot overflow before this test.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      append_utf8(out, cp);
      return;
    }
    // Callers make sure that a character is left. Of a multi-byte UTF-8 character only the first
    // byte is added here; the caller's loop then takes the rest as ordinary bytes.
    out += peek();
    ++pos_;
  }

  std::string ident() {
    std::string out;
    while (!at_end()) {
      if (valid_escape(0)) {
        ++pos_;
        escape(out);
      } else if (is_name_char(peek())) {
        out += peek();
        ++pos_;
      } else {
        break;
      }
    }
    return out;
  }

  // Starts on the opening quote. The other kind of quote is plain text inside, so "it's" needs no
  // escape.
  std::expected<std::string, std::string> string_literal() {
    const char quote = peek();
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return fail("unclosed string");
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (is_newline(c)) return fail("line break in string");
      if (c == '\\') {
        ++pos_;
        // A backslash at the very end goes back to the loop head, which reports the unclosed
        // string.
        if (at_end()) continue;
        // An escaped line break continues the string on the next line and adds nothing to the
        // value.
        if (peek() == '\r' && peek(1) == '\n') {
          pos_ += 2;
        } else if (is_newline(peek())) {
          ++pos_;
        } else {
          escape(out);
        }
        continue;
      }
      out += c;
      ++pos_;
    }
  }
};

// ---- matching ------------------------------------------------------------------------------

bool is_element(const GumboNode* node) {
  // Gumbo gives template elements a type of their own but keeps their data in v.element too, so a
  // template itself can match.
  return node != nullptr && (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE);
}


// Gumbo has no normalized name for tags it does not know, so theirs is cut from the source text,
// where "<x-foo a=1>" gives "x-foo". That view points into the parsed HTML and keeps its letter
// case, hence the folding comparison in compound_matches.
std::string_view tag_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  if (piece.data == nullptr || piece.length == 0) return {};
  // Shortens the local copy of the piece; the element itself stays unchanged.
  gumbo_tag_from_original_text(&piece);
  return {piece.data, piece.length};
}

// nullptr means that the attribute is absent, which [attr] must tell apart from one that is
// present but empty.
const GumboAttribute* find_attribute(const GumboElement& element, std::string_view name) {
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (util::equal_ascii_fold(attr->name, name)) return attr;
  }
  return nullptr;
}

bool attribute_holds(const AttributeTest& test, std::string_view value) {
  switch (test.op) {
    case AttributeOp::Exists:
      return true;
    case AttributeOp::Equals:
      return value == test.value;
    case AttributeOp::Prefix:
      // An empty operand matches nothing for ^=, $= and *=; without this test it would match any
      // value. Equals has no such test, so [attr=""] finds an empty attribute.
      return !test.value.empty() && value.starts_with(test.value);
    case AttributeOp::Suffix:
      return !test.value.empty() && value.ends_with(test.value);
    case AttributeOp::Contains:
      return !test.value.empty() && value.find(test.value) != std::string_view::npos;
  }
  return false;
}

// Compares whole words, so "row" is found in "odd row" but not in "row-head", which a plain
// substring search would accept.
bool has_class(std::string_view classes, std::string_view wanted) {
  std::size_t i = 0;
  while (i < classes.size()) {
    while (i < classes.size() && is_css_space(classes[i])) ++i;
    std::size_t j = i;
    while (j < classes.size() && !is_css_space(classes[j])) ++j;
    if (j > i && classes.substr(i, j - i) == wanted) return true;
    i = j;
  }
  return false;
}

// The node must have passed is_element, because v is a union and v.element is valid for elements
// and templates only.
bool compound_matches(const Compound& compound, const GumboNode* node) {
  const GumboElement& element = node->v.element;
  if (compound.type && !util::equal_ascii_fold(tag_name(element), *compound.type)) return false;
  for (const auto& test : compound.tests) {
    const GumboAttribute* attr = find_attribute(element, test.name);
    if (attr == nullptr || !attribute_holds(test, attr->value)) return false;
  }
  if (!compound.classes.empty()) {
    const GumboAttribute* attr = find_attribute(element, "class");
    if (attr == nullptr) return false;
    for (const auto& wanted : compound.classes) {
      if (!has_class(attr->value, wanted)) return false;
    }
  }
  return true;
}

// The parent of the root element is the document node, which is no element, so upward walks end
// there with nullptr.
const GumboNode* parent_element(const GumboNode* node) {
  const GumboNode* parent = node->parent;
  return is_element(parent) ? parent : nullptr;
}

// Compounds 0..index of `complex` match with compound `index` on `node`.
bool complex_matches(const Complex& complex, std::size_t index, const GumboNode* node) {
  if (!compound_matches(complex.compounds[index], node)) return false;
  if (index == 0) return true;
  // combinators[index - 1] joins this compound with the one to its left, which is the next to be
  // tested.
  if (complex.combinators[index - 1] == Combinator::Child) {
    const GumboNode* parent = parent_element(node);
    return parent != nullptr && complex_matches(complex, index - 1, parent);
  }
  // Each ancestor is tried, not just the nearest fit. With "a > b c" and the nesting a, b, b, c,
  // the inner b fails because its parent is b, and the outer one then succeeds.
  for (const GumboNode* up = parent_element(node); up != nullptr; up = parent_element(up)) {
    if (complex_matches(complex, index - 1, up)) return true;
  }
  return false;
}

}  // namespace

// Needs a start that is the scope or lies below it. Children come first, then the next sibling,
// then the next sibling of the closest ancestor that has one.
const Node* next_in_order(const Node& start, const Node& scope) {
  const auto children_of = [](const GumboNode* node) -> const GumboVector* {
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
    return nullptr;  // text, comments, and template contents, which are not searched
  };
  const GumboNode* node = &start;
  if (const GumboVector* kids = children_of(node); kids != nullptr && kids->length > 0) {
    return static_cast<const GumboNode*>(kids->data[0]);
  }
  // Stopping at the scope keeps the walk from going on to the scope's own siblings; a scope
  // without children ends it at once.
  while (node != &scope) {
    const GumboNode* parent = node->parent;
    if (parent == nullptr) return nullptr;
    const GumboVector* siblings = children_of(parent);
    const std::size_t next = node->index_within_parent + 1;
    if (siblings != nullptr && next < siblings->length) return static_cast<const GumboNode*>(siblings->data[next]);
    node = parent;
  }
  return nullptr;
}

std::expected<Selector, std::string> Selector::parse(std::string_view text) {
  auto list = Parser(text).list();
  // The message quotes the whole selector before the cause, as in: invalid selector "a,": expected
  // a selector at offset 2.
  if (!list) return std::unexpected("invalid selector \"" + std::string(text) + "\": " + list.error());
  Selector out;
  out.alternatives_ = std::move(*list);
  return out;
}

// One fitting alternative is enough. A default-constructed Selector has none and matches nothing.
bool Selector::matches(const Node& element) const {
  if (!is_element(&element)) return false;
  for (const auto& complex : alternatives_) {
    if (complex_matches(complex, complex.compounds.size() - 1, &element)) return true;
  }
  return false;
}

// The scope limits which elements are returned, not which ancestors count: for "table td" the
// table may be the scope itself or lie above it.
const Node* Selector::select_first(const Node& scope) const {
  for (const GumboNode* node = next_in_order(scope, scope); node != nullptr; node = next_in_order(*node, scope)) {
    if (matches(*node)) return node;
  }
  return nullptr;
}

// Each node is tested once, so an element that fits several alternatives is listed only once.
std::vector<const Node*> Selector::select_all(const Node& scope) const {
  std::vector<const Node*> out;
  for (const GumboNode* node = next_in_order(scope, scope); node != nullptr; node = next_in_order(*node, scope)) {
    if (matches(*node)) out.push_back(node);
  }
  return out;
}

}  // namespace citius::selector
