// The operator PIN: kept only as a salted PBKDF2-SHA256 hash in `pin_hash` of
// display_settings.json, compared in constant time, with a lock-out after
// repeated wrong entries. There is no built-in PIN: until one is set with
// lumivista-setpin.exe (which reads it from standard input) every entry is
// refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista {

inline constexpr std::string_view kOperatorPinLog = "lumivista::display::operator_pin";

// PBKDF2 rounds of a new hash; stored hashes carry their own count.
inline constexpr uint32_t kPinHashIterations = 100'000;

// The log line that tells the operator how to set a PIN.
inline constexpr std::string_view kPinSetupHint =
    "관리자 PIN 이 설정되지 않았습니다 — "
    "lumivista-setpin.exe 에 표준 입력으로 숫자 4~8자리를 넣어 설정하세요";

// 4 to 8 ASCII digits: what the kiosk's PIN pad can type.
bool is_valid_operator_pin(std::string_view pin);

// "pbkdf2-sha256$<rounds>$<salt hex>$<hash hex>" with a fresh 16-byte salt.
Result<std::string> hash_operator_pin(std::string_view pin, uint32_t iterations = kPinHashIterations);

// Whether `pin` matches the stored hash. A stored text that is not such a
// hash (empty included) matches nothing.
bool verify_operator_pin(std::string_view pin, std::string_view stored_hash);

// Wrong entries in a row, and the lock they lead to.
class PinAttempts {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr unsigned kMaxFailures = 5;
  static constexpr std::chrono::seconds kLockTime{300};

  PinAttempts() = default;
  PinAttempts(unsigned max_failures, std::chrono::seconds lock_time)
      : max_failures_(max_failures), lock_time_(lock_time) {}

  // The time left on the lock, none when entries are taken.
  std::optional<std::chrono::milliseconds> locked_for(time_point now) const;
  // Counts a wrong entry; the last allowed one in a row locks. True when it
  // locked.
  bool record_failure(time_point now);
  void record_success();
  unsigned failures() const { return failures_; }
  unsigned max_failures() const { return max_failures_; }

 private:
  unsigned max_failures_ = kMaxFailures;
  std::chrono::seconds lock_time_ = kLockTime;
  unsigned failures_ = 0;
  std::optional<time_point> locked_until_;
};

enum class PinCheck { Accepted, Wrong, Locked, NotSet };

// One entry against the stored hash, without a lock-out of its own: NotSet
// without comparing while no valid hash is stored (the log then says how to
// set one), else Accepted or Wrong.
PinCheck compare_operator_pin(std::string_view entry, std::string_view stored_hash);

// One entry checked against the stored hash: refused without comparing while
// locked or while no PIN is set (the log then says how to set one).
PinCheck check_operator_pin(std::string_view entry, std::string_view stored_hash, PinAttempts& attempts,
                            std::chrono::steady_clock::time_point now);

// Validates the PIN, hashes it and saves it into display_settings.json.
Status set_operator_pin(std::string_view pin);

// lumivista-setpin.exe: the PIN is the first line of `in`; 0 on success.
int set_pin_main(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace lumivista
