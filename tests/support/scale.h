// How much slower the sanitizers make the tests, for the bounds and loops that depend on it.
#pragma once

namespace tw::testsupport {

// How much slower the sanitizers make every thread and process: bounds that only catch a hang
// grow by it, and loops that hunt rare moments shrink by it, since the sanitizers look for memory
// and thread faults, which a fraction of the rounds reaches as well as all of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
inline constexpr int kHangScale = 5;
#else
inline constexpr bool kSanitized = false;
inline constexpr int kHangScale = 1;
#endif

}  // namespace tw::testsupport
