/*
 * Supplies the trusted roots as PEM text, joining the compiled-in bundle with an optional extra
 * file. The file's path comes from the process settings, while its contents are read anew by pem
 * and appended without being parsed.
 */
#include "platform/trust_roots.hpp"

#include "platform/settings.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace platform::trust_roots {
namespace {

constexpr std::string_view kCompiled =
#include "tavrinco/trust_roots_bundle.inc"
    ;

}  // namespace

std::string_view compiled_pem() { return kCompiled; }

std::size_t compiled_count() {
  constexpr std::string_view marker = "-----BEGIN CERTIFICATE-----";
  std::size_t count = 0;
  // Counts the opening markers, resuming the search just behind each match.
  for (auto at = kCompiled.find(marker); at != std::string_view::npos; at = kCompiled.find(marker, at + marker.size()))
    ++count;
  return count;
}

std::expected<std::string, std::string> pem() {
  std::string all(kCompiled);
  const auto& extra = settings().extra_roots_file;
  if (!extra) return all;
  std::ifstream in(*extra, std::ios::binary);
  std::ostringstream text;
  // An empty file sets the fail bit on text, not on in, so it adds nothing and is no error.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return std::unexpected(std::string("cannot read extra trust roots: ") + *extra);
  // Keeps the last line of the bundle apart from the file's first marker line.
  if (!all.empty() && all.back() != '\n') all += '\n';
  all += text.str();
  return all;
}

}  // namespace platform::trust_roots
