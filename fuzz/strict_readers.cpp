// The strict readers of stored and received JSON: the portal credentials and preferences, the
// mailbox secret, the Microsoft token reply; and the query of the sign-in redirect's request.
// None may throw. The strict JSON reader agrees with the library's plain reader.
#include "citius/secrets.hpp"
#include "email/oauth.hpp"
#include "email/secrets.hpp"
#include "fuzz_input.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  (void)citius::secrets::parse_credentials(text);
  (void)citius::secrets::parse_preferences(text);
  if (auto secret = email::secrets::from_json_text(text)) {
    // What reads back is what is written again, and reads back equal.
    auto written = email::secrets::to_json_text(*secret);
    if (written && email::secrets::from_json_text(*written) != secret) __builtin_trap();
  }
  (void)email::graph::parse_token_response(text);
  (void)email::graph::query_param(text, "code");
  // The strict reader reads what the library's own reader reads, the same value, or refuses.
  if (auto strict = util::json::read_strict(text, {.unique_keys_depth = 2})) {
    auto plain = util::Json::parse(text.begin(), text.end(), nullptr, false);
    if (plain.is_discarded() || plain.dump() != strict->dump()) __builtin_trap();
  }
  return 0;
}
