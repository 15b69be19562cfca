/*
 * Reduces a version text to three numbers that can be compared, reading what it cannot use as 0.
 * The text is cut at separators and each piece converted on its own.
 */
#include "updater/version.hpp"

#include <limits>

#include "common/text.hpp"

namespace lumivista::updater {

namespace {

uint64_t piece_value(std::string_view piece) {
  if (piece.empty()) return 0;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently and give a small
    // number.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

VersionTriple parse_version_triple(std::string_view text) {
  std::string_view rest = text::trim(text);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto sep = rest.find_first_of(".-+");
    parts[i] = piece_value(rest.substr(0, sep));
    // Without this break, npos + 1 would be 0 and the last piece would be read again, making "1.2"
    // into (1, 2, 2).
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace lumivista::updater
