/*
 * Turns bytes into lower-case hexadecimal text: a hash or random bytes are made as raw binary in a
 * local buffer, then both pass through the same hex_lower.
 */
#include "common/digest.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

namespace lumivista::digest {

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned, since a negative char would index before the table; 0xaf splits into 10 and
  // 15, giving "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

Result<std::string> random_hex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return fail("난수 생성 실패");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

}  // namespace lumivista::digest
