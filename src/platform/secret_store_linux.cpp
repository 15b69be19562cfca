/*
 * Seals secrets with AES-256-GCM under a key file and opens them again. Sealing reads the key and
 * makes one when there is none; opening only ever reads it, since a new key could not open an old
 * blob. The file functions wrap these two: one seals before it writes, the other looks at the
 * prefix to choose between opening and returning the bytes as they are. The key file is the only
 * state the calls share.
 */
#include "platform/secret_store.hpp"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <algorithm>
#include <memory>
#include <optional>

#include "common/atomic_file.hpp"
#include "platform/env.hpp"

namespace lumivista::platform {

namespace fs = std::filesystem;

namespace {

// The length is given outright, and these 8 bytes are also authenticated with each blob, so
// changing them makes existing blobs unreadable.
constexpr std::string_view kMagic{"LVDPAPI\x01", 8};
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Error key_error(const fs::path& key_file, Error cause) {
  cause.add_context("머신 키 읽기 실패: " + key_file.string());
  return cause;
}

// Reads the key; none (and no error) when the file does not exist.
Result<std::optional<Key>> read_key(const fs::path& key_file) {
  auto bytes = atomic_file::read(key_file, kKeySize, atomic_file::Links::Refuse);
  if (!bytes) {
    // Only a missing file counts as no key. Any other failure stays an error, so protect_data does
    // not go on to make a key where one exists but cannot be read.
    if (bytes.error().sys_errno() == ENOENT) return std::optional<Key>{};
    return fail(key_error(key_file, bytes.error()));
  }
  Key key{};
  bool good = bytes->size() == key.size();
  if (good) std::copy(bytes->begin(), bytes->end(), key.begin());
  // The buffer is wiped before the size is judged, so a file of the wrong length leaves no copy
  // here either.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!good) return fail(key_error(key_file, Error("32바이트 키 파일이 아님")));
  return std::optional<Key>(key);
}

// Makes a new key file, or takes the one another process made first: the
// complete file is linked in under its name, which succeeds for one writer.
Result<Key> create_key(const fs::path& key_file) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("난수 생성 실패");
  std::error_code ec;
  if (key_file.has_parent_path()) fs::create_directories(key_file.parent_path(), ec);
  auto temp = atomic_file::write_temp_for(
      key_file, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
  OPENSSL_cleanse(key.data(), key.size());
  if (!temp) return fail(key_error(key_file, temp.error()));
  auto placed = atomic_file::place_new(*temp, key_file);
  ::unlink(temp->c_str());
  // EEXIST means another process placed its key first; that is no failure, and the key made here
  // is dropped.
  if (!placed && placed.error().sys_errno() != EEXIST) return fail(key_error(key_file, placed.error()));
  // Winner and loser both return what the file holds. A loser that sealed under its own key would
  // make a blob nobody could open.
  auto now = read_key(key_file);
  if (!now) return fail(now.error());
  if (!*now) return fail(key_error(key_file, Error::from_errno(ENOENT)));
  return **now;
}

Result<Key> existing_key(const fs::path& key_file) {
  auto key = read_key(key_file);
  if (!key) return fail(key.error());
  if (!*key) return fail(key_error(key_file, Error::from_errno(ENOENT)));
  return **key;
}

// Lays the blob out as magic, nonce, ciphertext, tag. GCM adds no padding, so a 10-byte secret
// gives 8 + 12 + 10 + 16 = 46 bytes. The nonce is drawn anew for each call, because GCM loses its
// protection when one repeats under the same key.
Result<std::string> seal(std::string_view plain, const Key& key) {
  std::array<unsigned char, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return fail("난수 생성 실패");
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string out(kMagic);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  size_t body = out.size();
  out.resize(body + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + body);
  int n = 0, tail = 0;
  // The order matters: the magic goes in first with no output buffer, as authenticated data, then
  // the plain text, and the tag exists only after the final step. The second update overwrites n,
  // so dst + n is the end of the ciphertext.
  bool good = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMagic.data()),
                                static_cast<int>(kMagic.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), dst + n, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) == 1;
  if (!good) return fail("암호화 실패");
  return out;
}

Result<std::string> open_sealed(std::string_view blob, const Key& key) {
  // Below 36 bytes the length subtraction further down would wrap around. Exactly 36 is a sealed
  // empty secret; in a 46-byte blob the ciphertext is bytes 20 to 29 and the tag starts at 36.
  if (!is_protected_blob(blob) || blob.size() < kMagic.size() + kNonceSize + kTagSize) {
    return fail("보호된 데이터가 아님");
  }
  auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kMagic.size());
  std::string_view cipher = blob.substr(kMagic.size() + kNonceSize, blob.size() - kMagic.size() - kNonceSize - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(blob.end() - kTagSize, kTagSize, tag.begin());
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string out(cipher.size(), '\0');
  int n = 0, tail = 0;
  // The tag has to be set before the final step, which compares it; until that succeeds, the bytes
  // in out are unverified.
  bool good = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kMagic.data()),
                                static_cast<int>(kMagic.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                reinterpret_cast<const unsigned char*>(cipher.data()),
                                static_cast<int>(cipher.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  if (!good) {
    // Wiped because a failed tag check comes after the text was already decrypted into this
    // buffer.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("보호된 데이터 복호화 실패");
  }
  return out;
}

}  // namespace

fs::path machine_key_path() { return program_data_root() / "LumiVista" / "machine.key"; }

bool is_protected_blob(std::string_view bytes) { return bytes.starts_with(kMagic); }

Result<std::string> protect_data(std::string_view plain, const fs::path& key_file) {
  auto key = read_key(key_file);
  if (!key) return fail(key.error());
  Key k{};
  if (*key) {
    k = **key;
  } else {
    auto made = create_key(key_file);
    if (!made) return fail(made.error());
    k = *made;
  }
  auto out = seal(plain, k);
  OPENSSL_cleanse(k.data(), k.size());
  return out;
}

Result<std::string> unprotect_data(std::string_view blob, const fs::path& key_file) {
  auto key = existing_key(key_file);
  if (!key) return fail(key.error());
  auto out = open_sealed(blob, *key);
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

// The secret is sealed before the target is touched, so a key or cipher failure leaves the
// existing file as it was.
Status write_protected_file(const fs::path& target, std::string_view plain, const fs::path& key_file) {
  auto blob = protect_data(plain, key_file);
  if (!blob) return fail(blob.error());
  return atomic_file::write_owner_only(target, *blob);
}

Result<std::string> read_protected_file(const fs::path& path, const fs::path& key_file) {
  auto bytes = atomic_file::read(path, atomic_file::kMaxSettingsFileBytes);
  if (!bytes) return fail(bytes.error());
  // Plain text is returned without reading the key file, so such a file can be read even where no
  // key exists.
  if (!is_protected_blob(*bytes)) return bytes;
  return unprotect_data(*bytes, key_file);
}

}  // namespace lumivista::platform
