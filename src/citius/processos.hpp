// The portal's process tree (Processos, myhabilus.aspx): courts, their sections and the
// processes of a section, the last two fetched from the tree service TreeElements.ashx as
// HTML fragments. The search of one process by its number and the walk of the whole tree.
//
// Also the small text rules that the case pages share: query values, node ids, trimming.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/error.hpp"
#include "citius/html.hpp"
#include "util/utf8.hpp"

namespace citius::processos {

inline constexpr char processos_path[] = "/habilus/myhabilus/myhabilus.aspx";
inline constexpr char tree_path[] = "/habilus/Ajax/TreeElements.ashx";

// One node of the tree as read from HTML.
struct TreeSpan {
  std::string id;    // trimmed and percent-decoded; never empty
  std::string text;  // element text
};

// A process found in the tree.
struct ProcessRef {
  std::string id;     // the query value ID of the case's pages
  std::string label;  // the node's text: the process number, usually " - " and a description
  std::string uno;    // the id of the section that holds it: the query value UNO
};

// ---- text rules ------------------------------------------------------------------------

// The text without Unicode white space at both ends.
using util::utf8::trim;
// A status from 200 to 299.
bool is_2xx(std::uint16_t status);
// An id attribute as the tree and party pages use it: trimmed, then percent-decoded ("%" and
// two hex digits become that byte, anything else, "+" too, stays), the bytes then read as
// UTF-8, each invalid sequence becoming U+FFFD.
std::string decode_node_id(std::string_view raw);

// Every text node below the node (script and style text included), joined with nothing.
std::string joined_text(const html::Node& node);
// The first element below `scope` matching the CSS selector; nullptr when none or when the
// selector does not parse. select_all_in: every one, in document order.
const html::Node* select_first_in(const html::Node& scope, std::string_view selector);
std::vector<const html::Node*> select_all_in(const html::Node& scope, std::string_view selector);

// ---- tree --------------------------------------------------------------------------------

// POSTs the fields, in order, to the tree service; the body, or the request error, or
// UnexpectedResponse "TreeElements.ashx returned HTTP {} at {}" for a status other than 2xx.
std::expected<std::string, CitiusError> tree_elements(CitiusClient& client, const FormFields& fields);

// The span elements of the class in document order; those without an id, or whose decoded
// id is empty, are left out. A class that makes no valid selector gives none.
std::vector<TreeSpan> parse_tree_spans(std::string_view html, std::string_view class_name);

// The label trimmed, up to the first " - " (trimmed again) when there is one.
std::string court_case_number_from_label(std::string_view label);
// The label's number and the trimmed number are equal, ASCII letters without case.
bool process_label_matches(std::string_view label, std::string_view number);

// GETs the Processos page; InvalidCredentials "session expired while opening Processos" when
// it is the login page or its final URL holds "login.aspx". The status is not tested.
std::expected<TextResponse, CitiusError> open_processos(CitiusClient& client);

// The 18 fields of the search postback for the opened page and the number as given.
FormFields search_fields(std::string_view page, std::string_view number);

// The first process whose label matches the number (as given), depth first in page order;
// none when no node matches.
std::expected<std::optional<ProcessRef>, CitiusError> search_by_process_number(CitiusClient& client,
                                                                               std::string_view number);

// Every process of the tree, courts, sections and processes in page order, duplicates kept.
// Any failing request fails the whole walk.
std::expected<std::vector<ProcessRef>, CitiusError> list_active_processes(CitiusClient& client);

}  // namespace citius::processos
