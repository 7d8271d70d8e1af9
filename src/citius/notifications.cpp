/*
 * Reads the notification grid by element ids: spans whose id ends in _IdDoc mark the rows, and
 * what stands before that suffix is the prefix shared by the row's other cells.
 * parse_notifications_grid parses the page once, builds an IdIndex over it and looks up each field
 * as prefix plus a fixed ending, so a row costs hash lookups rather than walks of the page. The
 * case number is found by position instead, through next_filled_cell. The index points into the
 * parsed document and must not outlive it.
 */
#include "citius/notifications.hpp"

#include <gumbo.h>

#include <unordered_map>

#include "citius/selector.hpp"

namespace citius::notifications {
namespace {

constexpr std::string_view kIdSuffix = "_IdDoc";

// The first element of each id, found in one walk of the page. A lookup here answers as
// the selector [id="<id>"] does for every id that the selector takes literally, that is one
// without a quote, a backslash or a line break; other ids go through the selector.
class IdIndex {
 public:
  // The walk runs in document order and try_emplace leaves an existing key alone, so of two
  // elements with the same id the earlier one is kept. The keys are views, not copies, of the id
  // text.
  explicit IdIndex(const html::Document& doc) : doc_(doc) {
    const html::Node& top = doc.document();
    for (const html::Node* node = &top; node != nullptr; node = selector::next_in_order(*node, top)) {
      if (auto id = html::attribute(*node, "id")) first_.try_emplace(*id, node);
    }
  }

  const html::Node* find(const std::string& id) const {
    if (id.find_first_of("\"\\\n\r\f") != std::string::npos) return html::select_first(doc_, selector_for(id));
    const auto it = first_.find(id);
    return it == first_.end() ? nullptr : it->second;
  }

  std::string text(const std::string& id) const {
    const html::Node* element = find(id);
    return element == nullptr ? std::string() : html::element_text(*element);
  }

  static std::string selector_for(std::string_view id) { return "[id=\"" + std::string(id) + "\"]"; }

 private:
  const html::Document& doc_;
  std::unordered_map<std::string_view, const html::Node*> first_;
};

bool is_td(const GumboNode* node) {
  return node != nullptr && node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_TD;
}

// The first non-empty td after the td that holds `cell`.
std::string next_filled_cell(const GumboNode* cell) {
  if (cell == nullptr || !is_td(cell->parent)) return {};
  const GumboNode* td = cell->parent;
  const GumboNode* row = td->parent;
  if (row == nullptr || row->type != GUMBO_NODE_ELEMENT) return {};
  const GumboVector& siblings = row->v.element.children;
  // The search starts just after the given td and passes over empty cells and nodes that are not
  // td, such as the white space between cells. With cells "Unit", "", "12/20" it starts at the
  // empty one and returns "12/20"; it never leaves the row.
  for (unsigned i = td->index_within_parent + 1; i < siblings.length; ++i) {
    const auto* sibling = static_cast<const GumboNode*>(siblings.data[i]);
    if (!is_td(sibling)) continue;
    std::string text = html::element_text(*sibling);
    if (!text.empty()) return html::normalize_whitespace(text);
  }
  return {};
}

}  // namespace

void to_json(util::Json& out, const NotificationRow& row) {
  out = util::Json{
      {"origem", row.origem},     {"dataElaboracao", row.data_elaboracao},
      {"acto", row.acto},         {"tribunal", row.tribunal},
      {"unOrg", row.un_org},       {"processo", row.processo},
      {"especie", row.especie},   {"referencia", row.referencia},
  };
}

std::optional<std::string> text_by_id(const html::Document& doc, std::string_view id) {
  const html::Node* element = html::select_first(doc, IdIndex::selector_for(id));
  if (element == nullptr) return std::nullopt;
  return html::element_text(*element);
}

std::vector<NotificationRow> parse_notifications_grid(std::string_view page) {
  const html::Document doc(page);
  const IdIndex index(doc);
  std::vector<NotificationRow> rows;
  for (const html::Node* span : html::select_all(doc, "span[id$='_IdDoc']")) {
    const std::string_view id = html::attribute(*span, "id").value_or("");
    // The selector above guarantees the suffix, so the subtraction cannot wrap. The id
    // "grid_ctl02_IdDoc" has 16 characters, 6 of them the suffix, which leaves "grid_ctl02" and
    // then "grid_ctl02_lblOrigem" for the next field.
    const std::string prefix(id.substr(0, id.size() - kIdSuffix.size()));
    std::string reference = html::element_text(*span);
    if (reference.empty()) continue;
    NotificationRow row;
    row.origem = index.text(prefix + "_lblOrigem");
    row.data_elaboracao = index.text(prefix + "_DataElaboracao");
    row.acto = index.text(prefix + "_NomeActo");
    row.tribunal = index.text(prefix + "_NomeTribunal");
    row.un_org = index.text(prefix + "_DescricaoUnidadeOrganica");
    // This field is read relative to the unit's cell, not by an id of its own. A missing unit
    // element gives a null pointer, which next_filled_cell turns into an empty string.
    row.processo = next_filled_cell(index.find(prefix + "_DescricaoUnidadeOrganica"));
    row.especie = index.text(prefix + "_DescricaoEspecie");
    row.referencia = html::normalize_whitespace(reference);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace citius::notifications
