// The managed state of the mail commands, created empty at start-up.
#pragma once

namespace email {

class EmailState {
 public:
  EmailState() = default;
};

}  // namespace email
