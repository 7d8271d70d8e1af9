#include "util/html.hpp"

#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util::html {
namespace {

// ---- the tags as the tree builder groups them ------------------------------------------------

enum : std::uint16_t {
  kVoid = 1 << 0,        // never open: br, img, input ...
  kSpecial = 1 << 1,     // stops the search of an end tag of an ordinary element
  kFormatting = 1 << 2,  // kept in the list of active formatting elements, reopened later
  kMarker = 1 << 3,      // a cell, caption or object: formatting elements inside it end with it
  kScope = 1 << 4,       // the edge of an element "in scope"
  kClosesP = 1 << 5,     // its start tag closes an open <p>
  kRawText = 1 << 6,     // its content is text up to its end tag
  kHeading = 1 << 7,
  kForeign = 1 << 8,     // svg, math: "/>" closes an element inside them
  kFrame = 1 << 9,       // html, head, body, frameset: never closed by an end tag here
};

std::uint16_t category(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_FRAME: case GUMBO_TAG_IMAGE:
      return kVoid | kSpecial;
    case GUMBO_TAG_A: case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_CODE: case GUMBO_TAG_EM:
    case GUMBO_TAG_FONT: case GUMBO_TAG_I: case GUMBO_TAG_NOBR: case GUMBO_TAG_S: case GUMBO_TAG_SMALL:
    case GUMBO_TAG_STRIKE: case GUMBO_TAG_STRONG: case GUMBO_TAG_TT: case GUMBO_TAG_U:
      return kFormatting;
    case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION: case GUMBO_TAG_APPLET: case GUMBO_TAG_MARQUEE:
    case GUMBO_TAG_OBJECT: case GUMBO_TAG_TEMPLATE:
      return kMarker | kScope | kSpecial;
    case GUMBO_TAG_TABLE:
      return kScope | kSpecial;
    case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD: case GUMBO_TAG_BODY: case GUMBO_TAG_FRAMESET:
      return kFrame | kScope | kSpecial;
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
      return kHeading | kClosesP | kSpecial;
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR: case GUMBO_TAG_DIV: case GUMBO_TAG_DL:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_UL:
    case GUMBO_TAG_PRE: case GUMBO_TAG_LISTING: case GUMBO_TAG_FORM:
      return kClosesP | kSpecial;
    // noscript holds markup: the parser runs without scripting.
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME: case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_TITLE: case GUMBO_TAG_PLAINTEXT:
      return kRawText | kSpecial;
    case GUMBO_TAG_SVG: case GUMBO_TAG_MATH:
      return kForeign;
    case GUMBO_TAG_BUTTON: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_DD: case GUMBO_TAG_DT: case GUMBO_TAG_LI:
    case GUMBO_TAG_SELECT: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT: case GUMBO_TAG_THEAD: case GUMBO_TAG_TR:
      return kSpecial;
    default:
      return 0;
  }
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- the model of the parser's stack -----------------------------------------------------------

struct Open {
  GumboTag tag;
  std::uint16_t cat;
  std::string name;  // lower case
  std::string key;   // formatting elements: name and attributes, as the parser compares them
  bool foreign = false;  // an element of svg or math
  std::size_t doubted = 0;  // elements the model closed inside it that the parser may keep open
  enum class Space : std::uint8_t { html, svg, math } space = Space::html;
  bool integration = false;    // an element of svg or math whose content is HTML again
  bool in_select = false;      // inside a select, with no template between
  bool under_foreign = false;  // inside an element of svg or math
};

// The value of the attribute `wanted` (lower case) in a start tag's attributes, by the rules
// of tag_end; the first one counts.
std::optional<std::string> attribute(std::string_view attributes, std::string_view wanted) {
  const std::size_t n = attributes.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (is_space(attributes[pos]) || attributes[pos] == '/' || attributes[pos] == '>') {
      ++pos;
      continue;
    }
    const std::size_t name_start = pos++;
    while (pos < n && !is_space(attributes[pos]) && attributes[pos] != '/' && attributes[pos] != '>' &&
           attributes[pos] != '=')
      ++pos;
    std::string name(attributes.substr(name_start, pos - name_start));
    for (char& c : name) c = lower(c);
    while (pos < n && is_space(attributes[pos])) ++pos;
    std::optional<std::string> value;
    if (pos < n && attributes[pos] == '=') {
      ++pos;
      while (pos < n && is_space(attributes[pos])) ++pos;
      std::size_t start = pos, end;
      if (pos < n && (attributes[pos] == '"' || attributes[pos] == '\'')) {
        start = pos + 1;
        end = std::min(attributes.find(attributes[pos], start), n);
        pos = std::min(end + 1, n);
      } else {
        while (pos < n && !is_space(attributes[pos]) && attributes[pos] != '>') ++pos;
        end = pos;
      }
      value = std::string(attributes.substr(start, end - start));
    }
    if (name == wanted) return value.value_or("");
  }
  return std::nullopt;
}

// Whether an element of svg or math holds HTML: svg's foreignObject, desc and title, math's
// text elements, and an annotation-xml that says its content is HTML.
bool integration_point(Open::Space space, const std::string& name, std::string_view attributes) {
  if (space == Open::Space::svg) return name == "foreignobject" || name == "desc" || name == "title";
  if (space != Open::Space::math) return false;
  for (const char* text : {"mi", "mo", "mn", "ms", "mtext"})
    if (name == text) return true;
  if (name != "annotation-xml") return false;
  std::string encoding = attribute(attributes, "encoding").value_or("");
  for (char& c : encoding) c = lower(c);
  return encoding == "text/html" || encoding == "application/xhtml+xml";
}

// An HTML start tag that ends the svg or math it appears in.
bool breaks_out_of_foreign(GumboTag tag, std::string_view attributes) {
  switch (tag) {
    case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BODY: case GUMBO_TAG_BR:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_CODE: case GUMBO_TAG_DD: case GUMBO_TAG_DIV: case GUMBO_TAG_DL:
    case GUMBO_TAG_DT: case GUMBO_TAG_EM: case GUMBO_TAG_EMBED: case GUMBO_TAG_H1: case GUMBO_TAG_H2:
    case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HEAD:
    case GUMBO_TAG_HR: case GUMBO_TAG_I: case GUMBO_TAG_IMG: case GUMBO_TAG_LI: case GUMBO_TAG_LISTING:
    case GUMBO_TAG_MENU: case GUMBO_TAG_META: case GUMBO_TAG_NOBR: case GUMBO_TAG_OL: case GUMBO_TAG_P:
    case GUMBO_TAG_PRE: case GUMBO_TAG_RUBY: case GUMBO_TAG_S: case GUMBO_TAG_SMALL: case GUMBO_TAG_SPAN:
    case GUMBO_TAG_STRONG: case GUMBO_TAG_STRIKE: case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TT: case GUMBO_TAG_U: case GUMBO_TAG_UL: case GUMBO_TAG_VAR:
      return true;
    case GUMBO_TAG_FONT: {
      std::string lowered(attributes);
      for (char& c : lowered) c = lower(c);
      return lowered.find("color") != std::string::npos || lowered.find("face") != std::string::npos ||
             lowered.find("size") != std::string::npos;
    }
    default:
      return false;
  }
}

// Rows, cells and the other parts of a table, which mean something only inside one.
bool table_part(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_TBODY: case GUMBO_TAG_TD:
    case GUMBO_TAG_TFOOT: case GUMBO_TAG_TH: case GUMBO_TAG_THEAD: case GUMBO_TAG_TR:
      return true;
    default:
      return false;
  }
}

// The names by which the parser picks its insertion mode from the stack of open elements.
bool resets_mode(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SELECT: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TABLE: case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD:
    case GUMBO_TAG_BODY: case GUMBO_TAG_FRAMESET:
      return true;
    default:
      return table_part(tag);
  }
}

// A model of what gumbo keeps open, close enough to bound it from above: elements on the stack,
// and formatting elements that were closed by an end tag of an outer element (the parser keeps
// them in its list and reopens them at the next text; at most three of one kind per cell).
class Model {
 public:
  explicit Model(std::size_t limit) : limit_(limit), levels_(1) {}

  std::size_t depth() const { return stack_.size() + ghosts_; }
  bool full() const { return depth() >= limit_; }
  // Past this the model may be too far from the parser to trust: the depth, and every element
  // it took off the stack by a rule it may not follow as the parser does (an end tag that
  // closed more than the innermost element, on a road of formatting, unknown or foreign
  // elements; the way out of svg and math; </form>). Nothing else opens elements in the
  // parser: only start tags open them, reopening a formatting element takes it from the
  // parser's list onto the stack, and the parser's other repairs replace or move elements.
  // Elements taken off so are counted until an element that held them is surely closed.
  std::size_t bound() const { return depth() + doubted_; }
  // The next start tag goes into svg or math content.
  bool in_foreign() const { return !stack_.empty() && stack_.back().foreign && !stack_.back().integration; }
  bool in_table() const { return tables_ > 0; }
  // The parser reads the table itself, not a cell or caption of it: the nearest table, section
  // or row comes before any cell, caption or template (what it puts before the table in the
  // meantime does not change that).
  bool directly_in_table() const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const GumboTag t = stack_[i].foreign ? GUMBO_TAG_UNKNOWN : stack_[i].tag;
      if (t == GUMBO_TAG_TABLE || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT ||
          t == GUMBO_TAG_TR)
        return true;
      if (t == GUMBO_TAG_TD || t == GUMBO_TAG_TH || t == GUMBO_TAG_CAPTION || t == GUMBO_TAG_TEMPLATE) return false;
    }
    return false;
  }
  // The parser is in a select: it takes few start tags there and leaves out the rest.
  bool in_select() const { return !stack_.empty() && stack_.back().in_select; }
  // An element of svg or math is open, the innermost one or one further out.
  bool under_foreign() const { return !stack_.empty() && (stack_.back().foreign || stack_.back().under_foreign); }
  // The select's end, as the parser reads <select>, <input>, <keygen> or <textarea> in it.
  void close_select() { close_nearest({GUMBO_TAG_SELECT}, 0, GUMBO_TAG_TEMPLATE); }

  // An HTML start tag in svg or math first closes every foreign element down to the nearest
  // HTML one.
  void break_out_of_foreign() {
    std::size_t i = stack_.size();
    while (i > 0 && stack_[i - 1].foreign) --i;
    if (i < stack_.size()) pop_to(i, true);
  }
  const Open* top() const { return stack_.empty() ? nullptr : &stack_.back(); }

  // `attributes`: the start tag's, for what they say of an element of svg or math.
  void push(Open open, std::string_view attributes = {}) {
    const Open* parent = top();
    if (in_foreign()) {
      // In math's annotation-xml an svg element starts svg; anything else stays in its parent's space.
      const bool svg_in_annotation =
          parent->space == Open::Space::math && parent->name == "annotation-xml" && open.tag == GUMBO_TAG_SVG;
      open.space = svg_in_annotation ? Open::Space::svg : parent->space;
    } else if (open.tag == GUMBO_TAG_SVG) {
      open.space = Open::Space::svg;
    } else if (open.tag == GUMBO_TAG_MATH) {
      open.space = Open::Space::math;
    }
    open.integration = integration_point(open.space, open.name, attributes);
    open.in_select = open.tag == GUMBO_TAG_SELECT || (parent && parent->in_select && open.tag != GUMBO_TAG_TEMPLATE);
    open.under_foreign = parent && (parent->foreign || parent->under_foreign);
    open.foreign = in_foreign() || (open.cat & kForeign);
    if (open.cat & kMarker) levels_.emplace_back();
    if (open.tag == GUMBO_TAG_TABLE) ++tables_;
    if (open.tag == GUMBO_TAG_FORM && templates_ == 0) form_pointer_ = true;
    if (open.tag == GUMBO_TAG_TEMPLATE) ++templates_;
    stack_.push_back(std::move(open));
  }
  // Pops the innermost element as closed by its own end tag.
  void pop_top() { pop_to(stack_.size() - 1, false); }

  // What a start tag closes before it opens (implied end tags).
  void before_start(GumboTag tag, std::uint16_t cat) {
    if (cat & kClosesP) close_nearest({GUMBO_TAG_P}, kScope, GUMBO_TAG_BUTTON);
    if ((cat & kHeading) && top() && (top()->cat & kHeading)) pop_top();
    switch (tag) {
      case GUMBO_TAG_LI: close_item({GUMBO_TAG_LI}); break;
      case GUMBO_TAG_DD: case GUMBO_TAG_DT: close_item({GUMBO_TAG_DD, GUMBO_TAG_DT}); break;
      case GUMBO_TAG_TD: case GUMBO_TAG_TH: close_in_table({GUMBO_TAG_TD, GUMBO_TAG_TH}); break;
      // A row closes the row before it, a section the section before it, with what they hold.
      case GUMBO_TAG_TR: close_in_table({GUMBO_TAG_TR}); break;
      case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT:
        close_in_table({GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
        break;
      case GUMBO_TAG_OPTION:
        if (top() && top()->tag == GUMBO_TAG_OPTION) pop_top();
        break;
      case GUMBO_TAG_OPTGROUP:
        if (top() && top()->tag == GUMBO_TAG_OPTION) pop_top();
        if (top() && top()->tag == GUMBO_TAG_OPTGROUP) pop_top();
        break;
      // A link or nobr closes an open one as its end tag would.
      case GUMBO_TAG_A: case GUMBO_TAG_NOBR: end_formatting(tag, gumbo_normalized_tagname(tag)); break;
      case GUMBO_TAG_BUTTON: close_nearest({tag}, kScope, GUMBO_TAG_LAST); break;
      default: break;
    }
  }

  // A form start tag is left out while the parser's form pointer is set.
  bool form_pending() const { return form_pointer_ && templates_ == 0; }

  void end_tag(GumboTag tag, std::uint16_t cat, const std::string& name) {
    // In svg or math: the nearest foreign element of that name. An HTML end tag there may or
    // may not close HTML elements below (gumbo leaves some open): counted as closing nothing.
    if (in_foreign()) {
      for (std::size_t i = stack_.size(); i-- > 0 && stack_[i].foreign;)
        if (stack_[i].name == name) return pop_to(i, i + 1 < stack_.size());
      return;
    }
    if (cat & (kFrame | kVoid)) return;
    if (cat & kFormatting) return end_formatting(tag, name);
    if (tag == GUMBO_TAG_FORM) return end_form();
    if (cat & kSpecial) {
      const bool table_part = tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH || tag == GUMBO_TAG_TR ||
                              tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TFOOT;
      for (std::size_t i = stack_.size(); i-- > 0;) {
        const Open& open = stack_[i];
        if ((cat & kHeading) ? (open.cat & kHeading) != 0 : same(open, tag, name)) return pop_to(i, false);
        const bool edge = table_part ? open.tag == GUMBO_TAG_TABLE || open.tag == GUMBO_TAG_TEMPLATE || (open.cat & kFrame)
                                     : (open.cat & kScope) != 0;
        if (edge) return;
      }
      return;
    }
    // Any other end tag: the nearest element of that name, unless a special element is nearer.
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (same(stack_[i], tag, name)) return pop_to(i, i + 1 < stack_.size());
      if (stack_[i].cat & kSpecial) return;
    }
  }

 private:
  static bool same(const Open& open, GumboTag tag, const std::string& name) {
    return open.tag == tag && (tag != GUMBO_TAG_UNKNOWN || open.name == name);
  }

  // Pops the element at `index` (closed as itself) and everything inside it (closed by it);
  // `doubted`: by a rule the model may not follow as the parser does.
  void pop_to(std::size_t index, bool doubted) {
    // In a select the parser takes no end tag but those of select, option, optgroup and
    // template: a select closed from outside may well stay open.
    for (std::size_t i = index + 1; i < stack_.size() && !doubted; ++i) doubted = stack_[i].tag == GUMBO_TAG_SELECT;
    std::size_t held = 0;   // doubted elements held by the popped ones
    std::size_t fresh = 0;  // and those doubted now
    while (stack_.size() > index) {
      Open open = std::move(stack_.back());
      stack_.pop_back();
      held += open.doubted;
      const bool closed_by_outer = stack_.size() > index;
      if ((open.cat & kFormatting) && closed_by_outer) add_ghost(open.key);
      if (open.cat & kMarker) {
        if (doubted) fresh += levels_.back().count;
        ghosts_ -= levels_.back().count;
        levels_.pop_back();
      }
      if (doubted) ++fresh;
      if (open.tag == GUMBO_TAG_TABLE) --tables_;
      if (open.tag == GUMBO_TAG_TEMPLATE) --templates_;
    }
    if (doubted) {
      doubted_ += fresh;
      hold(held + fresh);
    } else {
      doubted_ -= held;
    }
  }

  // Doubted elements (counted in `doubted_`) held by the innermost open element, let go when
  // it is surely closed; with nothing open, held for good.
  void hold(std::size_t count) {
    if (!stack_.empty()) stack_.back().doubted += count;
  }

  // </form> clears the form pointer and takes the form element alone off the stack: what
  // it holds stays open.
  void end_form() {
    if (templates_ > 0) return close_nearest({GUMBO_TAG_FORM}, kScope, GUMBO_TAG_LAST);
    form_pointer_ = false;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].tag == GUMBO_TAG_FORM) {
        const std::size_t held = stack_[i].doubted + 1;
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
        ++doubted_;
        if (i > 0) stack_[i - 1].doubted += held;
        return;
      }
      if (stack_[i].cat & kScope) return;
    }
  }

  void add_ghost(const std::string& key) {
    Level& level = levels_.back();
    int& same_kind = level.by_key[key];
    if (same_kind >= 3) return;  // the parser keeps no more than three alike
    ++same_kind;
    ++level.count;
    ++ghosts_;
  }

  void end_formatting(GumboTag tag, const std::string& name) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].cat & kMarker) break;
      if (!same(stack_[i], tag, name)) continue;
      // With a special element inside it the parser moves that element, still open, under a
      // copy of the formatting element: nothing closes.
      for (std::size_t j = i + 1; j < stack_.size(); ++j)
        if (stack_[j].cat & kSpecial) return;
      return pop_to(i, i + 1 < stack_.size());
    }
    // Not open: it leaves the parser's list.
    Level& level = levels_.back();
    for (auto& [key, count] : level.by_key) {
      if (count > 0 && key.compare(0, name.size() + 1, name + ' ') == 0) {
        --count;
        --level.count;
        --ghosts_;
        return;
      }
    }
  }

  // Pops to the nearest element of `tags` unless an element of category `edge` (or `also`)
  // comes first.
  void close_nearest(std::initializer_list<GumboTag> tags, std::uint16_t edge, GumboTag also) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      for (GumboTag t : tags)
        if (stack_[i].tag == t) return pop_to(i, false);
      if ((stack_[i].cat & edge) || stack_[i].tag == also) return;
    }
  }
  void close_item(std::initializer_list<GumboTag> tags) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      for (GumboTag t : tags)
        if (stack_[i].tag == t) return pop_to(i, false);
      const GumboTag t = stack_[i].tag;
      if ((stack_[i].cat & kSpecial) && t != GUMBO_TAG_ADDRESS && t != GUMBO_TAG_DIV && t != GUMBO_TAG_P) return;
    }
  }
  void close_in_table(std::initializer_list<GumboTag> tags) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      for (GumboTag t : tags)
        if (stack_[i].tag == t) return pop_to(i, false);
      if (stack_[i].tag == GUMBO_TAG_TABLE || (stack_[i].cat & kFrame)) return;
    }
  }

  struct Level {
    std::unordered_map<std::string, int> by_key;
    std::size_t count = 0;
  };

  std::size_t limit_;
  std::vector<Open> stack_;
  std::vector<Level> levels_;  // one per open marker, and one for the outside
  std::size_t ghosts_ = 0;
  std::size_t doubted_ = 0;
  std::size_t tables_ = 0;
  bool form_pointer_ = false;
  std::size_t templates_ = 0;
};

// The text with insertions and omissions, copied only once something changes.
class Rewrite {
 public:
  explicit Rewrite(std::string_view text) : text_(text) {}
  void insert(std::size_t at, std::string_view what) {
    copy_to(at);
    out_ += what;
  }
  void omit(std::size_t from, std::size_t to) {
    copy_to(from);
    done_ = to;
  }
  std::optional<std::string> finish() {
    if (!changed_) return std::nullopt;
    copy_to(text_.size());
    return std::move(out_);
  }

 private:
  void copy_to(std::size_t at) {
    if (!changed_) {
      changed_ = true;
      out_.reserve(text_.size() + text_.size() / 8);
    }
    out_.append(text_.substr(done_, at - done_));
    done_ = at;
  }
  std::string_view text_;
  std::string out_;
  std::size_t done_ = 0;
  bool changed_ = false;
};

// The end of the tag whose name ends at `pos` (just past its ">"), npos when the text ends
// first; `self_closing` tells whether it ends with "/>". Quoted attribute values may hold ">".
std::size_t tag_end(std::string_view text, std::size_t pos, bool& self_closing) {
  self_closing = false;
  const std::size_t n = text.size();
  while (pos < n) {
    const char c = text[pos];
    if (c == '>') return pos + 1;
    if (c == '/') {
      self_closing = pos + 1 < n && text[pos + 1] == '>';
      ++pos;
      continue;
    }
    if (is_space(c)) {
      ++pos;
      continue;
    }
    // An attribute name, then perhaps "=" and a value.
    ++pos;  // the first character belongs to the name whatever it is
    while (pos < n && !is_space(text[pos]) && text[pos] != '/' && text[pos] != '>' && text[pos] != '=') ++pos;
    while (pos < n && is_space(text[pos])) ++pos;
    if (pos < n && text[pos] == '=') {
      ++pos;
      while (pos < n && is_space(text[pos])) ++pos;
      if (pos < n && (text[pos] == '"' || text[pos] == '\'')) {
        const std::size_t close = text.find(text[pos], pos + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        pos = close + 1;
      } else {
        while (pos < n && !is_space(text[pos]) && text[pos] != '>') ++pos;
      }
    }
  }
  return std::string_view::npos;
}

// Whether the tag name `name` (lower case) stands at `at`, ended as the tokenizer ends it.
bool name_at(std::string_view text, std::size_t at, std::string_view name) {
  std::size_t k = 0;
  while (k < name.size() && at + k < text.size() && lower(text[at + k]) == name[k]) ++k;
  if (k < name.size() || at + k >= text.size()) return false;
  const char after = text[at + k];
  return is_space(after) || after == '/' || after == '>';
}

// Where the end tag of a raw-text element named `name` begins, at or after `pos`; the text's
// end when there is none. A script's "</script>" does not end it inside a "<script" that
// follows a "<!--" (until "-->"), as the tokenizer's escaped states have it.
std::size_t raw_text_end(std::string_view text, std::size_t pos, const std::string& name) {
  const bool script = name == "script";
  enum class State { text, escaped, double_escaped } state = State::text;
  for (std::size_t i = pos; i < text.size(); ++i) {
    if (script && state != State::text && text.compare(i, 3, "-->") == 0) {
      state = State::text;
      i += 2;
      continue;
    }
    if (text[i] != '<') continue;
    if (script && state == State::text && text.compare(i, 4, "<!--") == 0) {
      state = State::escaped;
      ++i;  // its dashes may end it at once: "<!-->"
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '/' && name_at(text, i + 2, name)) {
      if (state != State::double_escaped) return i;
      state = State::escaped;
    } else if (state == State::escaped && name_at(text, i + 1, "script")) {
      state = State::double_escaped;
    }
  }
  return text.size();
}

// Just past the comment that begins at `lt` ("<!--"): its "-->" or "--!>", and at once for
// "<!-->" and "<!--->"; npos when the text ends first.
std::size_t comment_end(std::string_view text, std::size_t lt) {
  for (std::size_t at = text.find("--", lt + 2); at != std::string_view::npos; at = text.find("--", at + 1)) {
    if (at + 2 < text.size() && text[at + 2] == '>') return at + 3;
    if (at + 3 < text.size() && text[at + 2] == '!' && text[at + 3] == '>') return at + 4;
  }
  return std::string_view::npos;
}

// ---- memory ----------------------------------------------------------------------------------

// Every block gumbo takes, linked, so that the whole tree is freed at once, without gumbo's
// recursive walk.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (Block* b = head_.next; b != &head_;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
  static void* allocate(void* self, std::size_t size) {
    auto* arena = static_cast<Arena*>(self);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) throw std::bad_alloc();
    block->prev = &arena->head_;
    block->next = arena->head_.next;
    arena->head_.next->prev = block;
    arena->head_.next = block;
    return block + 1;
  }
  static void deallocate(void*, void* pointer) {
    if (pointer == nullptr) return;
    Block* block = static_cast<Block*>(pointer) - 1;
    block->prev->next = block->next;
    block->next->prev = block->prev;
    std::free(block);
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  Block head_{&head_, &head_};
};

}  // namespace

// The rest of the text from `from` on, its markup made text: no element opens any more.
void escape_rest(Rewrite& rewrite, std::string_view text, std::size_t from) {
  for (std::size_t lt = text.find('<', from); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    rewrite.omit(lt, lt + 1);
    rewrite.insert(lt + 1, "&lt;");
  }
}

// Implied by a row, cell or column start tag in a table when its parent is not open.
void push_implied(Model& model, GumboTag tag) {
  const auto implied = [&](GumboTag parent) { model.push(Open{parent, category(parent), gumbo_normalized_tagname(parent), {}}); };
  const auto top_is = [&](std::initializer_list<GumboTag> tags) {
    const Open* top = model.top();
    for (GumboTag t : tags)
      if (top != nullptr && top->tag == t) return true;
    return false;
  };
  const std::initializer_list<GumboTag> sections = {GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT};
  if (tag == GUMBO_TAG_COL && !top_is({GUMBO_TAG_COLGROUP})) implied(GUMBO_TAG_COLGROUP);
  if (tag == GUMBO_TAG_TR && !top_is(sections)) implied(GUMBO_TAG_TBODY);
  if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) && !top_is({GUMBO_TAG_TR})) {
    if (!top_is(sections)) implied(GUMBO_TAG_TBODY);
    implied(GUMBO_TAG_TR);
  }
}

std::optional<std::string> cap_nesting(std::string_view text, std::size_t limit) {
  Model model(limit);
  // Where the model's bound says the parser may have gone this deep, the rest of the markup
  // is made text, so whatever the model missed, the parser's depth stays below twice the
  // limit and its time linear.
  const std::size_t backstop = limit + limit / 2;
  Rewrite rewrite(text);
  const std::size_t n = text.size();
  std::string name;
  for (std::size_t pos = 0; pos < n;) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    const char next = text[lt + 1];
    if (next == '!') {
      if (text.compare(lt, 4, "<!--") == 0) {
        const std::size_t close = comment_end(text, lt);
        if (close == std::string_view::npos) break;
        pos = close;
      } else {
        const std::size_t close = text.find('>', lt + 2);
        if (close == std::string_view::npos) break;
        pos = close + 1;
      }
      continue;
    }
    if (next == '?' || (next == '/' && lt + 2 < n && !is_alpha(text[lt + 2]))) {
      const std::size_t close = text.find('>', lt + 2);
      if (close == std::string_view::npos) break;
      pos = close + 1;
      continue;
    }
    const bool end = next == '/';
    const std::size_t name_start = lt + (end ? 2 : 1);
    if (name_start >= n || !is_alpha(text[name_start])) {
      pos = lt + 1;
      continue;
    }
    std::size_t name_end = name_start;
    name.clear();
    while (name_end < n && !is_space(text[name_end]) && text[name_end] != '/' && text[name_end] != '>')
      name += lower(text[name_end++]);
    bool self_closing = false;
    const std::size_t after = tag_end(text, name_end, self_closing);
    if (after == std::string_view::npos) break;  // a tag cut off by the end of the text is dropped
    pos = after;

    const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    std::uint16_t cat = category(tag);
    if (end) {
      if (tag == GUMBO_TAG_BR) continue;  // read as <br>
      model.end_tag(tag, cat, name);
      continue;
    }
    const std::string_view attributes = text.substr(name_end, after - name_end);
    if (model.in_foreign()) {
      if (breaks_out_of_foreign(tag, attributes)) {
        model.break_out_of_foreign();
      } else if (resets_mode(tag)) {
        // gumbo picks its insertion mode by these names whatever an element's namespace, and
        // one of them in svg or math can fail its assertions (an abort): left out.
        rewrite.omit(lt, after);
        continue;
      } else {
        if (self_closing) continue;
        cat &= kForeign;  // an element of svg or math, whatever its name
      }
    }
    if (!model.in_foreign() && model.under_foreign() && resets_mode(tag)) {
      // The same in HTML that svg or math holds (in a foreignObject, an mi): the parser's
      // insertion mode can come from an element of svg or math above it.
      rewrite.omit(lt, after);
      continue;
    }
    if (!model.in_foreign() && model.in_select()) {
      // In a select the parser takes options, scripts and templates; <select> ends it, and so
      // do <input>, <keygen>, <textarea> and, in a table, the table's parts, which are then
      // read as anywhere else. Every other start tag is left out (the content of a raw-text
      // one is read as markup).
      if (tag == GUMBO_TAG_SELECT) {
        model.close_select();
        continue;
      }
      const bool ends_select = tag == GUMBO_TAG_INPUT || tag == GUMBO_TAG_KEYGEN || tag == GUMBO_TAG_TEXTAREA ||
                               (model.in_table() && tag != GUMBO_TAG_COL && tag != GUMBO_TAG_COLGROUP &&
                                (table_part(tag) || tag == GUMBO_TAG_TABLE));
      if (ends_select)
        model.close_select();
      else if (tag != GUMBO_TAG_OPTION && tag != GUMBO_TAG_OPTGROUP && tag != GUMBO_TAG_SCRIPT &&
               tag != GUMBO_TAG_TEMPLATE)
        continue;
    }
    if (tag == GUMBO_TAG_COL && !model.in_foreign() && model.in_table()) push_implied(model, tag);
    if ((cat & kVoid) || (cat & kFrame)) continue;
    if (table_part(tag) && !model.in_foreign() && !model.in_table()) continue;  // outside a table: left out
    if (tag == GUMBO_TAG_FORM && !model.in_foreign() && model.form_pending()) continue;  // a form in a form
    if (tag == GUMBO_TAG_FORM && !model.in_foreign() && model.directly_in_table()) continue;  // closed at once there
    // A self-closed svg or math element is closed at once.
    if ((cat & kForeign) && self_closing && !model.in_foreign()) continue;
    if (!model.in_foreign()) model.before_start(tag, cat);
    if (model.full()) {
      const Open* top = model.top();
      if (top != nullptr && !(top->cat & kFrame)) {
        rewrite.insert(lt, "</" + top->name + ">");
        model.pop_top();
      } else {
        rewrite.omit(lt, after);
        continue;
      }
    }
    if (model.bound() >= backstop) {
      escape_rest(rewrite, text, lt);
      break;
    }
    if (!model.in_foreign()) push_implied(model, tag);
    Open open{tag, cat, name, {}};
    if (cat & kFormatting) {
      open.key = name + ' ';
      open.key.append(attributes);
    }
    model.push(std::move(open), attributes);
    if ((cat & kRawText) && !model.in_foreign()) {
      if (tag == GUMBO_TAG_PLAINTEXT) break;
      pos = raw_text_end(text, pos, name);
    }
  }
  return rewrite.finish();
}

struct Document::Tree {
  std::string text;
  Arena arena;
  GumboOutput* output = nullptr;

  Tree(std::string_view page, Context context) {
    auto capped = cap_nesting(page);
    text = capped ? std::move(*capped) : std::string(page);
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = &arena;
    options.max_errors = 0;  // a recorded error copies the stack of open elements
    if (context == Context::BodyFragment) options.fragment_context = GUMBO_TAG_BODY;
    output = gumbo_parse_with_options(&options, text.data(), text.size());
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};

Document::Document(std::string_view page, Context context) : tree_(std::make_unique<Tree>(page, context)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

const GumboInternalNode& Document::document() const { return *tree_->output->document; }
const GumboInternalNode& Document::root() const { return *tree_->output->root; }

}  // namespace util::html
