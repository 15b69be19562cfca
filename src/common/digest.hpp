// Digests of byte blocks, written the way the servers write them: lower-case
// hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace lumivista::digest {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace lumivista::digest
