#include "citius/notifications.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "citius/selector.hpp"

namespace citius::notifications {
namespace {

constexpr std::string_view kIdSuffix = "_IdDoc";

// The cells of a row, each found by the id "<prefix><suffix>", prefix that of the row's
// reference span ("<prefix>_IdDoc"). No suffix ends another, so an id names at most one cell.
enum Cell { origem, data_elaboracao, acto, tribunal, un_org, especie, cell_count };
constexpr std::array<std::string_view, cell_count> kCellSuffixes = {
    "_lblOrigem", "_DataElaboracao", "_NomeActo", "_NomeTribunal", "_DescricaoUnidadeOrganica", "_DescricaoEspecie"};

constexpr bool no_suffix_ends_another() {
  for (std::string_view a : kCellSuffixes)
    for (std::string_view b : kCellSuffixes)
      if (a != b && a.ends_with(b)) return false;
  return true;
}
static_assert(no_suffix_ends_another());

std::string selector_for(std::string_view id) { return "[id=\"" + std::string(id) + "\"]"; }

// The reference spans (span[id$='_IdDoc'], in document order) and, for each prefix, the first
// element of each cell's id, from one walk of the page that reads each element's id once: a
// grid of a few hundred rows has thousands of elements, and separate walks with a lookup of
// each cell's whole id cost a good part of what the parse does. A lookup here answers as the
// selector [id="<prefix><suffix>"] does for every id that the selector takes literally, that
// is one without a quote, a backslash or a line break; other ids go through the selector.
class GridIndex {
 public:
  explicit GridIndex(const html::Document& doc) : doc_(doc) {
    static const selector::Selector reference_span = *selector::Selector::parse("span[id$='_IdDoc']");
    const html::Node& top = doc.document();
    for (const html::Node* node = &top; node != nullptr; node = selector::next_in_order(*node, top)) {
      const auto id = html::attribute(*node, "id");
      if (!id) continue;  // the parser writes attribute names in lower case: no id, no match
      add(*id, node);
      if (id->ends_with(kIdSuffix) && reference_span.matches(*node)) references_.push_back(node);
    }
  }

  const std::vector<const html::Node*>& references() const { return references_; }

  // The first element of each cell's id for that prefix (nullptr where none).
  std::array<const html::Node*, cell_count> cells(std::string_view prefix) const {
    if (std::any_of(prefix.begin(), prefix.end(),
                    [](char c) { return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\f'; })) {
      std::array<const html::Node*, cell_count> found{};
      for (std::size_t cell = 0; cell < cell_count; ++cell)
        found[cell] = html::select_first(doc_, selector_for(std::string(prefix) + std::string(kCellSuffixes[cell])));
      return found;
    }
    const auto it = first_.find(prefix);
    return it == first_.end() ? std::array<const html::Node*, cell_count>{} : it->second;
  }

 private:
  void add(std::string_view id, const html::Node* node) {
    for (std::size_t cell = 0; cell < cell_count; ++cell) {
      if (!id.ends_with(kCellSuffixes[cell])) continue;
      const html::Node*& slot = first_[id.substr(0, id.size() - kCellSuffixes[cell].size())][cell];
      if (slot == nullptr) slot = node;
      return;
    }
  }

  const html::Document& doc_;
  std::unordered_map<std::string_view, std::array<const html::Node*, cell_count>> first_;
  std::vector<const html::Node*> references_;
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
  const html::Node* element = html::select_first(doc, selector_for(id));
  if (element == nullptr) return std::nullopt;
  return html::element_text(*element);
}

std::vector<NotificationRow> parse_notifications_grid(std::string_view page) {
  return parse_notifications_grid(html::Document(page));
}

std::vector<NotificationRow> parse_notifications_grid(const html::Document& doc) {
  const GridIndex index(doc);
  std::vector<NotificationRow> rows;
  rows.reserve(index.references().size());
  for (const html::Node* span : index.references()) {
    const std::string_view id = html::attribute(*span, "id").value_or("");
    const std::string_view prefix = id.substr(0, id.size() - kIdSuffix.size());
    std::string reference = html::element_text(*span);
    if (reference.empty()) continue;
    const auto cells = index.cells(prefix);
    auto text = [&](Cell cell) { return cells[cell] == nullptr ? std::string() : html::element_text(*cells[cell]); };
    NotificationRow row;
    row.origem = text(origem);
    row.data_elaboracao = text(data_elaboracao);
    row.acto = text(acto);
    row.tribunal = text(tribunal);
    row.un_org = text(un_org);
    row.processo = next_filled_cell(cells[un_org]);
    row.especie = text(especie);
    row.referencia = html::normalize_whitespace(reference);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace citius::notifications
