// Operator authentication of the web administration: the login tokens, the
// lock-out of repeated wrong PINs, and the token check in front of every
// route.
//
// Tokens are 64 random bits written as 16 lower-case hex digits; one unused
// for 12 hours expires, and the set keeps at most 256 (the oldest goes). Web
// logins lock out per client address after five wrong PINs in a row for
// 300 s, and for everyone after 20 wrong PINs in a row; the kiosk's PIN pad
// keeps its own counter.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "config/operator_pin.hpp"
#include "web_admin/http.hpp"

namespace lumivista::web_admin {

class TokenSet {
 public:
  static constexpr std::chrono::hours kUnusedLifetime{12};
  static constexpr size_t kMaxTokens = 256;

  explicit TokenSet(const Clock& clock = Clock::system()) : clock_(clock) {}

  // A new token from the CSPRNG, added to the set.
  Result<std::string> issue();
  // Whether the token is in the set and not expired; a hit counts as a use.
  bool check(std::string_view token);
  size_t size() const;

 private:
  struct Entry {
    uint64_t issued;  // order of issue
    std::chrono::steady_clock::time_point last_used;
  };
  void expire(std::chrono::steady_clock::time_point now);

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> tokens_;
  uint64_t next_ = 0;
};

// Wrong web-login PINs: a counter per client address and one for all.
//
// A login takes its place against both limits before its PIN is compared and
// holds it while the comparison runs, so logins sent at once cannot compare
// more PINs than the limits allow.
class LoginGuard {
 public:
  static constexpr unsigned kSharedMaxFailures = 20;

  // One login's place. Ended by `failed` or `succeeded`; one that ends
  // otherwise (no PIN set, no token) counts as nothing.
  class Attempt {
   public:
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    Attempt(Attempt&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)), address_(std::move(other.address_)) {}
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    void failed();
    void succeeded();

   private:
    friend class LoginGuard;
    Attempt(LoginGuard& guard, std::string address) : guard_(&guard), address_(std::move(address)) {}
    LoginGuard* guard_;
    std::string address_;
  };

  explicit LoginGuard(const Clock& clock = Clock::system()) : clock_(clock) {}

  // A place for one login from this address; none while it is locked out, or
  // while the logins in progress would reach a limit were they all wrong.
  std::optional<Attempt> begin(const std::string& address);
  // Whether logins from this address are locked out now.
  bool locked(const std::string& address);

 private:
  enum class Outcome { Failed, Succeeded, Dropped };
  struct Counter {
    PinAttempts attempts;
    unsigned in_progress = 0;
    bool refuses(std::chrono::steady_clock::time_point now) const;
  };
  void end(const std::string& address, Outcome outcome);

  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Counter> clients_;
  Counter shared_{PinAttempts{kSharedMaxFailures, PinAttempts::kLockTime}};
};

// Whether the request may pass without a token: everything outside /api/,
// the login, the reads of the printer, Windows-printer and process lists,
// and the kiosk's visitor routes (but the change of the album location).
bool needs_token(const Request& request);

// The first X-Auth-Token header, when it holds only visible ASCII and tabs.
std::optional<std::string_view> request_token(const Request& request);

}  // namespace lumivista::web_admin
