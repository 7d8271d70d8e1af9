/*
 * Reads the header fields of a case detail page by their element ids and writes them as JSON.
 * parse_case_header builds the tree if it is given text, rejects error pages and pages without a
 * recognisable header, then fills each field through text_by_id. Only the action value and the
 * filing date are converted; a field that is absent stays empty and is left out of the JSON.
 */
#include "citius/detail.hpp"

namespace citius::detail {
namespace {

constexpr std::string_view kEuroSign = "\xE2\x82\xAC";  // U+20AC

// The search resumes at the place of the removal, because the following text has moved up to it.
// what must not be empty: an empty one would be found at the same place for ever.
void erase_all(std::string& text, std::string_view what) {
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
}

// Optional sign, digits with at most one decimal point, optional exponent.
bool reads_as_decimal(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" do not.
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over, such as a currency code or a second point, makes the text no number.
  return i == text.size();
}

void put(util::Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

void to_json(util::Json& out, const CaseHeader& header) {
  out = util::Json::object();
  put(out, "court", header.court);
  put(out, "courtSection", header.court_section);
  put(out, "species", header.species);
  put(out, "actionValue", header.action_value);
  put(out, "filedAt", header.filed_at);
}

std::optional<std::string> text_by_id(const html::Document& doc, std::string_view id) {
  const html::Node* element = html::select_first(doc, "#" + std::string(id));
  if (element == nullptr) return std::nullopt;
  std::string text = html::normalize_whitespace(html::element_text(*element));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> clean_action_value(std::string_view text) {
  // Normalising leaves single blanks only where white space was; dropping those drops it all.
  std::string value = html::normalize_whitespace(text);
  erase_all(value, " ");
  erase_all(value, kEuroSign);
  // The comma tells which notation is in use: "1.234,56 €" becomes "1.234,56", then "1234,56",
  // then "1234.56", while "1234.56" has no comma and keeps its point. The stops must go before the
  // comma is turned into one, or the new decimal point would be erased too. Several commas become
  // several points, which the check below refuses.
  if (value.find(',') != std::string::npos) {
    erase_all(value, ".");
    for (char& c : value) {
      if (c == ',') c = '.';
    }
  }
  if (!reads_as_decimal(value)) return std::nullopt;
  return value;
}

std::expected<CaseHeader, std::string> parse_case_header(std::string_view page) {
  return parse_case_header(html::Document(page));
}

std::expected<CaseHeader, std::string> parse_case_header(const html::Document& doc) {
  // Tested first, so that the page's own message is reported rather than the general one about
  // missing fields.
  if (auto error = text_by_id(doc, "lblError")) return std::unexpected(std::move(*error));
  auto court = text_by_id(doc, "lblTribunal");
  // Either of the two marks the page as a case header; with a process number alone the court
  // simply stays empty.
  if (!court && !text_by_id(doc, "lblNProcesso")) {
    return std::unexpected(std::string("case header missing tribunal and process number"));
  }
  CaseHeader header;
  header.court = std::move(court);
  header.court_section = text_by_id(doc, "lblUnOrganica");
  header.species = text_by_id(doc, "lblEsp");
  // A value that does not read as a number leaves the field empty and does not fail the header.
  if (auto value = text_by_id(doc, "lblVal")) header.action_value = clean_action_value(*value);
  if (auto filed = text_by_id(doc, "lblDA")) header.filed_at = html::pt_date_to_iso(*filed);
  return header;
}

}  // namespace citius::detail
