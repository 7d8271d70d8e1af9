#include "util/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <utility>

namespace util::html {

struct Document::Tree {
  std::string text;  // the tree's nodes point into it
  GumboOutput* output = nullptr;

  Tree(std::string_view page, Context context) : text(page) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_tree_depth = max_tree_depth;
    // Records no errors: a recorded error copies the stack of open elements. The parse itself
    // goes on (stop_on_first_error stays off).
    options.max_errors = 0;
    if (context == Context::BodyFragment) {
      options.fragment_context = "body";
      options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    }
    output = gumbo_parse_with_options(&options, text.data(), text.size());
  }
  ~Tree() { gumbo_destroy_output(output); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};

Document::Document(std::string_view page, Context context) : tree_(std::make_unique<Tree>(page, context)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// Past max_attributes (400) attributes on one element the parser drops the rest and says so;
// the tree is whole otherwise.
bool Document::too_deep() const { return tree_->output->status == GUMBO_STATUS_TREE_TOO_DEEP; }
const GumboInternalNode& Document::document() const { return *tree_->output->document; }
const GumboInternalNode& Document::root() const { return *tree_->output->root; }

bool nests_too_deeply(std::string_view page) { return Document(page).too_deep(); }

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_blind(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// The first "</name" at or after `from`, in any ASCII case; the text's end when none.
std::size_t end_tag_at(std::string_view text, std::size_t from, std::string_view name) {
  for (std::size_t lt = text.find("</", from); lt != std::string_view::npos; lt = text.find("</", lt + 2))
    if (starts_with_blind(text, lt + 2, name)) return lt;
  return text.size();
}

// Tags after which the text goes on on a line of its own.
bool breaks_line(std::string_view name) {
  static constexpr std::array<std::string_view, 16> names = {
      "br", "p", "div", "tr", "li", "table", "blockquote", "pre", "ul", "ol", "h1", "h2", "h3", "h4", "h5", "h6"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string text_without_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t lt = std::min(text.find('<', pos), n);
    out.append(text, pos, lt - pos);
    if (lt == n) break;
    pos = lt + 1;
    if (text.substr(lt, 4) == "<!--") {
      const std::size_t end = text.find("-->", lt + 4);
      pos = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    const bool closing = pos < n && text[pos] == '/';
    const std::size_t name_at = pos + (closing ? 1 : 0);
    const bool declaration = !closing && pos < n && (text[pos] == '!' || text[pos] == '?');
    if (!declaration && !(name_at < n && is_alpha(text[name_at]))) {
      out += '<';  // a "<" that opens no tag is text
      continue;
    }
    std::string name;
    std::size_t at = name_at;
    for (; at < n && (is_alpha(text[at]) || (text[at] >= '0' && text[at] <= '9')); ++at)
      if (name.size() < 16) name += lower(text[at]);
    // The tag ends at the first ">" outside an attribute value in quotes (a quote opens one
    // only right after "=", as the tokenizer has it).
    char quote = 0, last = 0;
    for (; at < n; ++at) {
      const char c = text[at];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '>') break;
      if ((c == '"' || c == '\'') && last == '=') quote = c;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') last = c;
    }
    pos = std::min(at + 1, n);
    if (!closing && (name == "script" || name == "style")) {
      pos = end_tag_at(text, pos, name);
      continue;
    }
    if (breaks_line(name) && !out.empty() && out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace util::html
