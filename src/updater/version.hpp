// Update versions: the version built into this updater and the triple that
// versions are compared by.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "lumivista/version.hpp"

namespace lumivista::updater {

// The version of this build.
inline constexpr std::string_view kBuiltInVersion = kProjectVersion;

struct VersionTriple {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;

  auto operator<=>(const VersionTriple&) const = default;
};

// Reads "v1.2.3-beta.4" as (1, 2, 3): white space trimmed, leading lower-case
// "v"s dropped, pieces split at ".", "-" and "+"; a piece that is not a plain
// decimal number within 64 bits, or is missing, reads as 0. Never fails.
VersionTriple parse_version_triple(std::string_view text);

}  // namespace lumivista::updater
