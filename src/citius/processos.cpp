#include "citius/processos.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <utility>

#include <gumbo.h>

#include "citius/selector.hpp"
#include "util/ascii.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace citius::processos {
namespace {


// The tree requests of one walk: the search text and chkM value differ between the search
// ("True", the number) and the import ("False", empty).
struct TreeQuery {
  std::string text;
  std::string chk_m;

  FormFields court(const TreeSpan& court) const {
    return {{"type", "court"}, {"court", court.id},  {"text", text},
            {"chkPM", "False"}, {"chkM", chk_m},     {"searchOption", "1"}};
  }
  FormFields section(const TreeSpan& court, const TreeSpan& section) const {
    return {{"type", "section"}, {"court", court.id}, {"section", section.id}, {"text", text},
            {"chkPM", "False"},  {"chkM", chk_m},     {"searchOption", "1"}};
  }
};

// Whether the parsed fragment has any span of the class, with an id or without.
bool has_class_elements(std::string_view html, std::string_view class_name) {
  auto selector = selector::Selector::parse("span." + std::string(class_name));
  if (!selector) return false;
  const util::html::Document fragment(html, util::html::Context::BodyFragment);
  return selector->select_first(fragment.document()) != nullptr;
}

// Whether the raw text has a span start tag whose class attribute holds the class name.
bool mentions_span_class(std::string_view html, std::string_view name) {
  const std::string lower = util::ascii_lower(html);
  for (std::size_t at = lower.find("class"); at != std::string::npos; at = lower.find("class", at + 5)) {
    const std::size_t open = lower.rfind('<', at);
    if (open == std::string::npos || lower.compare(open, 5, "<span") != 0 || lower.find('>', open) < at) continue;
    std::size_t i = at + 5;
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    if (i >= lower.size() || lower[i] != '=') continue;
    ++i;
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    char quote = 0;
    if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) quote = lower[i++];
    std::size_t end = i;
    while (end < lower.size() && (quote ? lower[end] != quote : !std::isspace(static_cast<unsigned char>(lower[end])) &&
                                                                     lower[end] != '>'))
      ++end;
    // The value as written, compared as the selector compares it.
    const std::string_view value = html.substr(i, end - i);
    for (std::size_t t = 0; t < value.size();) {
      while (t < value.size() && std::isspace(static_cast<unsigned char>(value[t]))) ++t;
      std::size_t u = t;
      while (u < value.size() && !std::isspace(static_cast<unsigned char>(value[u]))) ++u;
      if (value.substr(t, u - t) == name) return true;
      t = u;
    }
  }
  return false;
}

// The nodes of the class in a page; an error naming the page when the page has such nodes in
// its text but its structure did not let one be read (markup nested too deeply, for one).
std::expected<std::vector<TreeSpan>, CitiusError> read_nodes(std::string_view html, std::string_view class_name,
                                                             std::string_view page_name) {
  std::vector<TreeSpan> spans = parse_tree_spans(html, class_name);
  if (spans.empty() && mentions_span_class(html, class_name) && !has_class_elements(html, class_name)) {
    return std::unexpected(CitiusError::create(
        CitiusErrorCode::UnexpectedResponse,
        fmt::format("{} answered with a page whose {} nodes could not be read", page_name, class_name)));
  }
  return spans;
}

// Walks courts, sections and processes in page order; visit(process, section) returns true
// to stop the walk.
template <class Visit>
std::expected<void, CitiusError> walk_tree(CitiusClient& client, const std::vector<TreeSpan>& courts,
                                           const TreeQuery& query, Visit&& visit) {
  for (const TreeSpan& court : courts) {
    auto answer = tree_elements(client, query.court(court));
    if (!answer) return std::unexpected(answer.error());
    auto sections = read_nodes(*answer, "section", "TreeElements.ashx");
    if (!sections) return std::unexpected(sections.error());
    for (const TreeSpan& section : *sections) {
      auto listed = tree_elements(client, query.section(court, section));
      if (!listed) return std::unexpected(listed.error());
      auto processes = read_nodes(*listed, "process", "TreeElements.ashx");
      if (!processes) return std::unexpected(processes.error());
      for (const TreeSpan& process : *processes) {
        if (visit(process, section)) return {};
      }
    }
  }
  return {};
}

// A session that could not be renewed, in the Processos page's own words; the reason a new
// login failed, when it did, stays behind them.
CitiusError expiry_told_as(CitiusError error, const char* message) {
  if (!is_session_expired(error)) return error;
  // The reason is recognised by the first " (" in the message. "expired (login refused)" becomes
  // the new message followed by " (login refused)", and a message without a bracket is replaced
  // whole.
  const std::size_t detail = error.message.find(" (");
  error.message = message + (detail == std::string::npos ? std::string() : error.message.substr(detail));
  return error;
}

}  // namespace

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// The repair has to come last, because percent-decoding can produce bytes that are not valid
// UTF-8.
std::string decode_node_id(std::string_view raw) { return util::utf8::repair(util::percent::decode(trim(raw))); }

// Joins the text nodes under the node in document order with no separator and no trimming, so text
// from neighbouring elements runs together unless the page has white space between them.
std::string joined_text(const html::Node& node) {
  std::string out;
  for (const html::Node* n = &node; n != nullptr; n = selector::next_in_order(*n, node)) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    }
  }
  return out;
}

// A selector that does not parse gives null, just like one without a match, so a caller cannot
// tell the two apart.
const html::Node* select_first_in(const html::Node& scope, std::string_view selector) {
  auto parsed = selector::Selector::parse(selector);
  return parsed ? parsed->select_first(scope) : nullptr;
}

std::vector<const html::Node*> select_all_in(const html::Node& scope, std::string_view selector) {
  auto parsed = selector::Selector::parse(selector);
  return parsed ? parsed->select_all(scope) : std::vector<const html::Node*>{};
}

std::expected<std::string, CitiusError> tree_elements(CitiusClient& client, const FormFields& fields) {
  auto response = client.post_form(tree_path, fields);
  if (!response) return std::unexpected(response.error());
  if (!is_2xx(response->status)) {
    return std::unexpected(CitiusError::create(
        CitiusErrorCode::UnexpectedResponse,
        fmt::format("TreeElements.ashx returned HTTP {} at {}", response->status, response->final_url)));
  }
  return std::move(response->body);
}

// The class name goes into the selector as it stands. Spans without an id, or whose id decodes to
// nothing, are left out because the id is needed for the next request; the results are copies and
// outlive the fragment.
std::vector<TreeSpan> parse_tree_spans(std::string_view html, std::string_view class_name) {
  auto selector = selector::Selector::parse("span." + std::string(class_name));
  if (!selector) return {};
  // The tree service answers with pieces of a page: parsed as the content of a body element.
  const util::html::Document fragment(html, util::html::Context::BodyFragment);
  std::vector<TreeSpan> spans;
  for (const html::Node* element : selector->select_all(fragment.document())) {
    auto raw = html::attribute(*element, "id");
    if (!raw) continue;
    std::string id = decode_node_id(*raw);
    if (id.empty()) continue;
    spans.push_back({std::move(id), html::element_text(*element)});
  }
  return spans;
}

// Cuts at the first hyphen with a space on both sides, so a hyphen within the number survives:
// "12-A/20 - X - Y" gives "12-A/20". A label without such a separator is returned whole, trimmed.
std::string court_case_number_from_label(std::string_view label) {
  const std::string_view trimmed = trim(label);
  const std::size_t separator = trimmed.find(" - ");
  if (separator == std::string_view::npos) return std::string(trimmed);
  return std::string(trim(trimmed.substr(0, separator)));
}

// The whole number must be equal apart from ASCII case and outer white space, so "2/20" does not
// match the label "12/20 - X".
bool process_label_matches(std::string_view label, std::string_view number) {
  return util::equal_ascii_fold(court_case_number_from_label(label), trim(number));
}

std::expected<TextResponse, CitiusError> open_processos(CitiusClient& client) {
  auto page = client.get_text(processos_path);
  if (!page) return std::unexpected(expiry_told_as(std::move(page.error()), "session expired while opening Processos"));
  return page;
}

FormFields search_fields(std::string_view page, std::string_view number) {
  const html::AspNetFields state = html::parse_aspnet_fields(page);
  const html::Document doc(page);
  // Fields the page already holds are sent back with their present values; the fallback serves
  // only when the page has no such input.
  const auto from_page = [&](const char* name, const char* fallback) {
    return html::input_value(doc, name).value_or(fallback);
  };
  const std::string p = "ctl00$ctl00$Conteudo$cpHabilus$";
  return {
      {"appPath", "/habilus"},
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", state.viewstate},
      {"__VIEWSTATEGENERATOR", state.viewstate_generator},
      {"__EVENTVALIDATION", state.event_validation},
      {p + "chkPMCache", from_page((p + "chkPMCache").c_str(), "False")},
      {p + "chkM", "on"},
      {p + "chkMCache", from_page((p + "chkMCache").c_str(), "False")},
      {p + "rdbOpt", "1"},
      {p + "rdbOptCache", from_page((p + "rdbOptCache").c_str(), "1")},
      {p + "txtFindCache", from_page((p + "txtFindCache").c_str(), "")},
      {p + "txtFind", std::string(number)},
      {p + "btnGet.x", "15"},
      {p + "btnGet.y", "19"},
      {p + "sh", from_page((p + "sh").c_str(), "0")},
      {p + "IDN", from_page((p + "IDN").c_str(), "0")},
      {p + "UnO", from_page((p + "UnO").c_str(), "0")},
  };
}

std::expected<std::optional<ProcessRef>, CitiusError> search_by_process_number(CitiusClient& client,
                                                                               std::string_view number) {
  auto page = open_processos(client);
  if (!page) return std::unexpected(page.error());
  if (html::parse_aspnet_fields(page->body).viewstate.empty()) {
    return std::unexpected(
        CitiusError::create(CitiusErrorCode::UnexpectedResponse, "myhabilus.aspx missing __VIEWSTATE"));
  }
  auto answer = client.post_form(processos_path, search_fields(page->body, number));
  if (!answer) return std::unexpected(expiry_told_as(std::move(answer.error()), "session expired during process search"));
  std::optional<ProcessRef> found;
  const TreeQuery query{std::string(number), "True"};
  auto courts = read_nodes(answer->body, "court", "myhabilus.aspx");
  if (!courts) return std::unexpected(courts.error());
  auto walked = walk_tree(client, *courts, query,
                          [&](const TreeSpan& process, const TreeSpan& section) {
                            if (!process_label_matches(process.text, number)) return false;
                            found = ProcessRef{process.id, process.text, section.id};
                            return true;
                          });
  if (!walked) return std::unexpected(walked.error());
  return found;
}

std::expected<std::vector<ProcessRef>, CitiusError> list_active_processes(CitiusClient& client) {
  auto page = open_processos(client);
  if (!page) return std::unexpected(page.error());
  std::vector<ProcessRef> processes;
  const TreeQuery query{"", "False"};
  auto courts = read_nodes(page->body, "court", "myhabilus.aspx");
  if (!courts) return std::unexpected(courts.error());
  auto walked = walk_tree(client, *courts, query,
                          [&](const TreeSpan& process, const TreeSpan& section) {
                            processes.push_back({process.id, process.text, section.id});
                            return false;
                          });
  if (!walked) return std::unexpected(walked.error());
  return processes;
}

}  // namespace citius::processos
