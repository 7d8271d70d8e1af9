// The case header of the portal's case detail page (dp.aspx).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "citius/html.hpp"
#include "util/json.hpp"

namespace citius::detail {

struct CaseHeader {
  std::optional<std::string> court;
  std::optional<std::string> court_section;
  std::optional<std::string> species;
  std::optional<std::string> action_value;  // plain decimal text, e.g. "1234.56"
  std::optional<std::string> filed_at;      // ISO 8601 at midnight UTC
};

// The five fields in order, each left out when absent.
void to_json(util::Json& out, const CaseHeader& header);

// The header of one case, or the page's own error text ("lblError"), or
// "case header missing tribunal and process number".
std::expected<CaseHeader, std::string> parse_case_header(std::string_view page);
// The same, from the page's tree (a TextResponse's document).
std::expected<CaseHeader, std::string> parse_case_header(const html::Document& doc);

// The white-space-normalised text of the first element matching "#<id>"; none when there is
// none, when its text is empty, or when the selector does not parse.
std::optional<std::string> text_by_id(const html::Document& doc, std::string_view id);

// The action value as a plain decimal text: white space and euro signs removed, and in a
// value with a comma the full stops dropped and the comma made the decimal point. None unless
// the result reads as a decimal number with at least one digit.
std::optional<std::string> clean_action_value(std::string_view text);

}  // namespace citius::detail
