// The grid of unread notifications on the portal's page NotCitIndex.aspx.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/html.hpp"
#include "util/json.hpp"

namespace citius::notifications {

// One row of the grid; every field is the portal's text, empty when the page lacks it.
struct NotificationRow {
  std::string origem;
  std::string data_elaboracao;  // as the portal writes it, not converted
  std::string acto;
  std::string tribunal;
  std::string un_org;
  std::string processo;
  std::string especie;
  std::string referencia;  // never empty
};

// {"origem", "dataElaboracao", "acto", "tribunal", "unOrg", "processo", "especie", "referencia"}.
void to_json(util::Json& out, const NotificationRow& row);

// The rows of the grid in document order; empty for a page without the grid. Never fails.
std::vector<NotificationRow> parse_notifications_grid(std::string_view page);
// The same, from the page's tree (a TextResponse's document).
std::vector<NotificationRow> parse_notifications_grid(const html::Document& doc);

// The trimmed text (inner white space kept, possibly empty) of the first element matching
// [id="<id>"]; none when there is none or the selector does not parse.
std::optional<std::string> text_by_id(const html::Document& doc, std::string_view id);

}  // namespace citius::notifications
