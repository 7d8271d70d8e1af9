// The public root certificates that the mail code trusts: the IMAP servers and the Microsoft
// endpoints are verified against this set and never against the operating system's store.
//
// The set is compiled in at build time from the CA bundle named by the CMake setting
// TAVRINCO_TRUST_ROOTS_BUNDLE (Debian's ca-certificates bundle by default). For tests only,
// the environment variable TAVRINCO_EXTRA_ROOTS_FILE (read once with the other settings) may
// name a PEM file whose certificates are trusted as well; the file is read on every call.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace platform::trust_roots {

// The compiled-in certificates as one PEM text.
std::string_view compiled_pem();

// How many certificates the compiled-in text holds.
std::size_t compiled_count();

// The certificates to trust as one PEM text: the compiled-in ones, followed by those of the
// extra roots file when the variable is set and not empty. A file that cannot be read gives
// "cannot read extra trust roots: " and the path.
std::expected<std::string, std::string> pem();

}  // namespace platform::trust_roots
