// The strict readers of stored and received JSON: the portal credentials and preferences, the
// mailbox secret, the Microsoft token reply; and the query of the sign-in redirect's request.
// None may throw.
#include "citius/secrets.hpp"
#include "email/oauth.hpp"
#include "email/secrets.hpp"
#include "fuzz_input.hpp"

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
  return 0;
}
