// MIME parsing throughput over a mixed set: the small .eml fixtures of the parser tests, plus
// two generated messages the size of ordinary mail with an attachment (a 512 KiB base64 PDF
// with an HTML alternative, and a 64 KiB quoted-printable text), beside the anchor: GMime alone
// parsing the same bytes and decoding every leaf part. Prints the ratio of the two.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include "email/parse.hpp"
#include "timed_pair.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs three bytes into 24 bits and writes them as four characters of six bits, padding a short
// last group with "=". The two bytes "Ma" give 010011 010110 000100, which is "TWE=".
std::string base64_lines(const Bytes& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = data[i] << 16;
    if (i + 1 < data.size()) n |= data[i + 1] << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
    // 76 is MIME's limit for an encoded line: 19 groups of four characters, or 57 input bytes.
    if ((column += 4) == 76) {
      out += "\r\n";
      column = 0;
    }
  }
  // The closing line break makes the boundary that the caller appends start on a line of its own,
  // as MIME requires.
  return out + "\r\n";
}

// The PDF's 524,288 bytes fill 9,198 lines of 57 and leave two bytes, so the encoded text ends in
// a short group with one "=".
Bytes generated_with_pdf() {
  Bytes pdf(512 * 1024);
  std::uint32_t x = 12345;
  // A linear congruential generator with a fixed seed: the arithmetic wraps at 32 bits and the top
  // byte is kept, so each run parses the same bytes.
  for (auto& b : pdf) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  std::string html;
  for (int i = 0; i < 200; ++i) html += "<p>Par&aacute;grafo " + std::to_string(i) + " do despacho.</p>\r\n";
  // Two multiparts are nested: boundary "a" holds the plain and HTML alternatives and is closed by
  // "--a--" before boundary "m" goes on to the attachment.
  std::string text =
      "From: \"Tribunal\" <noreply@tribunal.example>\r\nTo: ana@example.pt, rui@example.pt\r\n"
      "Date: Tue, 05 Mar 2024 10:20:30 +0000\r\nMessage-ID: <bench-1@tribunal.example>\r\n"
      "Subject: =?UTF-8?Q?Notifica=C3=A7=C3=A3o?=\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
      "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nNotifica\xC3\xA7\xC3\xA3o em anexo.\r\n--a\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n" +
      html + "--a--\r\n--m\r\nContent-Type: application/pdf\r\n"
             "Content-Disposition: attachment; filename=\"despacho.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base64_lines(pdf) + "--m--\r\n";
  return Bytes(text.begin(), text.end());
}

Bytes generated_quoted_printable() {
  std::string body;
  while (body.size() < 64 * 1024) body += "Linha com acentua=C3=A7=C3=A3o e s=C3=ADmbolos =3D =E2=82=AC fim=\r\n";
  // The body's lines end in "=", a soft line break, so the decoder has to join them into one long
  // line as well as decode the accented characters.
  std::string text =
      "From: ana@example.pt\r\nTo: rui@example.pt\r\nDate: Fri, 12 Jan 2024 23:45:00 -0300\r\n"
      "Subject: Texto longo\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
      body + "\r\n";
  return Bytes(text.begin(), text.end());
}

// The two generated messages must stay last, because BM_ParseSmallMessages cuts them off by
// position. The fixtures come in whatever order the directory yields.
std::vector<Bytes> message_set() {
  std::vector<Bytes> set;
  for (const auto& file : std::filesystem::directory_iterator(std::string(TAVRINCO_FIXTURES) + "/email")) {
    if (file.path().extension() != ".eml") continue;
    // Binary mode keeps the line endings as stored, so the parser sees the message's exact bytes.
    std::ifstream in(file.path(), std::ios::binary);
    set.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  set.push_back(generated_with_pdf());
  set.push_back(generated_quoted_printable());
  return set;
}

// Which messages of the set GMime makes a message of. Each must read the same way on our side
// (one fixture is unreadable on purpose).
std::vector<bool> readable_on_both_sides(const std::vector<Bytes>& set) {
  std::vector<bool> readable;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const Bytes& m = set[i];
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(m.data()), m.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    const bool gmime_reads = message != nullptr;
    if (message != nullptr) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    if (email::parse::parse_message(m).has_value() != gmime_reads)
      benchpair::fail("message " + std::to_string(i) + " of the set reads differently on the two sides");
    readable.push_back(gmime_reads);
  }
  return readable;
}

void parse_all(const std::vector<Bytes>& set, const std::vector<bool>& readable) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    auto parsed = email::parse::parse_message(set[i]);
    if (parsed.has_value() != readable[i]) benchpair::fail("message " + std::to_string(i) + " changed its reading");
    benchmark::DoNotOptimize(parsed);
  }
}

// The anchor: the raw library's parse of each message and the decoding of every leaf part's
// content into memory, nothing else.
void decode_part(GMimeObject*, GMimeObject* part, gpointer) {
  // The walk also visits containers such as multiparts, which have no content of their own to
  // decode.
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return;
  GMimeStream* sink = g_mime_stream_mem_new();
  // Writing the wrapper out undoes the base64 or quoted-printable encoding, which is the work
  // being timed; the memory stream then frees the bytes with its last reference.
  g_mime_data_wrapper_write_to_stream(content, sink);
  g_object_unref(sink);
}

void gmime_all(const std::vector<Bytes>& set) {
  for (const auto& m : set) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(m.data()), m.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message != nullptr) {
      g_mime_message_foreach(message, decode_part, nullptr);
      g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
  }
}

}  // namespace

// Arguments are ignored (ctest passes Google Benchmark's).
int main() {
  const std::vector<Bytes> set = message_set();
  (void)email::parse::parse_message(set.front());  // GMime initialised as the parser does it
  const std::vector<bool> readable = readable_on_both_sides(set);
  std::size_t bytes = 0;
  for (const auto& m : set) bytes += m.size();
  std::printf("a mixed set of %zu messages, %zu bytes\n", set.size(), bytes);
  // Each round parses the set several times, so that a round lasts some milliseconds.
  constexpr int kRepeat = 20;
  const auto outcome = benchpair::interleaved(
      "parse_message vs GMime parse + decode", 31,
      [&] {
        for (int i = 0; i < kRepeat; ++i) parse_all(set, readable);
      },
      [&] {
        for (int i = 0; i < kRepeat; ++i) gmime_all(set);
      });
  std::vector<Bytes> small = set;
  small.resize(small.size() - 2);
  benchpair::interleaved(
      "small messages alone", 31,
      [&] {
        for (int i = 0; i < 200; ++i) parse_all(small, readable);
      },
      [&] {
        for (int i = 0; i < 200; ++i) gmime_all(small);
      });
  return outcome.ratio() > 0 ? 0 : 1;
}
