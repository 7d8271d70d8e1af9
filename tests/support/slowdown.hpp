// How many times slower this build runs than a plain one, for the time bounds of tests: the
// address sanitizer's checks cost a few times the plain code. Whether the address sanitizer is
// in, for the memory figures that its quarantine of freed memory changes.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 4;
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr int kSlowdown = 1;
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace testsupport
