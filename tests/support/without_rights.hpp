// Takes from the calling thread, while it lives, the capabilities by which root ignores file
// permission bits (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER), so that a test run as
// root meets the refusals an ordinary user meets. Capabilities belong to a thread on Linux: the
// calls under test must run on this thread. For an ordinary user it changes nothing.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

class WithoutOverridingRights {
 public:
  WithoutOverridingRights() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutOverridingRights() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutOverridingRights(const WithoutOverridingRights&) = delete;
  WithoutOverridingRights& operator=(const WithoutOverridingRights&) = delete;

  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

}  // namespace testsupport
