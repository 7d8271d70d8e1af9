/*
 * Reads a case's movement history from the portal and downloads the documents behind a movement.
 * walk_historico parses one page after another, posting the pager's form, until the pages end, a
 * known movement turns up or a guard stops it. download_attachments opens a movement's popup and
 * walks two nested dropdowns, attachments and their documents, where a choice not on show takes a
 * postback. The answer replaces the page text that both levels share through DownloadCtx, since
 * the next form must carry the latest view state. A PDF is written to a part file and renamed once
 * it has passed its checks.
 */
#include "citius/historico.hpp"

// Has to be defined before pcre2.h is included, which maps its function names to the 8-bit library
// by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <fmt/format.h>
#include <gumbo.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "citius/processos.hpp"
#include "platform/limits.hpp"
#include "platform/random.hpp"
#include "util/ascii.hpp"
#include "util/os_error.hpp"
#include "util/percent.hpp"

namespace citius::historico {
namespace {

// ---- regular expressions (UTF, Unicode \d and \s) ------------------------------------------

class Regex {
 public:
  // PCRE2_MATCH_INVALID_UTF lets a page with broken bytes still be searched; without it the match
  // would end in an error and look like no match. The patterns are constants of this file, so one
  // that does not compile is a programming error and throws instead of being reported as a portal
  // failure.
  explicit Regex(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    if (!code_) throw std::logic_error(std::string("bad regular expression: ") + pattern);
  }

  // The capture groups 1..n of the first match; none without a match.
  std::optional<std::vector<std::string>> groups(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    const int found = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                  data.get(), nullptr);
    // A match returns one more than the number of the highest group that took part, so 2 means
    // group 1 alone. A negative value is no match or an error, and both give none.
    if (found <= 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::vector<std::string> out;
    for (int i = 1; i < found; ++i) {
      // A group that took no part before a later one that did keeps its place as an empty text, so
      // that index n - 1 still means group n.
      if (ovector[2 * i] == PCRE2_UNSET) {
        out.emplace_back();
      } else {
        out.emplace_back(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
      }
    }
    return out;
  }

 private:
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, Free> code_;
};

// Compiled once, on first use. The token ends at a quote or an ampersand:
// "DocHistoricoPopup.aspx?w=ab12&amp;x=1" gives "ab12".
const Regex& popup_link() {
  static const Regex re(R"(DocHistoricoPopup\.aspx\?w=([^'"&)]+))");
  return re;
}
// Written in lower case, so the subject has to be lowered first: "(3 Anexos)" matches as "(3
// anexos)" and gives "3".
const Regex& attachment_note() {
  static const Regex re(R"(\((\d+)\s+anexo)");
  return re;
}
// Gives the current page and the page count: "Página 2 / 7" yields "2" and "7".
const Regex& page_counter() {
  static const Regex re(R"(Página\s+(\d+)\s*/\s*(\d+))");
  return re;
}
// Runs over raw page source, where an attribute may be unquoted; hence white space and ">" end the
// token too, which popup_link does not need on serialised markup.
const Regex& acto_link() {
  static const Regex re(R"(ActoProcessual\.aspx\?w=([^'"&\s>]+))");
  return re;
}

// ---- small helpers -------------------------------------------------------------------------

// ASCII digits read as an unsigned 32-bit number.
std::optional<std::uint32_t> read_u32(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed and fit: "12a", "4294967296" and an empty text all give none.
  // So do digits of other scripts, which \d accepts under Unicode rules but from_chars does not.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

std::string cell_text(const html::Node& cell) { return html::normalize_whitespace(html::element_text(cell)); }

bool only_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

CitiusError unexpected(std::string message) {
  return CitiusError::create(CitiusErrorCode::UnexpectedResponse, message);
}

// ---- serialisation -------------------------------------------------------------------------

std::string tag_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // Gumbo has no name for a tag it does not know, so the name is cut out of the source text. The
  // piece is a copy because gumbo_tag_from_original_text narrows it in place.
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return util::ascii_lower(std::string_view(piece.data, piece.length));
}

// Elements that have no content and no end tag; serialise stops after their start tag.
bool is_void(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
    case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR: case GUMBO_TAG_BASEFONT:
    case GUMBO_TAG_BGSOUND: case GUMBO_TAG_FRAME: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_PARAM:
      return true;
    default:
      return false;
  }
}

// Text inside these elements is written as it stands. Escaping it would change it: "a < b" in a
// script would become "a &lt; b".
bool is_raw_text(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_NOSCRIPT:
      return true;
    default:
      return false;
  }
}

// Text and attribute values need different care: a quote is escaped only in an attribute, angle
// brackets only in text, an ampersand and a no-break space in both. The ampersand is handled per
// input character, so the entities added here are not escaped again.
void escape(std::string& out, std::string_view text, bool attribute) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      // A no-break space takes two bytes in UTF-8, C2 A0; the second is skipped here because the
      // entity already stands for both.
      ++i;
    } else if (attribute && c == '"') {
      out += "&quot;";
    } else if (!attribute && c == '<') {
      out += "&lt;";
    } else if (!attribute && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

// Writes a node and, by recursion, its children in document order, appending to one string. The
// recursion goes as deep as the tree does.
void serialise(std::string& out, const GumboNode& node) {
  switch (node.type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& element = node.v.element;
      const std::string name = tag_name(element);
      out += '<';
      out += name;
      for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        out += ' ';
        out += attr->name;
        out += "=\"";
        escape(out, attr->value, true);
        out += '"';
      }
      out += '>';
      if (is_void(element.tag)) return;
      for (unsigned i = 0; i < element.children.length; ++i) {
        serialise(out, *static_cast<const GumboNode*>(element.children.data[i]));
      }
      out += "</" + name + ">";
      return;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: {
      // Whether text is escaped depends on the element directly around it, so the parent is asked
      // rather than the text node.
      const GumboNode* parent = node.parent;
      if (parent != nullptr && parent->type == GUMBO_NODE_ELEMENT && is_raw_text(parent->v.element.tag)) {
        out += node.v.text.text;
      } else {
        escape(out, node.v.text.text, false);
      }
      return;
    }
    case GUMBO_NODE_COMMENT:
      out += "<!--";
      out += node.v.text.text;
      out += "-->";
      return;
    default:
      return;
  }
}

// ---- history -------------------------------------------------------------------------------

std::optional<HistoricoRow> read_row(const html::Node& row) {
  // Turns one table row into a movement. Rows that are none give nothing and are passed over:
  // those with fewer than four "td" cells, a heading whose first cell reads "data" in upper or
  // lower case, and those whose reference is not made of ASCII digits alone.
  const auto cells = processos::select_all_in(row, "td");
  if (cells.size() < 4) return std::nullopt;
  HistoricoRow out;
  out.date_text = cell_text(*cells[0]);
  if (util::equal_ascii_fold(out.date_text, "data")) return std::nullopt;
  out.reference = cell_text(*cells[1]);
  if (!only_ascii_digits(out.reference)) return std::nullopt;

  // Taken as markup, not as text: the popup token sits in a link attribute, which the cell's text
  // would not show.
  const std::string third = outer_html(*cells[2]);
  if (auto link = popup_link().groups(third)) out.popup_w = std::move((*link)[0]);
  // Only the note is searched in lowered text. The token above comes from the original, since
  // lowering would alter it. A count too large for 32 bits stays empty.
  if (auto note = attachment_note().groups(util::ascii_lower(third))) out.attachment_count = read_u32((*note)[0]);

  out.name = cell_text(*cells[3]);
  // The first four cells are required, the next three are not: a shorter row is still a movement,
  // and a blank cell counts as absent.
  if (cells.size() > 4) out.destination = nonempty(cell_text(*cells[4]));
  if (cells.size() > 5) out.party_name = nonempty(cell_text(*cells[5]));
  if (cells.size() > 6) out.quality = nonempty(cell_text(*cells[6]));
  out.occurred_at = html::pt_date_to_iso(out.date_text);
  return out;
}

PagerPosition pager_position(const html::Document& doc) {
  PagerPosition here;
  here.index = html::input_value(doc, "pindex");
  // The counter is looked for in the text of the whole page, not in one element. Without it both
  // numbers stay empty, and the walk has only its other guards to go by.
  if (auto counter = page_counter().groups(processos::joined_text(doc.root()))) {
    here.number = read_u32((*counter)[0]);
    here.count = read_u32((*counter)[1]);
  }
  return here;
}

bool has_next_page(std::string_view page, const html::Document& doc, const PagerPosition& pager) {
  // A cheap search of the source settles pages that do not mention the button at all, before any
  // selector runs.
  if (page.find("btnPSeguinte") == std::string_view::npos) return false;
  if (html::select_first(doc, "#btnPSeguinte, input[name='btnPSeguinte']") != nullptr) return true;
  // The source names the button but the tree does not hold it, so the counter decides: "2 / 7"
  // means more pages, "7 / 7" none. A missing counter compares 0 with 0 and also means none.
  return pager.number.value_or(0) < pager.count.value_or(0);
}

// ---- documents -----------------------------------------------------------------------------

constexpr char attachment_options[] = "select#lstAnexos option, select[name='lstAnexos'] option";
// The same dropdown by id or by name: ASP.NET joins the nested control names with underscores in
// the id and with dollar signs in the name.
constexpr char document_options[] =
    "select#ucActoView_ucDocumentosAto_ddlDocumentos option, "
    "select[name='ucActoView$ucDocumentosAto$ddlDocumentos'] option";

// Letters and digits only, which need no escaping in a file name. Six draws from 62 characters
// give about 57 thousand million names, so a clash is rare but still handled where files are
// created.
constexpr std::string_view kSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string outer_html(const html::Node& element) {
  std::string out;
  serialise(out, element);
  return out;
}

// Trims as well as tests: "  Lisboa " gives "Lisboa", and a text of blanks alone gives none.
std::optional<std::string> nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = processos::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ParsedHistorico parse_historico_page(std::string_view page) {
  const html::Document doc(page);
  ParsedHistorico parsed;
  for (const html::Node* row : html::select_all(doc, "#dgHist tr")) {
    if (auto read = read_row(*row)) parsed.rows.push_back(std::move(*read));
  }
  parsed.pager = pager_position(doc);
  parsed.has_next = has_next_page(page, doc, parsed.pager);
  // An empty list can mean a case without movements or a grid the parser lost. If the source names
  // the grid in one of its three quoting styles but the tree has none, the flag is set, and
  // walk_historico fails instead of reporting an empty history.
  if (parsed.rows.empty() && html::select_first(doc, "#dgHist") == nullptr) {
    for (std::string_view mark : {"id=\"dgHist\"", "id='dgHist'", "id=dgHist"})
      if (page.find(mark) != std::string_view::npos) parsed.grid_unreadable = true;
  }
  return parsed;
}

FormFields next_page_fields(std::string_view page) {
  // Builds the form a browser would send for a click on the next-page button. The state fields and
  // the pager values must come from the same page, since ASP.NET checks the posted state against
  // its own validation field. The event target stays empty because the click is told by the image
  // button's ".x" and ".y" pair at the end, not by a script postback.
  const html::AspNetFields state = html::parse_aspnet_fields(page);
  const html::Document doc(page);
  std::string pager = html::input_value(doc, "DrpPager").value_or("20");
  // Falls back to the page size chosen just above, so a page with neither field sends "20" for
  // both.
  std::string count = html::input_value(doc, "pcount").value_or(pager);
  return {
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", state.viewstate},
      {"__VIEWSTATEGENERATOR", state.viewstate_generator},
      {"__EVENTVALIDATION", state.event_validation},
      {"DrpPager", pager},
      {"txtLID", html::input_value(doc, "txtLID").value_or("")},
      {"txtFID", html::input_value(doc, "txtFID").value_or("")},
      {"pindex", html::input_value(doc, "pindex").value_or("0")},
      {"pcount", count},
      {"btnPSeguinte.x", "5"},
      {"btnPSeguinte.y", "6"},
  };
}

std::expected<HistoricoPage, CitiusError> post_next_page(CitiusClient& client, const HistoricoPage& page) {
  // Posts to the address the last page ended up at, after redirects, and hands the new address on
  // with the new body for the next round.
  auto next = client.post_form(page.final_url, next_page_fields(page.body));
  if (!next) return std::unexpected(next.error());
  return HistoricoPage{std::move(next->final_url), std::move(next->body)};
}

std::expected<std::vector<HistoricoRow>, CitiusError> walk_historico(CitiusClient& client, std::string_view id,
                                                                     std::string_view uno,
                                                                     const std::set<std::string>& known,
                                                                     std::string* stopped, bool past_known) {
  // Collects the movements whose references are not in known, in page order. Failed requests and
  // unreadable pages are errors and give no rows; the guards against endless paging instead end
  // the walk with the rows so far and a reason in stopped.
  auto first = client.get_text(fmt::format("{}/habilus/myhabilus/h.aspx?ID={}&UNO={}", client::portal_origin(),
                                           util::percent::encode(id, ""), util::percent::encode(uno, "")));
  if (!first) return std::unexpected(first.error());
  if (!processos::is_2xx(first->status)) {
    return std::unexpected(unexpected(fmt::format("h.aspx returned HTTP {} at {}", first->status, first->final_url)));
  }
  HistoricoPage page{std::move(first->final_url), std::move(first->body)};
  std::vector<HistoricoRow> taken;
  std::set<std::string> seen;  // the references of the pages read before this one
  PagerPosition before;
  std::optional<std::uint32_t> announced;
  // Moves taken out, so it may be called only as the value of a return. A null stopped means that
  // the caller does not want the reason.
  const auto stop = [&](std::size_t number, const std::string& why) {
    if (stopped != nullptr) *stopped = fmt::format("history stopped at page {}: {}", number, why);
    return std::move(taken);
  };
  for (std::size_t number = 1;; ++number) {
    ParsedHistorico parsed = parse_historico_page(page.body);
    // Checked on each page, not just the first: going on would pass a history with a gap off as
    // complete.
    if (parsed.grid_unreadable)
      return std::unexpected(unexpected(fmt::format("h.aspx answered with a page whose movement grid could not be read "
                                                    "(page {})",
                                                    number)));
    const PagerPosition& here = parsed.pager;
    if (number > 1) {
      if (here.repeats(before)) return stop(number, "the pager answered the same page again");
      // Compares with earlier pages only, because this page's references are added to seen further
      // down. Swapping the two steps would make each page look like a repeat.
      const bool nothing_new = std::all_of(parsed.rows.begin(), parsed.rows.end(),
                                           [&](const HistoricoRow& row) { return seen.contains(row.reference); });
      // all_of is true for an empty list, hence the second condition: an empty page that offers no
      // next one is a normal end, while one that still offers more stops the walk.
      if (nothing_new && (!parsed.rows.empty() || parsed.has_next))
        return stop(number, "the page holds no movement that was not on an earlier page");
    }
    for (HistoricoRow& row : parsed.rows) {
      const bool is_known = known.contains(row.reference);
      // Without past_known the first known reference ends everything: with 9, 8, 7, 6 on the page
      // and 7 known, the result is 9 and 8, and 6 is not looked at. With past_known, 7 is merely
      // skipped and the walk goes on to 6 and the later pages.
      if (is_known && !past_known) return taken;
      // Has to come before the move below, which may leave row.reference empty.
      seen.insert(row.reference);
      if (!is_known) taken.push_back(std::move(row));
    }
    if (!parsed.has_next) return taken;
    // The first count seen is kept, so a count that grows from page to page cannot extend the
    // walk.
    if (!announced) announced = here.count;
    // If 3 pages were announced and page 3 still offers a next one, the walk ends here with the
    // rows of all three.
    if (announced && number >= *announced)
      return stop(number, fmt::format("the pager offers more pages than the {} it announced", *announced));
    if (number >= max_history_pages) return stop(number, fmt::format("no more than {} pages are read", max_history_pages));
    // Copied now, because here refers into parsed, which is gone when the next round compares
    // positions.
    before = here;
    auto next = post_next_page(client, page);
    if (!next) return std::unexpected(next.error());
    page = std::move(*next);
  }
}

std::vector<SelectOption> parse_select_options(std::string_view html, std::string_view selector) {
  const html::Document doc(html);
  std::vector<SelectOption> options;
  for (const html::Node* option : html::select_all(doc, selector)) {
    auto value = html::attribute(*option, "value");
    // An option without a value, such as a prompt line, has nothing to post and is left out. The
    // size of the returned list therefore counts real choices only.
    if (!value || value->empty()) continue;
    options.push_back({std::string(*value), html::normalize_whitespace(html::element_text(*option)),
                       html::attribute(*option, "selected").has_value()});
  }
  return options;
}

// The marked option wins. If none is marked, or the marked one has no value, the first option with
// a value stands in, much as a browser shows the first entry of a dropdown without a mark.
std::optional<std::string> selected_option_value(const html::Document& doc, std::string_view name, std::string_view id) {
  if (const html::Node* selected =
          html::select_first(doc, fmt::format("select[name='{}'] option[selected], select#{} option[selected]", name, id))) {
    auto value = html::attribute(*selected, "value");
    if (value && !value->empty()) return std::string(*value);
  }
  for (const html::Node* option : html::select_all(doc, fmt::format("select[name='{}'] option, select#{} option", name, id))) {
    auto value = html::attribute(*option, "value");
    if (value && !value->empty()) return std::string(*value);
  }
  return std::nullopt;
}

std::optional<std::string> extract_acto_processual_w(std::string_view html) {
  // Searches the source text, not the tree, and takes the first link on the page.
  auto found = acto_link().groups(html);
  if (!found) return std::nullopt;
  return std::move((*found)[0]);
}

// Builds the postback that a script sends when a dropdown changes. Only the changed dropdown gets
// the new value; the other repeats what the page shows, so that choosing a document does not lose
// the attachment it belongs to. The event target names the dropdown that changed.
FormFields select_fields(std::string_view page, Dropdown changes, std::string_view value) {
  const html::AspNetFields state = html::parse_aspnet_fields(page);
  const html::Document doc(page);
  std::string attachments, documents;
  if (changes == Dropdown::Attachments) {
    attachments = value;
    documents = selected_option_value(doc, documents_name, documents_id).value_or("");
  } else {
    // This control is not nested, so one text serves as both its name and its id.
    attachments = selected_option_value(doc, attachments_name, attachments_name).value_or("");
    documents = value;
  }
  return {
      {"__EVENTTARGET", changes == Dropdown::Attachments ? attachments_name : documents_name},
      {"__EVENTARGUMENT", ""},
      {"__LASTFOCUS", ""},
      {"__VIEWSTATE", state.viewstate},
      {"__VIEWSTATEGENERATOR", state.viewstate_generator},
      {"__EVENTVALIDATION", state.event_validation},
      {attachments_name, attachments},
      {documents_name, documents},
  };
}

std::expected<std::string, CitiusError> select_popup_option(CitiusClient& client, const std::string& popup_url,
                                                            std::string_view page, Dropdown changes,
                                                            std::string_view value) {
  // Only the body is handed back; callers keep posting to the popup's address and test the body
  // for an error page themselves.
  auto answer = client.post_form(popup_url, select_fields(page, changes, value));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

// Uses as much of the name as is needed to tell files apart. With label "Anexo A" and text "Doc
// 2": a single document gives "Anexo A", several documents under one attachment give "Doc 2", and
// several of both give the two joined by a dash.
std::string flattened_attachment_name(const std::string& label, const std::string& text, std::size_t attachment_count,
                                      std::size_t document_count) {
  if (document_count < 2) return label;
  if (attachment_count < 2) return text;
  return label + " \u2014 " + text;
}

// Stores bytes in a new file and returns its path; reference 123 and ordinal 0 give a name like
// "citius-123-0-aB3xYz.pdf". Once the file exists, each failure path removes it again.
std::expected<std::filesystem::path, CitiusError> persist_bytes(std::string_view bytes, std::string_view reference,
                                                               std::uint32_t ordinal, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(unexpected("failed to create attachments dir: " + ec.message()));

  const std::string prefix = fmt::format("citius-{}-{}-", reference, ordinal);
  std::filesystem::path path;
  int fd = -1;
  // A drawn name that is taken is drawn again; an existing file is never opened.
  for (int attempt = 0; fd < 0; ++attempt) {
    auto suffix = platform::random::text(6, kSuffixAlphabet);
    if (!suffix) return std::unexpected(unexpected("failed to create temp file: " + suffix.error()));
    path = dir / (prefix + *suffix + ".pdf");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a taken name is worth another draw. Other errors, such as a missing permission, end at
    // once, and so does attempt number 1000, so the loop cannot run for ever.
    if (fd < 0 && (errno != EEXIST || attempt >= 1000)) {
      return std::unexpected(unexpected("failed to create temp file: " + util::os_error_text(errno)));
    }
  }
  // Takes the error number as an argument because close and unlink may overwrite errno before the
  // message is made.
  const auto fail = [&](const char* what, int error) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(unexpected(what + util::os_error_text(error)));
  };
  // write may take fewer bytes than offered, so the loop goes on from where it stopped, and a call
  // interrupted by a signal is repeated. Empty input skips the loop and leaves an empty file.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write temp file: ", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts. The descriptor is
  // not closed a second time on failure: Linux has released it by then, and the number may already
  // belong to another file.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(unexpected("failed to persist temp file: " + util::os_error_text(error)));
  }
  return path;
}

namespace {

// A file being written beside its destination, removed unless it was put in place.
class PartFile {
 public:
  // Both members tell what is left to do: place sets file_ to null once the stream is closed and
  // empties path_ once the file has its final name. Until then each early return of the owner
  // removes the part file here.
  ~PartFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::FILE* file() const { return file_; }

  std::expected<void, CitiusError> create(const std::filesystem::path& dir, const std::string& prefix) {
    for (int attempt = 0;; ++attempt) {
      auto suffix = platform::random::text(6, kSuffixAlphabet);
      if (!suffix) return std::unexpected(unexpected("failed to create temp file: " + suffix.error()));
      std::filesystem::path path = dir / (prefix + *suffix + ".pdf.part");
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        // Opened for reading as well as writing, since starts_as_pdf reads the contents back
        // through the same stream.
        file_ = ::fdopen(fd, "w+b");
        // path_ is not set yet, so the destructor would not find this file; it has to be closed
        // and removed by hand.
        if (file_ == nullptr) {
          const int error = errno;
          ::close(fd);
          ::unlink(path.c_str());
          return std::unexpected(unexpected("failed to create temp file: " + util::os_error_text(error)));
        }
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST || attempt >= 1000)
        return std::unexpected(unexpected("failed to create temp file: " + util::os_error_text(errno)));
    }
  }

  // Flushes the file to disk and moves it to a new name prefix + 6 random + ".pdf" in the same
  // folder; an existing file is never replaced.
  std::expected<std::filesystem::path, CitiusError> place(const std::filesystem::path& dir, const std::string& prefix) {
    // The order matters: fflush hands the buffered bytes to the system, and only then can fsync
    // bring them to the disk. Doing both before the rename means that the final name is given to
    // contents already stored.
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0)
      return std::unexpected(unexpected("failed to write temp file: " + util::os_error_text(errno)));
    const int closed = std::fclose(file_);
    // Set to null before the result is looked at: fclose ends the stream even when it fails, and
    // the destructor must not close it again.
    file_ = nullptr;
    if (closed != 0) return std::unexpected(unexpected("failed to persist temp file: " + util::os_error_text(errno)));
    for (int attempt = 0;; ++attempt) {
      auto suffix = platform::random::text(6, kSuffixAlphabet);
      if (!suffix) return std::unexpected(unexpected("failed to persist temp file: " + suffix.error()));
      std::filesystem::path target = dir / (prefix + *suffix + ".pdf");
      // The flag makes a taken target fail with EEXIST, where a plain rename would silently
      // replace the file there.
      if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        path_.clear();
        return target;
      }
      // A file system without the no-replace rename: a new link fails just as well on a taken name.
      if (errno == EINVAL || errno == ENOSYS) {
        // The link gives the same file a second name; removing the part name then leaves only the
        // final one. A taken name sets errno to EEXIST, which the check below treats as for the
        // rename.
        if (::link(path_.c_str(), target.c_str()) == 0) {
          ::unlink(path_.c_str());
          path_.clear();
          return target;
        }
      }
      // errno comes from the last call tried, the rename or the link. Any error but a taken name
      // ends the attempts.
      if (errno != EEXIST || attempt >= 1000)
        return std::unexpected(unexpected("failed to persist temp file: " + util::os_error_text(errno)));
    }
  }

 private:
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
};

// Whether the file's first bytes mark a PDF: "%PDF-" within the first KiB, where readers look.
bool starts_as_pdf(std::FILE* file) {
  char head[1024];
  // A stream open for both needs a repositioning between writing and reading, so this is more than
  // a return to the start. A file shorter than 1024 bytes is simply read to its end, and the
  // marker must lie whole within what was read.
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  const std::size_t n = std::fread(head, 1, sizeof head, file);
  return std::string_view(head, n).find("%PDF-") != std::string_view::npos;
}

std::uint64_t file_size(std::FILE* file) {
  struct stat st {};
  // A size that cannot be read counts as 0, which download_acto_pdf refuses like an empty
  // document.
  if (::fstat(::fileno(file), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Fetches one document into a part file and gives it its final name only if the answer is no page,
// has a 2xx status, is not empty and starts as a PDF. Each early return drops part, which removes
// the file. The ordinal is only read here; the caller raises it.
std::expected<std::filesystem::path, CitiusError> download_acto_pdf(DownloadCtx& ctx, std::string_view w) {
  std::error_code ec;
  std::filesystem::create_directories(ctx.dir, ec);
  if (ec) return std::unexpected(unexpected("failed to create attachments dir: " + ec.message()));
  const std::string prefix = fmt::format("citius-{}-{}-", ctx.reference, ctx.next_ordinal);
  PartFile part;
  if (auto made = part.create(ctx.dir, prefix); !made) return std::unexpected(made.error());

  // The stream still belongs to part, which has to live until place has finished. The limit bounds
  // how large a document may become.
  const client::Download sink{part.file(), platform::limits::current().document_bytes};
  auto response =
      ctx.client.get_document(fmt::format("/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w={}", w), sink);
  if (!response) return std::unexpected(response.error());
  // The body is filled only when the answer is a page.
  if (html::looks_like_erro_page(response->body, response->final_url)) {
    return std::unexpected(unexpected("ActoProcessual redirected to Erro.aspx"));
  }
  if (!response->body.empty()) {
    return std::unexpected(unexpected("ActoProcessual returned an HTML page, not a document"));
  }
  const std::uint64_t size = file_size(part.file());
  if (!processos::is_2xx(response->status) || size == 0) {
    return std::unexpected(unexpected(fmt::format("ActoProcessual returned HTTP {} ({} bytes)", response->status, size)));
  }
  // A status of 200 does not prove the content, so the bytes themselves are looked at before the
  // file gets its ".pdf" name.
  if (!starts_as_pdf(part.file())) return std::unexpected(unexpected("ActoProcessual returned a document that is not a PDF"));
  return part.place(ctx.dir, prefix);
}

// Stores the documents of the attachment that page shows at the moment, through the dropdown if
// there is one, otherwise from the single link. It returns an error only for an ended session or a
// failed postback.
std::expected<void, CitiusError> DownloadCtx::push_ficheiros_or_single(const std::string& label,
                                                                      std::size_t attachment_count) {
  // Each document keeps its place in the movement, whatever became of the ones before it.
  const auto store = [&](std::string_view w, std::string name) -> std::expected<void, CitiusError> {
    auto path = download_acto_pdf(*this, w);
    // Raised after the download, which puts the same number in the file name; raised earlier, the
    // name and the record would differ. If the second of three documents fails, the stored ones
    // have ordinals 0 and 2.
    const std::uint32_t ordinal = next_ordinal++;
    if (path) {
      attachments.push_back({std::move(name), std::move(*path), ordinal});
      return {};
    }
    // A document that cannot be fetched or stored is passed over; an ended session ends it all.
    if (is_session_expired(path.error())) return std::unexpected(path.error());
    // Being too large is the one skipped failure that leaves a warning. name is still whole here,
    // as it is moved away only on success.
    if (path.error().failure == CitiusFailure::DocumentTooLarge && warnings != nullptr)
      warnings->push_back(fmt::format("document {} of movement {} is larger than {} and was not stored", name,
                                      reference, platform::limits::size_text(platform::limits::current().document_bytes)));
    return {};
  };
  const std::vector<SelectOption> documents = parse_select_options(page, document_options);
  // Without a dropdown the page links at most one document. When there is no link the ordinal
  // still advances, so that later attachments keep their numbers.
  if (documents.empty()) {
    if (auto w = extract_acto_processual_w(page)) return store(*w, label);
    ++next_ordinal;
    return {};
  }
  // The selected option's document is on the page only until the first postback; after one,
  // even the option that was selected is posted back, so that its own document is shown.
  bool posted_back = false;
  for (const SelectOption& option : documents) {
    // With options A, B, C and A selected, A is read from the page as it is, and only B and C are
    // posted. With B selected, A is posted first, so B and C have to be posted too.
    if (!option.selected || posted_back) {
      auto answer = select_popup_option(client, popup_url, page, Dropdown::Documents, option.value);
      if (!answer) return std::unexpected(answer.error());
      // The new page replaces the shared one, because the next postback must send its state
      // fields. documents holds copies of the option texts, so the loop is not disturbed.
      page = std::move(*answer);
      posted_back = true;
      // An error page ends this attachment without an error; what was stored before it is kept.
      if (html::looks_like_erro_page(page, popup_url)) return {};
    }
    if (auto w = extract_acto_processual_w(page)) {
      auto stored = store(*w, flattened_attachment_name(label, option.text, attachment_count, documents.size()));
      if (!stored) return stored;
    } else {
      ++next_ordinal;
    }
  }
  return {};
}

// Downloads the documents of one movement, going through its attachments and, for each, its
// documents. The list comes back as the result, and also in report if one is given, where the
// files stored before an error can still be found.
std::expected<std::vector<DownloadedAttachment>, CitiusError> download_attachments(CitiusClient& client,
                                                                                   std::string_view popup_w,
                                                                                   std::string_view reference,
                                                                                   const std::filesystem::path& dir,
                                                                                   DownloadReport* report) {
  DownloadReport local;
  // A caller without a report gets a local one, so the code below need not ask. It is emptied
  // first, so that nothing from an earlier movement is mixed in.
  DownloadReport& out = report != nullptr ? *report : local;
  out = {};
  auto popup = client.get_text(fmt::format("/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w={}", popup_w));
  if (!popup) return std::unexpected(popup.error());
  // Asked before the status: an error page means a movement without attachments, whatever status
  // it came with, while another non-2xx answer is a failure.
  if (html::looks_like_erro_page(popup->body, popup->final_url)) return std::vector<DownloadedAttachment>{};
  if (!processos::is_2xx(popup->status)) {
    return std::unexpected(
        unexpected(fmt::format("DocHistoricoPopup returned HTTP {} at {}", popup->status, popup->final_url)));
  }

  std::string page = std::move(popup->body);
  std::uint32_t next_ordinal = 0;
  // ctx works on this function's page, next_ordinal and list rather than on its own, so both
  // levels see each new page. The ordinal runs through the whole movement: two attachments with
  // two documents each get 0 to 3.
  DownloadCtx ctx{client, popup->final_url, page, std::string(reference), dir, next_ordinal, out.stored, &out.warnings};

  const std::vector<SelectOption> options = parse_select_options(page, attachment_options);
  if (options.empty()) {
    // A popup without an attachment dropdown counts as one attachment. With a count of 1, a single
    // document is named "Documento" and several are named by their own option texts.
    if (auto pushed = ctx.push_ficheiros_or_single("Documento", 1); !pushed) return std::unexpected(pushed.error());
    return out.stored;
  }
  // As for the documents: the selected attachment is shown only until the first postback.
  bool posted_back = false;
  for (const SelectOption& option : options) {
    if (!option.selected || posted_back) {
      auto answer = select_popup_option(client, ctx.popup_url, page, Dropdown::Attachments, option.value);
      if (!answer) return std::unexpected(answer.error());
      // Choosing an attachment also changes the list of its documents, so page must be replaced
      // before push_ficheiros_or_single reads that list.
      page = std::move(*answer);
      posted_back = true;
      // Ends the movement early but as a success, with the documents stored so far.
      if (html::looks_like_erro_page(page, ctx.popup_url)) return out.stored;
    }
    if (auto pushed = ctx.push_ficheiros_or_single(option.text, options.size()); !pushed) {
      return std::unexpected(pushed.error());
    }
  }
  // out is a reference, so this copies the list, and the caller's report keeps its own.
  return out.stored;
}

}  // namespace citius::historico
