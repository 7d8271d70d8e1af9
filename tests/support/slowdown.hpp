// How many times slower this build runs than a plain one, for the time bounds of tests: the
// address sanitizer's checks cost a few times the plain code.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace testsupport
