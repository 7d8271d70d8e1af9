#include "citius/parties.hpp"

#include <fmt/format.h>
#include <gumbo.h>

#include <utility>

#include "citius/processos.hpp"
#include "util/ascii.hpp"
#include "util/percent.hpp"

namespace citius::parties {
namespace {

using processos::select_all_in;
using processos::select_first_in;
using processos::trim;

bool is_element(const html::Node* node, GumboTag tag) {
  return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Whether the class attribute has exactly this token among its white-space-separated ones.
bool has_class_token(const html::Node& element, std::string_view token) {
  auto classes = html::attribute(element, "class");
  if (!classes) return false;
  std::string_view rest = *classes;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\n\f\r");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last token has no white space after it, so find_first_of gives npos and the minimum cuts
    // it at the end of the text.
    const std::size_t end = std::min(rest.find_first_of(" \t\n\f\r"), rest.size());
    if (rest.substr(0, end) == token) return true;
    rest.remove_prefix(end);
  }
  return false;
}

std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}
std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Builds a party from its span, or nothing when the id is empty or when both role and name are.
// Bold text is taken as the role if there is any; otherwise the first colon divides role from
// name, and text without a colon is all name. The parent stays unset here because only
// walk_interv_list knows it.
std::optional<TreeParty> read_party(const html::Node& span) {
  auto raw_id = html::attribute(span, "id");
  if (!raw_id) return std::nullopt;
  std::string id = processos::decode_node_id(*raw_id);
  if (id.empty()) return std::nullopt;

  const std::string text = html::normalize_whitespace(html::element_text(span));
  std::string role, name;
  if (const html::Node* bold = select_first_in(span, "b, strong")) {
    const std::string bold_text = html::element_text(*bold);
    role = std::string(trim(strip_trailing(bold_text, ':')));
    if (!role.empty()) {
      std::string rest = text;
      if (const std::size_t at = rest.find(bold_text); at != std::string::npos) rest.erase(at, bold_text.size());
      // The colon may stand inside or outside the bold text. With "Autor" in bold and ": X" after
      // it, the rest is ": X", and trimming, dropping the colon and trimming again leaves "X".
      name = html::normalize_whitespace(trim(strip_leading(trim(rest), ':')));
    }
  }
  if (role.empty()) {
    if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
      role = html::normalize_whitespace(std::string_view(text).substr(0, colon));
      name = html::normalize_whitespace(std::string_view(text).substr(colon + 1));
    } else {
      name = text;
    }
  }
  if (role.empty() && name.empty()) return std::nullopt;
  return TreeParty{std::move(id), std::move(role), std::move(name), std::nullopt};
}

// The first matching test wins, so the order is part of the result: an "@" makes a value an e-mail
// whatever its icon, and a fax icon gives "other" before the digits are looked at. The icon must
// already be in lower case, since the words are compared as they stand.
std::string classify(std::string_view icon, std::string_view value) {
  if (contains(icon, "email") || contains(value, "@")) return "email";
  if (contains(icon, "court") || contains(icon, "morada") || contains(icon, "home")) return "address";
  if (contains(icon, "phone") || contains(icon, "telem") || contains(icon, "mobile")) return "mobile";
  if (contains(icon, "www") || contains(icon, "web") || value.starts_with("http")) return "website";
  if (contains(icon, "fax")) return "other";
  if (looks_like_landline(value)) return "landline";
  return "other";
}

// A mailto anchor's text, or the address of its href when the text is empty.
std::string mailto_text(const html::Node& anchor) {
  std::string text = html::element_text(anchor);
  if (!text.empty()) return text;
  auto href = html::attribute(anchor, "href");
  if (href && href->starts_with("mailto:")) return std::string(trim(href->substr(7)));
  return {};
}

// Reads the digits after the first "nif", in either case. For "NIF: 500000000 Porto" the rest is
// ": 500000000 Porto"; the first round drops the colon, the second the space, and the digit count
// stops at 9 before the next space. The offset found in the lower-cased copy fits the original
// because ASCII folding keeps the length.
std::optional<std::string> tax_number(std::string_view text) {
  const std::size_t at = util::ascii_lower(text).find("nif");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 3);
  // Skip white space and colons: trim() returns a view into `rest`, so its start tells how
  // much leading white space there was.
  for (;;) {
    const std::string_view trimmed = trim(rest);
    // This test must come before rest.front(), which is undefined on an empty view, as when the
    // page ends right after "NIF:".
    if (trimmed.empty()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(trimmed.data() - rest.data()));
    if (rest.front() != ':') break;
    rest.remove_prefix(1);
  }
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  return std::string(rest.substr(0, digits));
}

}  // namespace

void to_json(util::Json& out, const PartyContact& contact) {
  out = util::Json::object();
  out["type"] = contact.type;
  out["value"] = contact.value;
  if (contact.label) out["label"] = *contact.label;
}

void append_json(util::Json& out, const Party& party) {
  out["role"] = party.role;
  out["name"] = party.name;
  if (party.tax_id) out["taxId"] = *party.tax_id;
  out["citiusIntervenienteId"] = party.citius_interveniente_id;
  if (party.parent_citius_interveniente_id) out["parentCitiusIntervenienteId"] = *party.parent_citius_interveniente_id;
  util::Json contacts = util::Json::array();
  for (const PartyContact& contact : party.contacts) contacts.push_back(util::Json(contact));
  out["contacts"] = std::move(contacts);
  if (party.email) out["email"] = *party.email;
}

// Goes through the direct li children and recurses into their ul children, so a party is appended
// before its dependants and the output keeps page order. The results hold copies of the text and
// stay valid after the document is gone.
void walk_interv_list(const html::Node& list, const std::optional<std::string>& parent, std::vector<TreeParty>& out) {
  if (list.type != GUMBO_NODE_ELEMENT) return;
  const GumboVector& items = list.v.element.children;
  for (unsigned i = 0; i < items.length; ++i) {
    const auto* item = static_cast<const html::Node*>(items.data[i]);
    if (!is_element(item, GUMBO_TAG_LI)) continue;
    // Reset for each item, so a dependants list cannot attach to a party of the item before it.
    std::optional<std::string> last;
    const GumboVector& children = item->v.element.children;
    for (unsigned j = 0; j < children.length; ++j) {
      const auto* child = static_cast<const html::Node*>(children.data[j]);
      if (is_element(child, GUMBO_TAG_SPAN) && has_class_token(*child, "interv")) {
        if (auto party = read_party(*child)) {
          party->parent_citius_interveniente_id = parent;
          // The id is copied before the push below moves the party away.
          last = party->citius_interveniente_id;
          out.push_back(std::move(*party));
        }
      } else if (is_element(child, GUMBO_TAG_UL)) {
        auto id = html::attribute(*child, "id");
        const bool dependants = id && util::equal_ascii_fold(*id, "dependentes");
        // A "dependentes" list belongs to the party read last in this item; any other nested list
        // is mere grouping and passes on the parent it was given. With party A followed by a
        // "dependentes" list holding B, B gets A's id as parent, whereas in a plain list B would
        // share A's parent.
        walk_interv_list(*child, dependants ? last : parent, out);
      }
    }
  }
}

std::vector<TreeParty> parse_intervenientes_tree(std::string_view page) {
  return parse_intervenientes_tree(html::Document(page));
}

std::vector<TreeParty> parse_intervenientes_tree(const html::Document& doc) {
  std::vector<TreeParty> out;
  if (const html::Node* list = html::select_first(doc, "ul#interv")) walk_interv_list(*list, std::nullopt, out);
  return out;
}

PartyDetail parse_party_detail(std::string_view page) { return parse_party_detail(html::Document(page)); }

PartyDetail parse_party_detail(const html::Document& doc) {
  PartyDetail detail;
  detail.tax_id = tax_number(processos::joined_text(doc.document()));

  for (const html::Node* row : html::select_all(doc, "table tr")) {
    const auto cells = select_all_in(*row, "td");
    if (cells.size() < 2) continue;
    const html::Node* image = select_first_in(*cells[0], "img");
    if (image == nullptr) continue;
    auto src = html::attribute(*image, "src");
    if (!src || src->empty()) continue;
    const std::string icon = util::ascii_lower(*src);

    std::string value = html::element_text(*cells[1]);
    if (value.empty()) {
      if (const html::Node* anchor = select_first_in(*cells[1], "a[href]")) value = mailto_text(*anchor);
    }
    value = html::normalize_whitespace(value);
    if (value.empty()) continue;

    std::string type = classify(icon, value);
    if (type == "email") detail.email = value;
    detail.contacts.push_back({std::move(type), std::move(value), std::nullopt});
  }

  if (!detail.email) {
    for (const html::Node* anchor : html::select_all(doc, "a[href^='mailto:']")) {
      std::string text = mailto_text(*anchor);
      if (text.empty()) continue;
      bool listed = false;
      for (const PartyContact& contact : detail.contacts) listed = listed || (contact.type == "email" && contact.value == text);
      if (!listed) detail.contacts.push_back({"email", text, std::nullopt});
      detail.email = std::move(text);
      break;
    }
  }
  return detail;
}

// Separators are skipped and only digits count. "21 300 00 00" has nine digits starting with 2 and
// passes; "+351 213 000 000" has twelve but starts with 3 and fails.
bool looks_like_landline(std::string_view value) {
  std::size_t count = 0;
  char first = 0;
  for (char c : value) {
    if (c < '0' || c > '9') continue;
    if (count++ == 0) first = c;
  }
  return count >= 9 && first == '2';
}

bool is_mandatario_role(std::string_view role) {
  std::string folded;
  folded.reserve(role.size());
  for (std::size_t i = 0; i < role.size(); ++i) {
    const auto b = static_cast<unsigned char>(role[i]);
    // In UTF-8 these accented letters are the byte 0xC3 plus a second byte, so both are replaced
    // by one plain letter. "Mandatário" holds C3 A1 and becomes "Mandatario"; other bytes are
    // copied unchanged.
    if (b == 0xC3 && i + 1 < role.size()) {
      const auto next = static_cast<unsigned char>(role[i + 1]);
      if (next >= 0xA0 && next <= 0xA3) {  // à á â ã
        folded += 'a';
        ++i;
        continue;
      }
      if (next >= 0x80 && next <= 0x83) {  // À Á Â Ã
        folded += 'A';
        ++i;
        continue;
      }
    }
    folded += role[i];
  }
  return util::ascii_lower(trim(folded)).starts_with("mandatario");
}

std::expected<std::vector<TreeParty>, CitiusError> fetch_intervenientes_tree(CitiusClient& client,
                                                                             std::string_view id,
                                                                             std::string_view uno) {
  auto page = client.get_text(fmt::format("/habilus/myhabilus/i.aspx?ID={}&UNO={}", util::percent::encode(id, ""),
                                          util::percent::encode(uno, "")));
  if (!page) return std::unexpected(page.error());
  if (!processos::is_2xx(page->status)) {
    return std::unexpected(CitiusError::create(CitiusErrorCode::UnexpectedResponse,
                                               fmt::format("i.aspx returned HTTP {} at {}", page->status, page->final_url)));
  }
  return parse_intervenientes_tree(*page->document);
}

std::expected<PartyDetail, CitiusError> fetch_party_detail(CitiusClient& client, std::string_view party_id) {
  auto page = client.get_text(fmt::format("/habilus/myhabilus/id.aspx?ID={}", util::percent::encode(party_id, "")));
  if (!page) return std::unexpected(page.error());
  if (!processos::is_2xx(page->status)) {
    return std::unexpected(CitiusError::create(
        CitiusErrorCode::UnexpectedResponse, fmt::format("id.aspx returned HTTP {} at {}", page->status, page->final_url)));
  }
  return parse_party_detail(*page->document);
}

std::expected<std::vector<Party>, CitiusError> fetch_parties(CitiusClient& client, std::string_view id,
                                                             std::string_view uno) {
  auto tree = fetch_intervenientes_tree(client, id, uno);
  if (!tree) return std::unexpected(tree.error());
  std::vector<Party> parties;
  parties.reserve(tree->size());
  for (TreeParty& entry : *tree) {
    auto read = fetch_party_detail(client, entry.citius_interveniente_id);
    // After the session has ended the remaining requests would fill the list with empty details
    // that look like real ones, so the whole call fails instead. Other errors become an empty
    // PartyDetail on the next line and the party is kept.
    if (!read && is_session_expired(read.error())) return std::unexpected(read.error());
    PartyDetail detail = std::move(read).value_or(PartyDetail{});
    parties.push_back({std::move(entry.role), std::move(entry.name), std::move(detail.tax_id),
                       std::move(entry.citius_interveniente_id), std::move(entry.parent_citius_interveniente_id),
                       std::move(detail.contacts), std::move(detail.email)});
  }
  return parties;
}

std::expected<std::vector<std::string>, CitiusError> fetch_mandatario_emails(CitiusClient& client,
                                                                             std::string_view id,
                                                                             std::string_view uno) {
  auto tree = fetch_intervenientes_tree(client, id, uno);
  if (!tree) return std::unexpected(tree.error());
  std::vector<std::string> emails;
  const auto offer = [&](std::string_view address) {
    if (trim(address).empty()) return;
    // The comparison ignores ASCII case, and the spelling met first is the one kept.
    for (const std::string& known : emails) {
      if (util::equal_ascii_fold(known, address)) return;
    }
    emails.emplace_back(address);
  };
  for (const TreeParty& party : *tree) {
    if (!is_mandatario_role(party.role)) continue;
    auto read = fetch_party_detail(client, party.citius_interveniente_id);
    if (!read && is_session_expired(read.error())) return std::unexpected(read.error());
    const PartyDetail detail = std::move(read).value_or(PartyDetail{});
    // The detail's main e-mail is offered before the contacts. Since it is the last e-mail row,
    // rows A and B give B first, then A, and the second B is dropped as a repeat.
    if (detail.email) offer(*detail.email);
    for (const PartyContact& contact : detail.contacts) {
      if (contact.type == "email") offer(contact.value);
    }
  }
  return emails;
}

}  // namespace citius::parties
