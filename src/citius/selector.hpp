// A small CSS selector matcher over the gumbo tree, for the portal page parsers.
//
// Understood: type selectors (and *), #id, .class, [attr], [attr="v"], [attr^="v"],
// [attr$="v"], [attr*="v"] with single or double quotes (or a bare identifier), CSS escapes
// in names and strings, the descendant (blank) and child (>) combinators, and selector lists
// (a, b). Anything else (pseudo-classes, sibling combinators, other attribute operators,
// namespaces) does not parse. Type and attribute names match without regard to ASCII case;
// ids, classes and attribute values match exactly.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;

namespace citius::selector {

using Node = GumboInternalNode;

enum class AttributeOp { Exists, Equals, Prefix, Suffix, Contains };

struct AttributeTest {
  std::string name;   // lower case
  AttributeOp op = AttributeOp::Exists;
  std::string value;
};

// One compound selector: all of its tests hold for the element.
struct Compound {
  std::optional<std::string> type;  // lower case; none for * or no type
  std::vector<AttributeTest> tests;  // #id is kept as [id="..."]
  std::vector<std::string> classes;  // .class: one of the class attribute's words
};

enum class Combinator { Descendant, Child };

// Compounds left to right; combinators[i] joins compounds[i] and compounds[i + 1].
struct Complex {
  std::vector<Compound> compounds;
  std::vector<Combinator> combinators;
};

// The node after `node` in document order, staying below `scope`; nullptr past the last
// one. Template contents are skipped.
const Node* next_in_order(const Node& node, const Node& scope);

// A parsed selector list.
class Selector {
 public:
  // The parsed list, or why the text is not a selector this matcher understands.
  static std::expected<Selector, std::string> parse(std::string_view text);

  // Whether an element node matches any selector of the list.
  bool matches(const Node& element) const;
  // The first element below `scope` (the scope itself excluded) that matches, in document
  // order; nullptr when none. Template contents are not searched.
  const Node* select_first(const Node& scope) const;
  // Every matching element below `scope`, in document order.
  std::vector<const Node*> select_all(const Node& scope) const;

  const std::vector<Complex>& alternatives() const { return alternatives_; }

 private:
  std::vector<Complex> alternatives_;
};

}  // namespace citius::selector
