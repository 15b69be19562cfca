/*
 * Turns an operator's PIN into a salted PBKDF2 string, checks entries against it and locks entry
 * after repeated wrong ones. The stored text is scheme$iterations$salt$hash, so verification takes
 * the round count and salt from the string itself. An entry passes the lock check first, then the
 * comparison, and its outcome updates the caller's PinAttempts. Setting a PIN runs the other way:
 * validate, hash, then store through DisplaySettings::update.
 */
#include "config/operator_pin.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <istream>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "config/display_settings.hpp"

namespace lumivista {

namespace {

// Written into each new hash and required by parse_stored; changing it makes PINs already stored
// read as not set.
constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
// Parsing insists on exactly this length, which keeps the fixed-size comparison in
// verify_operator_pin within both buffers.
constexpr size_t kHashBytes = 32;
// Bounds on a stored round count, so a crafted settings file cannot stall
// the PIN pad.
constexpr uint32_t kMinIterations = 1'000;
// Also keeps the count well inside int, which derive casts it to.
constexpr uint32_t kMaxIterations = 5'000'000;

std::string to_hex(const unsigned char* p, size_t n) {
  return digest::hex_lower(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    auto r = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    // The end pointer must be checked too: for "1g" from_chars succeeds after one digit.
    if (r.ec != std::errc() || r.ptr != hex.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<unsigned char>(v);
  }
  return out;
}

bool derive(std::string_view pin, const unsigned char* salt, size_t salt_len, uint32_t iterations,
            unsigned char* out, size_t out_len) {
  return PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt, static_cast<int>(salt_len),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out_len), out) == 1;
}

struct StoredHash {
  uint32_t iterations;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

std::optional<StoredHash> parse_stored(std::string_view s) {
  std::array<std::string_view, 4> parts;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto d = s.find('$');
    // The first three parts must end in '$' and the fourth must not, so "a$b$c" fails at the third
    // part and "a$b$c$d$e" at the fourth.
    if ((d == std::string_view::npos) != (i == parts.size() - 1)) return std::nullopt;
    parts[i] = s.substr(0, d);
    s = d == std::string_view::npos ? std::string_view{} : s.substr(d + 1);
  }
  if (parts[0] != kScheme) return std::nullopt;
  StoredHash out{};
  auto r = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), out.iterations);
  if (r.ec != std::errc() || r.ptr != parts[1].data() + parts[1].size()) return std::nullopt;
  if (out.iterations < kMinIterations || out.iterations > kMaxIterations) return std::nullopt;
  auto salt = from_hex(parts[2]);
  auto hash = from_hex(parts[3]);
  // The salt may have any length but zero, as derive is given its actual size.
  if (!salt || salt->empty() || !hash || hash->size() != kHashBytes) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

}  // namespace

bool is_valid_operator_pin(std::string_view pin) {
  return pin.size() >= 4 && pin.size() <= 8 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A fresh random salt makes two hashes of the same PIN differ, so a PIN can only be checked
// through verify_operator_pin, not by comparing strings.
Result<std::string> hash_operator_pin(std::string_view pin, uint32_t iterations) {
  if (iterations < kMinIterations || iterations > kMaxIterations) return fail("PBKDF2 반복 횟수가 범위 밖: {}", iterations);
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail("난수 생성 실패");
  std::array<unsigned char, kHashBytes> hash{};
  if (!derive(pin, salt.data(), salt.size(), iterations, hash.data(), hash.size())) return fail("PBKDF2 계산 실패");
  return fmt::format("{}${}${}${}", kScheme, iterations, to_hex(salt.data(), salt.size()), to_hex(hash.data(), hash.size()));
}

bool verify_operator_pin(std::string_view pin, std::string_view stored_hash) {
  auto stored = parse_stored(stored_hash);
  if (!stored) return false;
  std::array<unsigned char, kHashBytes> hash{};
  if (!derive(pin, stored->salt.data(), stored->salt.size(), stored->iterations, hash.data(), hash.size())) return false;
  // Takes the same time wherever the bytes differ, unlike memcmp.
  return CRYPTO_memcmp(hash.data(), stored->hash.data(), kHashBytes) == 0;
}

std::optional<std::chrono::milliseconds> PinAttempts::locked_for(time_point now) const {
  if (!locked_until_ || now >= *locked_until_) return std::nullopt;
  // Rounded up, so a lock with 0.2 ms left reports 1 ms and not zero.
  return std::chrono::ceil<std::chrono::milliseconds>(*locked_until_ - now);
}

bool PinAttempts::record_failure(time_point now) {
  if (++failures_ < max_failures_) return false;
  // Counting restarts with the lock, so once it ends the full number of tries is available again.
  failures_ = 0;
  locked_until_ = now + lock_time_;
  return true;
}

void PinAttempts::record_success() {
  failures_ = 0;
  locked_until_.reset();
}

PinCheck compare_operator_pin(std::string_view entry, std::string_view stored_hash) {
  if (stored_hash.empty()) {
    log::warn(kOperatorPinLog, "{}", kPinSetupHint);
    return PinCheck::NotSet;
  }
  // A malformed hash would otherwise come back as Wrong and count towards a lock, though no entry
  // could match it.
  if (!parse_stored(stored_hash)) {
    log::warn(kOperatorPinLog, "pin_hash 형식이 올바르지 않음 — {}", kPinSetupHint);
    return PinCheck::NotSet;
  }
  return verify_operator_pin(entry, stored_hash) ? PinCheck::Accepted : PinCheck::Wrong;
}

PinCheck check_operator_pin(std::string_view entry, std::string_view stored_hash, PinAttempts& attempts,
                            std::chrono::steady_clock::time_point now) {
  // Tested before any hashing: during a lock even the right PIN is refused, and the try is not
  // counted.
  if (attempts.locked_for(now)) return PinCheck::Locked;
  PinCheck check = compare_operator_pin(entry, stored_hash);
  if (check == PinCheck::Accepted) attempts.record_success();
  // NotSet leaves the failure count as it was; only Wrong goes on to raise it.
  if (check != PinCheck::Wrong) return check;
  if (attempts.record_failure(now)) {
    log::warn(kOperatorPinLog, "관리자 PIN {}회 연속 오류 — {}초 동안 잠김", PinAttempts::kMaxFailures,
              PinAttempts::kLockTime.count());
  }
  return PinCheck::Wrong;
}

Status set_operator_pin(std::string_view pin) {
  if (!is_valid_operator_pin(pin)) return fail("PIN 은 숫자 4~8자리여야 합니다");
  // Hashed before the update begins, so the slow derivation does not run while the settings file's
  // lock is held.
  auto hash = hash_operator_pin(pin);
  if (!hash) return fail(hash.error());
  auto saved = DisplaySettings::update([&](DisplaySettings& s) { s.pin_hash = std::move(*hash); });
  if (!saved) return fail(std::move(saved.error()).add_context("관리자 PIN 저장 실패"));
  return ok();
}

int set_pin_main(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  std::getline(in, line);
  // getline drops only the line feed, so input ending in CRLF would leave a '\r' that fails the
  // digit check. Empty input stays empty and is refused for its length.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (auto s = set_operator_pin(line); !s) {
    err << "Error: " << s.error().full() << "\n";
    return 1;
  }
  out << "관리자 PIN 을 저장했습니다: " << display_settings_path().string() << "\n";
  return 0;
}

}  // namespace lumivista
