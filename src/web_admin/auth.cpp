/*
 * Hands out and checks login tokens, limits PIN guesses and decides which requests must carry a
 * token. A login takes a place with begin, and the Attempt it gets reports the result to end, or
 * gives the place back when destroyed unreported. TokenSet and LoginGuard each have their own
 * mutex, and both read the clock while holding it. No timer removes old tokens; that happens
 * during the next issue or check.
 */
#include "web_admin/auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/digest.hpp"

namespace lumivista::web_admin {

namespace {

// Client addresses remembered for the lock-out; past this, addresses that
// are not locked are forgotten first.
constexpr size_t kMaxClients = 4096;

}  // namespace

Result<std::string> TokenSet::issue() {
  for (;;) {
    // Drawn before the lock is taken. A token already in the set is drawn again, as emplace would
    // leave the old entry and two logins would share one token.
    auto drawn = digest::random_hex(8);
    if (!drawn) return fail(drawn.error());
    std::string token = std::move(*drawn);

    std::lock_guard l(mutex_);
    auto now = clock_.steady();
    expire(now);
    if (tokens_.contains(token)) continue;
    if (tokens_.size() >= kMaxTokens) {
      // Goes by order of issue, not by last use, so even a token in constant use is dropped once
      // it is the oldest in a full set.
      auto oldest = std::min_element(tokens_.begin(), tokens_.end(),
                                     [](const auto& a, const auto& b) { return a.second.issued < b.second.issued; });
      tokens_.erase(oldest);
    }
    tokens_.emplace(token, Entry{next_++, now});
    return token;
  }
}

bool TokenSet::check(std::string_view token) {
  std::lock_guard l(mutex_);
  auto now = clock_.steady();
  expire(now);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return false;
  it->second.last_used = now;
  return true;
}

// Does not expire anything first, so tokens past their lifetime still count until the next issue
// or check.
size_t TokenSet::size() const {
  std::lock_guard l(mutex_);
  return tokens_.size();
}

// The caller must already hold mutex_. A token unused for exactly kUnusedLifetime is expired.
void TokenSet::expire(std::chrono::steady_clock::time_point now) {
  std::erase_if(tokens_, [&](const auto& item) { return now - item.second.last_used >= kUnusedLifetime; });
}

// Counts every login in progress as a failure to come: with a limit of 20, 17 failures and 3
// logins in progress refuse the next one.
bool LoginGuard::Counter::refuses(std::chrono::steady_clock::time_point now) const {
  return attempts.locked_for(now) || attempts.failures() + in_progress >= attempts.max_failures();
}

std::optional<LoginGuard::Attempt> LoginGuard::begin(const std::string& address) {
  std::lock_guard l(mutex_);
  auto now = clock_.steady();
  if (shared_.refuses(now)) return std::nullopt;
  auto it = clients_.find(address);
  if (it == clients_.end()) {
    if (clients_.size() >= kMaxClients) {
      // Forgetting an address also forgets its failures below the limit. Busy ones must stay,
      // because end looks their entry up again.
      std::erase_if(clients_, [&](const auto& item) {
        return item.second.in_progress == 0 && !item.second.attempts.locked_for(now);
      });
    }
    // Every remembered address locked or busy: nobody new is let in.
    if (clients_.size() >= kMaxClients) return std::nullopt;
    it = clients_.emplace(address, Counter{}).first;
  } else if (it->second.refuses(now)) {
    return std::nullopt;
  }
  // Both counts rise under one lock, and end lowers both. The Attempt keeps a pointer to this
  // guard, so the guard must outlive it.
  ++it->second.in_progress;
  ++shared_.in_progress;
  return Attempt(*this, address);
}

// Looks only at lock times, so begin can still refuse an address that is not locked when logins in
// progress fill a limit.
bool LoginGuard::locked(const std::string& address) {
  std::lock_guard l(mutex_);
  auto now = clock_.steady();
  if (shared_.attempts.locked_for(now)) return true;
  auto it = clients_.find(address);
  return it != clients_.end() && it->second.attempts.locked_for(now).has_value();
}

void LoginGuard::end(const std::string& address, Outcome outcome) {
  std::lock_guard l(mutex_);
  auto now = clock_.steady();
  --shared_.in_progress;
  auto it = clients_.find(address);  // kept while an attempt is in progress
  --it->second.in_progress;
  switch (outcome) {
    case Outcome::Failed:
      shared_.attempts.record_failure(now);
      it->second.attempts.record_failure(now);
      break;
    case Outcome::Succeeded:
      shared_.attempts.record_success();
      // Another login from this address may still hold a place and will look the entry up in end,
      // so it is erased only when none is left.
      if (it->second.in_progress == 0) {
        clients_.erase(it);
      } else {
        it->second.attempts.record_success();
      }
      break;
    case Outcome::Dropped:
      break;
  }
}

LoginGuard::Attempt::~Attempt() {
  // guard_ is null after a reported result or a move, so each place is given back once.
  if (guard_) guard_->end(address_, Outcome::Dropped);
}

void LoginGuard::Attempt::failed() {
  if (auto* guard = std::exchange(guard_, nullptr)) guard->end(address_, Outcome::Failed);
}

void LoginGuard::Attempt::succeeded() {
  if (auto* guard = std::exchange(guard_, nullptr)) guard->end(address_, Outcome::Succeeded);
}

// True means a token is required. A new route under /api/ requires one by default, but one
// starting with /api/kiosk is open unless it is named here.
bool needs_token(const Request& req) {
  std::string_view path = req.path();
  if (!path.starts_with("/api/")) return false;
  if (path == "/api/auth") return false;
  // Lists that show nothing secret and change nothing.
  if (req.is_read() && (path == "/api/printers" || path == "/api/windows-printers" || path == "/api/processes")) {
    return false;
  }
  // The kiosk page's own routes; the album location it only reads.
  if (path.starts_with("/api/kiosk")) return path == "/api/kiosk/album-location" && !req.is_read();
  return true;
}

// The view points into the request's own header, so it must not outlive the request. An empty
// header value comes back as empty text, not as none.
std::optional<std::string_view> request_token(const Request& req) {
  const std::string* value = req.headers.find("X-Auth-Token");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if ((c < 0x20 && c != '\t') || c > 0x7e) return std::nullopt;
  }
  return *value;
}

}  // namespace lumivista::web_admin
