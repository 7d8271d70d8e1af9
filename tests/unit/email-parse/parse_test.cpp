// Message parsing on small .eml fixtures, and on arbitrary bytes.
#include <glib.h>
#include <gmime/gmime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "email/parse.hpp"
#include "growth.hpp"
#include "slowdown.hpp"

namespace {

using email::parse::ParsedMessage;
using Bytes = std::vector<std::uint8_t>;
using Opt = std::optional<std::string>;

// A GLib or GMime precondition failure (a misuse by our code) aborts the test program
// instead of passing unnoticed.
const bool kCriticalsAreFatal =
    (g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)), true);

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRINCO_FIXTURES) + "/email/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

ParsedMessage parsed(const std::string& name) {
  auto message = email::parse::parse_message(fixture(name));
  EXPECT_TRUE(message.has_value()) << name << ": " << (message ? "" : message.error());
  return message.value_or(ParsedMessage{});
}

TEST(ParseMessage, HeaderFields) {
  struct Case {
    const char* file;
    Opt message_id;
    const char* sender;
    const char* recipients;
    Opt sent_at;
    const char* subject;
    Opt in_reply_to;
    Opt references;
  };
  const std::vector<Case> cases = {
      // Display names dropped, three To addresses in order, Cc not read, +0000 as "Z",
      // encoded-word subject, last of two In-Reply-To ids, folded References.
      {"plain.eml", "Msg-1@Example.PT", "ana.sousa@example.pt", "rui@example.pt, marta@example.pt, geral@example.pt",
       "2024-03-05T10:20:30Z", "Reuni\xC3\xA3o de s\xC3\xA1" "bado", "second@example.pt",
       "a@example.pt b@example.pt c@example.pt"},
      // A negative offset keeps the local time.
      {"html-only.eml", "html-1@tribunal.example", "noreply@tribunal.example", "ana.sousa@example.pt",
       "2024-01-12T23:45:00-03:00", "Notifica\xC3\xA7\xC3\xA3o", std::nullopt, std::nullopt},
      // From as groups: the first member of the first group with members; To walks group
      // members and skips an entry without an address.
      {"mixed.eml", "mixed-1@example.pt", "ana@example.pt", "marta@example.pt, joao@example.pt",
       "2024-04-01T08:00:00+05:30", "Documentos", std::nullopt, std::nullopt},
      // The first From address has no e-mail part: the later one is not tried.
      {"from-without-address.eml", std::nullopt, "unknown@local", "", "2024-07-31T18:05:09+01:00", "x", std::nullopt,
       std::nullopt},
      // No From, no To, a Date that is no date, no Message-ID.
      {"no-headers.eml", std::nullopt, "unknown@local", "", std::nullopt, "nothing else", std::nullopt, std::nullopt},
      {"odd-parts.eml", std::nullopt, "ana@example.pt", "", std::nullopt, "odd", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ParsedMessage m = parsed(c.file);
    EXPECT_EQ(m.message_id, c.message_id);
    EXPECT_EQ(m.sender, c.sender);
    EXPECT_EQ(m.recipients, c.recipients);
    EXPECT_EQ(m.sent_at, c.sent_at);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.in_reply_to, c.in_reply_to);
    EXPECT_EQ(m.references, c.references);
  }
}

TEST(ParseMessage, AddressAndDateVariants) {
  struct Case {
    const char* headers;
    const char* sender;
    const char* recipients;
    Opt sent_at;
  };
  const std::vector<Case> cases = {
      {"From: <>, b@example.pt\nTo: Name Only\n", "b@example.pt", "", std::nullopt},
      {"From: postmaster\nTo: a@x.pt, postmaster, c@y.pt\n", "unknown@local", "a@x.pt, c@y.pt", std::nullopt},
      {"From: Empty: ;\nTo: G: ;\n", "unknown@local", "", std::nullopt},
      {"Date: 1 Feb 1999 00:00:00 GMT\n", "unknown@local", "", "1999-02-01T00:00:00Z"},
      {"Date: Sun, 31 Dec 2023 23:59:59 -0930\n", "unknown@local", "", "2023-12-31T23:59:59-09:30"},
      {"Date: Sun, 31 Dec 2023 23:59:59 +1400\n", "unknown@local", "", "2023-12-31T23:59:59+14:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    auto m = email::parse::parse_message(bytes_of(std::string(c.headers) + "Subject: s\n\nbody\n"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->sender, c.sender);
    EXPECT_EQ(m->recipients, c.recipients);
    EXPECT_EQ(m->sent_at, c.sent_at);
  }
}

TEST(ParseMessage, PlainOnlyMessageGetsAnHtmlRendering) {
  ParsedMessage m = parsed("plain.eml");
  EXPECT_EQ(m.body_text, "Ol\xC3\xA1 Rui,\na < b & c, ver http://example.pt/x\n");
  ASSERT_TRUE(m.body_html.has_value());
  EXPECT_NE(m.body_html->find("a &lt; b &amp; c"), std::string::npos) << *m.body_html;
  EXPECT_NE(m.body_html->find("<br>"), std::string::npos) << *m.body_html;
  EXPECT_NE(m.body_html->find("<a href=\"http://example.pt/x\">"), std::string::npos) << *m.body_html;
  EXPECT_EQ(m.body_html->find("a < b"), std::string::npos) << *m.body_html;
}

TEST(ParseMessage, HtmlOnlyMessageGetsATextRendering) {
  ParsedMessage m = parsed("html-only.eml");
  // Quoted-printable and ISO-8859-1 decoded to UTF-8, the HTML otherwise as sent.
  ASSERT_TRUE(m.body_html.has_value());
  EXPECT_EQ(m.body_html->rfind("<html><head><title>T\xC3\xADtulo</title>", 0), 0u) << *m.body_html;
  EXPECT_NE(m.body_html->find("<script>alert(1)</script>"), std::string::npos);
  // No head, style or script text; entities decoded; blocks and <br> as line breaks.
  EXPECT_EQ(m.body_text, "Processo n.\xC2\xBA 123/24\nLinha\xC2\xA0um\nLinha & dois");
}

TEST(ParseMessage, AlternativeBodiesAndRules) {
  // text/plain beside a related HTML: each list takes its own kind.
  ParsedMessage mixed = parsed("mixed.eml");
  EXPECT_EQ(mixed.body_text, "Texto simples.");
  EXPECT_EQ(mixed.body_html, Opt("<p>Texto <b>rico</b> <img src=\"cid:logo@example.pt\"></p>"));
  // Outside an alternative the first body counts for both, converted where needed.
  ParsedMessage odd = parsed("odd-parts.eml");
  EXPECT_EQ(odd.body_text, "first html");
  EXPECT_EQ(odd.body_html, Opt("<p>first   html</p>"));
  // A message whose only part is an attachment has no bodies.
  auto only = email::parse::parse_message(
      bytes_of("From: a@b.pt\nContent-Type: application/pdf\nContent-Disposition: attachment\n\n%PDF\n"));
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->body_text, "");
  EXPECT_EQ(only->body_html, std::nullopt);
  ASSERT_EQ(only->attachments.size(), 1u);
  EXPECT_EQ(only->attachments[0].mime_type, "application/pdf");
}

TEST(ParseMessage, AttachmentFields) {
  struct Expected {
    const char* filename;
    const char* mime_type;
    Opt disposition;
    Opt content_id;
    const char* sha256;  // of the decoded content, computed apart from the program
    std::size_t size;
  };
  struct Case {
    const char* file;
    std::vector<Expected> attachments;
  };
  const std::vector<Case> cases = {
      {"mixed.eml",
       {
           // Inline image: name from the Content-Type, no disposition, Content-ID without brackets.
           {"logo.png", "image/png", std::nullopt, "logo@example.pt",
            "33c6c1549803ca3c04149dbbaf110943e9d6d4e5b4b19fb6ad44ca68f2b3d607", 48},
           // Disposition filename wins over the Content-Type name.
           {"report.pdf", "application/pdf", "attachment", std::nullopt,
            "d886040bb746e57d7133375866fefa1bd325dfd964bc86d197c25cf6e0009302", 55},
           // (empty.bin, with no content, is skipped.) Neither parameter: "attachment".
           {"attachment", "application/octet-stream", std::nullopt, std::nullopt,
            "7ff5268082e8df1501a633ae9ef8eb92798e59bfe9ecf5363c1650e163de5c74", 14},
           // A text part with a file name is an attachment; INLINE is lower-cased.
           {"notes.txt", "text/plain", "inline", std::nullopt,
            "5b62567931d2c3e9543de18a3ff54eea95c0eb8ef0b8238d78ecda26fd5df78a", 12},
           // An embedded message is one attachment.
           {"attachment", "message/rfc822", std::nullopt, std::nullopt, nullptr, 0},
       }},
      {"odd-parts.eml",
       {
           // A Content-Type without subtype gives the primary type alone.
           {"scan", "image", std::nullopt, std::nullopt,
            "59ad1b2fc74287ded1bba7af67765d23ad4a49f1ae51902cc2ed3f8ebee96cfa", 4},
           // No Content-Type header.
           {"no-type.dat", "application/octet-stream", "attachment", std::nullopt,
            "9ab366ad455508d5f47b0128d7d243a2c0e4f5ce399b5f85cd10b343e745a4dc", 9},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ParsedMessage m = parsed(c.file);
    ASSERT_EQ(m.attachments.size(), c.attachments.size());
    for (std::size_t i = 0; i < c.attachments.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& got = m.attachments[i];
      const auto& want = c.attachments[i];
      EXPECT_EQ(got.filename, want.filename);
      EXPECT_EQ(got.mime_type, want.mime_type);
      EXPECT_EQ(got.disposition, want.disposition);
      EXPECT_EQ(got.content_id, want.content_id);
      EXPECT_FALSE(got.bytes.empty());
      EXPECT_EQ(got.sha256.size(), 64u);
      EXPECT_EQ(got.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << got.sha256;
      if (want.sha256 != nullptr) {
        EXPECT_EQ(got.sha256, want.sha256);
        EXPECT_EQ(got.bytes.size(), want.size);
      }
    }
  }
  // The embedded message's bytes are the message as written.
  ParsedMessage m = parsed("mixed.eml");
  std::string inner(m.attachments.back().bytes.begin(), m.attachments.back().bytes.end());
  EXPECT_NE(inner.find("Subject: inner"), std::string::npos) << inner;
  EXPECT_NE(inner.find("inner body"), std::string::npos) << inner;
}

TEST(ParseMessage, Base64AndQuotedPrintableCopiesGiveOneDigest) {
  // The attached file, as the fixtures' generator wrote it.
  Bytes content = bytes_of("Relat\xC3\xB3rio: 100% = feito\tfim ");
  for (int i = 0; i < 8; ++i)
    for (std::uint8_t b : {0x00, 0x01, 0x02, 0xFF, 0xFE, 0x3D, 0x0A, 0x0D}) content.push_back(b);
  for (const char* file : {"attach-base64.eml", "attach-qp.eml"}) {
    SCOPED_TRACE(file);
    ParsedMessage m = parsed(file);
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].bytes, content);
    EXPECT_EQ(m.attachments[0].sha256, "34f2cbdfcd9d852f962353b146cb90d11648c3558c711b6dab9b7c8b234b6e95");
    EXPECT_EQ(m.body_text, "Segue em anexo.");
  }
}

TEST(ParseMessage, StoredRowsCountOrdinalsFromZeroAfterSkippedParts) {
  ParsedMessage m = parsed("mixed.eml");
  auto rows = email::parse::to_stored_attachments(m.attachments);
  ASSERT_EQ(rows.size(), m.attachments.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ordinal, static_cast<std::int64_t>(i));
    EXPECT_EQ(rows[i].filename, m.attachments[i].filename);
    EXPECT_EQ(rows[i].mime_type, m.attachments[i].mime_type);
    EXPECT_EQ(rows[i].disposition, m.attachments[i].disposition);
    EXPECT_EQ(rows[i].content_id, m.attachments[i].content_id);
    EXPECT_EQ(rows[i].sha256, m.attachments[i].sha256);
    EXPECT_EQ(rows[i].bytes, m.attachments[i].bytes);
  }
  for (const auto& row : rows) EXPECT_NE(row.filename, "empty.bin");
}

// Mislabelled and broken bodies keep every letter and every byte.
TEST(ParseMessage, BodiesInTheWrongCharsetOrWithBrokenHeadersKeepTheirText) {
  struct Case {
    const char* what;
    std::string headers;  // of the single part
    std::string body;
    std::string text;
  };
  const std::string pre_aviso = "pr\xC3\xA9-aviso";
  const std::string cafe_acao = "caf\xC3\xA9 a\xC3\xA7\xC3\xA3o";
  const std::vector<Case> cases = {
      {"Latin-1 bytes labelled utf-8", "Content-Type: text/plain; charset=utf-8", "pr\xE9-aviso", pre_aviso},
      {"windows-1252 quotes labelled us-ascii", "Content-Type: text/plain; charset=us-ascii",
       "\x93ol\xE1\x94 \x80", "\xE2\x80\x9Col\xC3\xA1\xE2\x80\x9D \xE2\x82\xAC"},
      {"no charset, Latin-1 bytes", "Content-Type: text/plain", "pr\xE9-aviso", pre_aviso},
      {"real utf-8 stays", "Content-Type: text/plain; charset=UTF-8", pre_aviso, pre_aviso},
      {"iso-8859-1 as declared", "Content-Type: text/plain; charset=iso-8859-1", "pr\xE9-aviso", pre_aviso},
      {"invalid sequence of another charset becomes U+FFFD",
       "Content-Type: text/plain; charset=shift_jis", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"unpadded base64", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64", "aGVsbG8", "hello"},
      {"base64 of utf-8 text labelled utf-8, unpadded",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64", "cHLDqS1hdmlzbw",
       pre_aviso},
      {"a type without subtype is plain text", "Content-Type: text", "hello", "hello"},
      {"a bare text type with its charset", "Content-Type: TEXT; charset=iso-8859-1", "pr\xE9-aviso", pre_aviso},
      // Real UTF-8 beside a stray byte: the text is UTF-8, and only the stray byte is lost.
      {"utf-8 with one stray byte", "Content-Type: text/plain; charset=utf-8", cafe_acao + " \xFF",
       cafe_acao + " \xEF\xBF\xBD"},
      {"us-ascii label on utf-8 with a stray byte", "Content-Type: text/plain; charset=us-ascii",
       "\xFF" + cafe_acao, "\xEF\xBF\xBD" + cafe_acao},
      {"a lone surrogate in utf-16le", "Content-Type: text/plain; charset=utf-16le",
       std::string("a\0\0\xD8" "b\0c\0", 8), "a\xEF\xBF\xBD" "bc"},
      {"a lone surrogate after a byte-order mark", "Content-Type: text/plain; charset=utf-16",
       std::string("\xFF\xFE" "a\0\x00\xDC" "b\0c\0", 10), "a\xEF\xBF\xBD" "bc"},
      // Broken types read as text/plain.
      {"a type with an empty subtype", "Content-Type: text/; charset=utf-8", pre_aviso, pre_aviso},
      {"a subtype without a type", "Content-Type: /plain", "hello", "hello"},
      {"a type of separators only", "Content-Type: ;;;", "hello", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string raw = "From: a@x.pt\r\nMIME-Version: 1.0\r\n" + c.headers + "\r\n\r\n" + c.body;
    auto m = email::parse::parse_message(bytes_of(raw));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body_text, c.text);
    EXPECT_TRUE(m->attachments.empty());
    EXPECT_TRUE(m->body_html.has_value());
  }
}

TEST(ParseMessage, BrokenStructuresKeepTheirTextVisible) {
  struct Case {
    const char* what;
    std::string raw;
    std::string text;
    std::string subject = "s";
  };
  const std::string head = "From: a@x.pt\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
  const std::vector<Case> cases = {
      {"a multipart without its boundary parameter",
       head + "Content-Type: multipart/mixed\r\n\r\nPrezado colega,\r\nsegue o despacho.\r\n",
       "Prezado colega,\nsegue o despacho.\n"},
      {"a multipart whose boundary never occurs",
       head + "Content-Type: multipart/alternative; boundary=\"zz\"\r\n\r\n--other\r\nsegue o despacho.\r\n",
       "--other\nsegue o despacho.\n"},
      {"no blank line after the header", "From: a@x.pt\r\nSubject: s\r\nsegue o despacho.\r\nat\u00e9 logo\r\n",
       "segue o despacho.\r\nat\u00e9 logo\r\n"},
      {"an encoded word with an invalid byte",
       "From: a@x.pt\r\nSubject: =?utf-8?q?caf=C3=A9=FF?= =?utf-8?b?w6c=?=\r\n\r\nx", "x",
       "caf\xC3\xA9\xEF\xBF\xBD\xC3\xA7"},
      {"an encoded word in Latin-1 beside plain words",
       "From: a@x.pt\r\nSubject: Re: =?iso-8859-1?q?pr=E9-aviso?= n.\xC2\xBA 3\r\n\r\nx", "x",
       "Re: pr\xC3\xA9-aviso n.\xC2\xBA 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = email::parse::parse_message(bytes_of(c.raw));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body_text, c.text);
    EXPECT_EQ(m->subject, c.subject);
    EXPECT_TRUE(m->attachments.empty());
  }
}

TEST(ParseMessage, UnpaddedBase64AttachmentsKeepEveryByte) {
  // Base64 of "ab" (two bytes) and of "hello" (five), each without its "=" padding.
  const std::string raw =
      "From: a@x.pt\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=ab.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "YWI\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=h.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "aGVs\r\nbG8\r\n"
      "--b--\r\n";
  auto m = email::parse::parse_message(bytes_of(raw));
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->attachments.size(), 2u);
  EXPECT_EQ(m->attachments[0].bytes, bytes_of("ab"));
  EXPECT_EQ(m->attachments[0].sha256, "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
  EXPECT_EQ(m->attachments[1].bytes, bytes_of("hello"));
  EXPECT_EQ(m->attachments[1].sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

// The HTML filter once read past a text whose last line held only ">"; the text now always
// reaches it ending in a line break, and the rendering has no extra break for that.
TEST(ParseMessage, PlainTextEndingWithoutALineBreakRendersAsBefore) {
  const struct {
    const char* body;
    const char* html;
  } cases[] = {
      {"x\n>", "x<br>\n&gt;<br>"},
      {">", "&gt;<br>"},
      {"a", "a<br>"},
      {"a\n", "a<br>\n<br>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = email::parse::parse_message(bytes_of(std::string("From: a@x.pt\r\n\r\n") + c.body));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body_html, Opt(c.html));
  }
}

// GMime's HTML filter on a text, as the parser used it for every plain-only body.
std::string filter_html(std::string text) {
  const bool added_break = !text.empty() && text.back() != '\n';
  if (added_break) text += '\n';
  GMimeStream* sink = g_mime_stream_mem_new();
  GMimeStream* filtered = g_mime_stream_filter_new(sink);
  GMimeFilter* filter = g_mime_filter_html_new(
      GMIME_FILTER_HTML_CONVERT_NL | GMIME_FILTER_HTML_CONVERT_URLS | GMIME_FILTER_HTML_CONVERT_ADDRESSES, 0);
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), filter);
  g_mime_stream_write(filtered, text.data(), text.size());
  g_mime_stream_flush(filtered);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
  std::string html(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(filter);
  g_object_unref(filtered);
  g_object_unref(sink);
  if (added_break && html.ends_with("\n<br>")) html.resize(html.size() - 5);
  return html;
}

TEST(ParseMessage, PlainTextWithoutLinksRendersAsGMimesFilterDoes) {
  // Texts without links take a path of their own: it must write what the filter writes.
  const std::vector<std::string> pieces = {"a", "Z", " ", "<", ">", "&", "\"", "'", "\t", "\r", "\n", ".",
                                           "=", "\x01", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                           "w", "f", "t", "p", "ww", "\xEF\xBF\xBD"};
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string body;
    for (int k = static_cast<int>(rng() % 30); k > 0; --k) body += pieces[rng() % pieces.size()];
    std::string lower = body;
    for (auto& c : lower) c = g_ascii_tolower(c);
    if (lower.find("www.") != std::string::npos || lower.find("ftp.") != std::string::npos || body.empty()) continue;
    auto m = email::parse::parse_message(
        bytes_of("From: a@x.pt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body));
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->body_html, Opt(filter_html(m->body_text))) << body;
  }
}

TEST(ParseMessage, UnreadableInputs) {
  const std::vector<Bytes> inputs = {
      fixture("unreadable.eml"),
      Bytes{},
      Bytes{0x00, 0x01, 0x02, 0xFF, 0xFE},
  };
  for (const auto& input : inputs) {
    auto m = email::parse::parse_message(input);
    ASSERT_FALSE(m.has_value()) << input.size();
    EXPECT_EQ(m.error(), "unreadable message");
  }
}

// An HTML-only body nested 300,000 elements deep (1.8 MB) still gives its text: the HTML
// parser stops at its depth bound, and the text is taken with the tags dropped instead, which
// the message tells. 20,000 nested blocks once cost gigabytes in recorded parse errors. A body
// within the bound is rendered from its tree.
TEST(ParseMessage, DeeplyNestedHtmlBodyGivesItsText) {
  const struct {
    const char* open;
    int depth;
  } cases[] = {{"<span>", 300'000}, {"<div>", 20'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    std::string raw = "From: a@b.pt\nContent-Type: text/html\n\n";
    for (int i = 0; i < c.depth; ++i) raw += c.open;
    raw += "deep";
    auto m = email::parse::parse_message(bytes_of(raw));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body_text, "deep");
    EXPECT_TRUE(m->body_nested_too_deeply);
    ASSERT_TRUE(m->body_html.has_value());
    EXPECT_EQ(m->body_html->size(), std::strlen(c.open) * c.depth + 4);
  }
  std::string within = "From: a@b.pt\nContent-Type: text/html\n\n";
  for (int i = 0; i < 400; ++i) within += "<div>";
  auto m = email::parse::parse_message(bytes_of(within + "<p>deep</p>"));
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->body_nested_too_deeply);
  EXPECT_EQ(m->body_text, "deep");
}

// NUL bytes in a decoded body become U+FFFD in one pass: twice the NULs (a hostile sender's,
// in lines of 64 bytes) take about twice the time. 16 KiB under the sanitizers: GMime's HTML
// filter grows its output by many small reallocs, which glibc does in place and the
// sanitizers' allocator by copying.
TEST(ParseMessage, ABodyOfNulBytesIsRepairedInLinearTime) {
  const auto message_of = [](std::size_t lines) {
    std::string nuls;
    for (std::size_t i = 0; i < lines; ++i) nuls += std::string(63, '\0') + "\n";
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(nuls.data()), nuls.size());
    std::string raw =
        std::string("From: a@b.pt\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n") + encoded + "\n";
    g_free(encoded);
    return raw;
  };
  const std::size_t lines = (testsupport::kSlowdown == 1 ? 1 << 18 : 1 << 14) / 64;
  const std::string raw = message_of(lines);
  auto m = email::parse::parse_message(bytes_of(raw));
  ASSERT_TRUE(m.has_value());
  std::size_t replaced = 0;
  for (auto at = m->body_text.find("\xEF\xBF\xBD"); at != std::string::npos;
       at = m->body_text.find("\xEF\xBF\xBD", at + 3))
    ++replaced;
  EXPECT_EQ(replaced, 63 * lines);
  EXPECT_EQ(m->body_text.find('\0'), std::string::npos);

  const std::string twice = message_of(2 * lines);
  const double ratio = testsupport::growth_ratio(
      [&](std::size_t n) { ASSERT_TRUE(email::parse::parse_message(bytes_of(n == lines ? raw : twice)).has_value()); },
      lines, 3);
  EXPECT_LT(ratio, 3.0) << "linear work gives about 2, a pass per line about 4";
}

bool valid_utf8(const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }
bool valid_utf8(const Opt& s) { return !s || valid_utf8(*s); }

// Bounded randomised input: mutated fixtures and plain noise. Every result is a message with
// well-formed texts or "unreadable message".
TEST(ParseMessage, AnyBytesGiveAMessageOrUnreadable) {
  const std::vector<std::string> names = {"plain.eml",     "html-only.eml", "mixed.eml",    "attach-base64.eml",
                                          "attach-qp.eml", "no-headers.eml", "odd-parts.eml"};
  std::vector<Bytes> seeds;
  for (const auto& name : names) seeds.push_back(fixture(name));
  const std::vector<std::string> tokens = {"\n--outer\n", "\n--alt--\n", "Content-Type: multipart/mixed; boundary=x\n",
                                           "=?utf-8?b?", "=?iso-8859-1?q?=E9", "\r\n\r\n", "=\n", "<", ">", ":;",
                                           "Content-Transfer-Encoding: base64\n", "charset=\"x-unknown\"", "\xC3"};
  std::mt19937 rng(20240305);
  int messages = 0;
  int unreadable = 0;
  for (int round = 0; round < 10000; ++round) {
    Bytes input;
    if (round % 10 == 9) {
      input.resize(rng() % 512);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    } else {
      input = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        std::size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0:
            input[at] = static_cast<std::uint8_t>(rng());
            break;
          case 1:
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + rng() % 64)));
            break;
          case 2: {
            const auto& t = tokens[rng() % tokens.size()];
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
            break;
          }
          default:
            input.resize(at);
            break;
        }
      }
    }
    auto m = email::parse::parse_message(input);
    if (!m) {
      ASSERT_EQ(m.error(), "unreadable message");
      ++unreadable;
      continue;
    }
    ++messages;
    ASSERT_TRUE(valid_utf8(m->message_id) && valid_utf8(m->sender) && valid_utf8(m->recipients) &&
                valid_utf8(m->sent_at) && valid_utf8(m->subject) && valid_utf8(m->body_text) &&
                valid_utf8(m->body_html) && valid_utf8(m->in_reply_to) && valid_utf8(m->references))
        << "round " << round;
    for (const auto& a : m->attachments) {
      ASSERT_FALSE(a.bytes.empty()) << "round " << round;
      ASSERT_TRUE(valid_utf8(a.filename) && valid_utf8(a.mime_type) && valid_utf8(a.disposition) &&
                  valid_utf8(a.content_id))
          << "round " << round;
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(messages, 0);
  EXPECT_GT(unreadable, 0);
}

// Threads parsing at once give what one thread gives.
TEST(ParseMessage, ParallelParsingGivesSameResults) {
  const std::vector<std::string> names = {"plain.eml", "html-only.eml", "mixed.eml", "attach-qp.eml", "odd-parts.eml"};
  std::vector<Bytes> inputs;
  std::vector<ParsedMessage> expected;
  for (const auto& name : names) {
    inputs.push_back(fixture(name));
    expected.push_back(parsed(name));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        std::size_t i = static_cast<std::size_t>(t + round) % inputs.size();
        auto m = email::parse::parse_message(inputs[i]);
        if (!m || m->body_text != expected[i].body_text || m->body_html != expected[i].body_html ||
            m->sender != expected[i].sender || m->attachments != expected[i].attachments)
          mismatches.fetch_add(1);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
