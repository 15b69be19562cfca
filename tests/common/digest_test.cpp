/*
 * Checks SHA-256 against the well-known digests of empty text and "abc", and that hex output keeps
 * leading zeros.
 */
#include <gtest/gtest.h>

#include "common/digest.hpp"

namespace lumivista {
namespace {

TEST(Digest, Sha256InLowerCaseHex) {
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the leading zero byte, which would otherwise end the text.
  EXPECT_EQ(digest::hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
}  // namespace lumivista
