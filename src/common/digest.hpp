// Digests of byte blocks, written the way the servers write them: lower-case
// hexadecimal; and random hexadecimal texts for unguessable ids.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista::digest {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// `n` bytes from the CSPRNG as 2n lower-case hexadecimal digits.
Result<std::string> random_hex(size_t n);

}  // namespace lumivista::digest
