// The movement history of a case (h.aspx, grid dgHist, newest first, paged by postback) and
// the documents of one movement: the popup DocHistoricoPopup.aspx with its two drop-downs
// (attachments, and the documents of the selected act) and the PDFs of ActoProcessual.aspx,
// stored in the attachments folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "citius/client.hpp"
#include "citius/error.hpp"
#include "citius/html.hpp"

namespace citius::historico {

// ---- history -----------------------------------------------------------------------------

struct HistoricoRow {
  std::string date_text;                 // first cell, as the portal writes it
  std::optional<std::string> occurred_at;  // dateText as ISO 8601 at midnight UTC
  std::string reference;                // second cell; digits 0-9 only, never empty
  std::optional<std::string> popup_w;    // w of the third cell's DocHistoricoPopup link
  std::optional<std::uint32_t> attachment_count;  // "(3 anexos)" in the third cell
  std::string name;                     // fourth cell
  std::optional<std::string> destination;
  std::optional<std::string> party_name;
  std::optional<std::string> quality;
};

// One page of the walk: the URL after redirects and the body.
struct HistoricoPage {
  std::string final_url;
  std::string body;
};

// Where the pager stands on a page: its pindex input, and its "Página n / m" counter.
struct PagerPosition {
  std::optional<std::string> index;
  std::optional<std::uint32_t> number, count;

  // Whether this is the page `before` again, by either mark.
  bool repeats(const PagerPosition& before) const {
    return (index && before.index && *index == *before.index) || (number && before.number && *number == *before.number);
  }
};

struct ParsedHistorico {
  std::vector<HistoricoRow> rows;
  bool has_next = false;
  PagerPosition pager;
  // The text names the grid dgHist, but no such element could be read from it (markup nested
  // too deeply, for one): the page's movements are unknown, not none.
  bool grid_unreadable = false;
};

// The grid's rows in order, whether a next page exists, and where the pager stands. Never fails.
ParsedHistorico parse_historico_page(std::string_view page);

// The text trimmed of Unicode white space; absent when absent or empty after trimming.
std::optional<std::string> nonempty(const std::optional<std::string>& text);

// The 12 fields of the pager postback for the page.
FormFields next_page_fields(std::string_view page);
// POSTs the pager postback to the page's final URL; neither status nor body is tested.
std::expected<HistoricoPage, CitiusError> post_next_page(CitiusClient& client, const HistoricoPage& page);

// Pages the history walk reads at most, whatever the pager offers.
inline constexpr std::size_t max_history_pages = 500;

// The rows before the first known reference, newest first, across the pages; UnexpectedResponse
// "h.aspx returned HTTP {} at {}" when the first page's status is not 2xx.
// The walk also ends where the pager does not move forward: a next page with the page index of
// the one before, a next page whose movements were all on earlier pages, more pages than the
// pager announced, or max_history_pages. That page's rows are not taken, and `stopped` (when
// given) gets the reason, for a warning.
// With `past_known` the walk does not stop at a known reference: it reads every page (within
// the same bounds) and returns every row whose reference is not known.
std::expected<std::vector<HistoricoRow>, CitiusError> walk_historico(CitiusClient& client, std::string_view id,
                                                                     std::string_view uno,
                                                                     const std::set<std::string>& known,
                                                                     std::string* stopped = nullptr,
                                                                     bool past_known = false);

// ---- documents ---------------------------------------------------------------------------

struct DownloadedAttachment {
  std::string name;
  std::filesystem::path path;
  std::uint32_t ordinal = 0;
};

struct SelectOption {
  std::string value;  // as written, never empty
  std::string text;   // white space normalised
  bool selected = false;
};

// The two drop-downs of the popup.
enum class Dropdown { Attachments, Documents };

inline constexpr char attachments_name[] = "lstAnexos";
inline constexpr char documents_name[] = "ucActoView$ucDocumentosAto$ddlDocumentos";
inline constexpr char documents_id[] = "ucActoView_ucDocumentosAto_ddlDocumentos";

// The download of one movement: the popup's current page, the folder and what is stored so far.
struct DownloadCtx {
  CitiusClient& client;
  std::string popup_url;
  std::string& page;
  std::string reference;
  std::filesystem::path dir;
  std::uint32_t& next_ordinal;  // the place in the movement of the next document, stored or not
  std::vector<DownloadedAttachment>& attachments;
  std::vector<std::string>* warnings = nullptr;  // documents refused for their size, when given

  // Stores the documents of the selected attachment: the single act, or each entry of the
  // documents drop-down. Fails only when a postback cannot be sent.
  std::expected<void, CitiusError> push_ficheiros_or_single(const std::string& label, std::size_t attachment_count);
};

// What one movement's download left: the files stored, in the order of storing (also those
// stored before a failure), and a warning for each document refused for its size.
struct DownloadReport {
  std::vector<DownloadedAttachment> stored;
  std::vector<std::string> warnings;
};

// The documents of one movement, possibly none (the popup is the error page, or nothing could
// be stored). Fails when the popup cannot be fetched, answers other than 2xx, or a postback
// cannot be sent; the files stored before such a failure stay, and `report` names them. A
// document's ordinal is its place in the movement, whatever became of the documents before it.
std::expected<std::vector<DownloadedAttachment>, CitiusError> download_attachments(CitiusClient& client,
                                                                                   std::string_view popup_w,
                                                                                   std::string_view reference,
                                                                                   const std::filesystem::path& dir,
                                                                                   DownloadReport* report = nullptr);

// The 8 fields of the postback that sets the drop-down to `value`.
FormFields select_fields(std::string_view page, Dropdown changes, std::string_view value);
// POSTs them to the popup URL; the answer's body (status not tested).
std::expected<std::string, CitiusError> select_popup_option(CitiusClient& client, const std::string& popup_url,
                                                            std::string_view page, Dropdown changes,
                                                            std::string_view value);

// The options of the matching elements that have a non-empty value; none for a bad selector.
std::vector<SelectOption> parse_select_options(std::string_view html, std::string_view selector);
// The value the drop-down holds: its selected option's, else its first non-empty one.
std::optional<std::string> selected_option_value(const html::Document& doc, std::string_view name, std::string_view id);
// The w of the first ActoProcessual.aspx?w= link of the text.
std::optional<std::string> extract_acto_processual_w(std::string_view html);

// Streams one PDF into a temporary file beside its destination and, once it is complete and
// starts as a PDF, moves it to its name with the context's reference and next ordinal. A
// document larger than the document limit fails with failure DocumentTooLarge.
std::expected<std::filesystem::path, CitiusError> download_acto_pdf(DownloadCtx& ctx, std::string_view w);

// Writes the bytes as a new file "citius-<reference>-<ordinal>-<6 random>.pdf" in `dir`
// (created when missing); the path of the file.
std::expected<std::filesystem::path, CitiusError> persist_bytes(std::string_view bytes, std::string_view reference,
                                                               std::uint32_t ordinal, const std::filesystem::path& dir);

// The label when the act has one document, else the document's text when the popup has one
// attachment, else "label — text".
std::string flattened_attachment_name(const std::string& label, const std::string& text, std::size_t attachment_count,
                                      std::size_t document_count);

// The element and its content as HTML (the serialisation a browser's outerHTML gives).
std::string outer_html(const html::Node& element);

}  // namespace citius::historico
