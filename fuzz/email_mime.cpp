// One raw message as the mail sync reads it.
#include "email/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = email::parse::parse_message({data, size});
  if (parsed) (void)email::parse::to_stored_attachments(parsed->attachments);
  return 0;
}
