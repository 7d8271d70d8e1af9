// The parties (intervenientes) of a case: the tree page i.aspx, the detail page id.aspx of
// one party, the records the sync run sends, and the lawyer test and e-mails of the import.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/error.hpp"
#include "citius/html.hpp"
#include "util/json.hpp"

namespace citius::parties {

// One party as the tree page shows it.
struct TreeParty {
  std::string citius_interveniente_id;  // never empty
  std::string role;                   // possibly empty
  std::string name;                   // possibly empty, never both role and name
  std::optional<std::string> parent_citius_interveniente_id;
};

struct PartyContact {
  std::string type;  // "email", "address", "mobile", "website", "landline" or "other"
  std::string value;  // never empty
  std::optional<std::string> label;
};

struct PartyDetail {
  std::vector<PartyContact> contacts;
  std::optional<std::string> tax_id;  // digits only
  std::optional<std::string> email;  // the last e-mail row of the page
};

struct Party {
  std::string role;
  std::string name;
  std::optional<std::string> tax_id;
  std::string citius_interveniente_id;
  std::optional<std::string> parent_citius_interveniente_id;
  std::vector<PartyContact> contacts;
  std::optional<std::string> email;
};

// {"type", "value", "label"}, label left out when absent.
void to_json(util::Json& out, const PartyContact& contact);
// Appends the party's fields in order (absent ones left out) to an object.
void append_json(util::Json& out, const Party& party);

// GET /habilus/myhabilus/i.aspx?ID=&UNO=; UnexpectedResponse "i.aspx returned HTTP {} at {}"
// for a status other than 2xx.
std::expected<std::vector<TreeParty>, CitiusError> fetch_intervenientes_tree(CitiusClient& client,
                                                                             std::string_view id,
                                                                             std::string_view uno);
// GET /habilus/myhabilus/id.aspx?ID=; UnexpectedResponse "id.aspx returned HTTP {} at {}".
std::expected<PartyDetail, CitiusError> fetch_party_detail(CitiusClient& client, std::string_view party_id);
// The tree's parties in order, each with its detail (a failed detail is the empty one); only
// the tree request, or a detail page lost to an ended session, can fail.
std::expected<std::vector<Party>, CitiusError> fetch_parties(CitiusClient& client, std::string_view id,
                                                             std::string_view uno);

// The parties of "ul#interv" and its nested lists; none without it.
// Each reader also takes the page's tree (a TextResponse's document) in place of its text.
std::vector<TreeParty> parse_intervenientes_tree(std::string_view page);
std::vector<TreeParty> parse_intervenientes_tree(const html::Document& doc);
// Appends the parties of the list's items, and of the lists inside them, to `out`.
void walk_interv_list(const html::Node& list, const std::optional<std::string>& parent, std::vector<TreeParty>& out);

// The tax number, the contact rows and the e-mail of a detail page. Never fails.
PartyDetail parse_party_detail(std::string_view page);
PartyDetail parse_party_detail(const html::Document& doc);

// At least nine ASCII digits, the first of them 2.
bool looks_like_landline(std::string_view value);
// The role, a-accents folded, trimmed and lower-cased, begins with "mandatario".
bool is_mandatario_role(std::string_view role);

// The e-mail addresses of the case's lawyers, in order, without repeats (ASCII case aside);
// fails only when the tree cannot be read, or a detail page is lost to an ended session.
std::expected<std::vector<std::string>, CitiusError> fetch_mandatario_emails(CitiusClient& client,
                                                                             std::string_view id,
                                                                             std::string_view uno);

}  // namespace citius::parties
