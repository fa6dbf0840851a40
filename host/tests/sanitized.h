// Whether the test runs in a sanitizer's build, which is slower than the
// host stack is: tests of real-time rates and of bounds in time allow for it.
#ifndef INCLUDED_QUARN_TESTS_SANITIZED_H
#define INCLUDED_QUARN_TESTS_SANITIZED_H

namespace quarn_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// How many times longer a bound in time is in such a build.
constexpr int TIME_SCALE = SANITIZED ? 4 : 1;

}  // namespace quarn_test

#endif
