// The sanitizer this build runs under, if any. A sanitizer reserves
// terabytes of address space and adds to every allocation, so a test that
// bounds memory or address space leaves the bound out, or skips, saying so.
#pragma once

#include <string_view>

namespace lumivista::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::string_view kSanitizer = "AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
inline constexpr std::string_view kSanitizer = "ThreadSanitizer";
#else
inline constexpr std::string_view kSanitizer = "";
#endif

}  // namespace lumivista::test
