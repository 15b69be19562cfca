/*
 * Records the claims and pictures in use under one mutex, so while_locked can show them
 * unchanging. claim enters a name and hands it to a Hold, whose release takes it out again.
 */
#include "print_queue/held_claims.hpp"

#include <utility>

namespace lumivista {

namespace {

template <typename T>
void erase_one(std::multiset<T>& set, const T& value) {
  // Erasing by iterator drops one entry; erasing by value would drop all equal ones, including
  // another Hold's.
  if (auto it = set.find(value); it != set.end()) set.erase(it);
}

}  // namespace

HeldClaims::Hold& HeldClaims::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    name_ = std::move(other.name_);
    picture_ = std::exchange(other.picture_, std::nullopt);
  }
  return *this;
}

void HeldClaims::Hold::hold_picture(const std::filesystem::path& picture) {
  if (!owner_) return;
  // Copied before anything changes, so a failed allocation leaves no name.
  std::optional<std::filesystem::path> next = picture;
  std::lock_guard l(owner_->m_);
  // The new name goes in before the old one leaves, so a throwing insert keeps the old hold
  // intact.
  owner_->held_.pictures.insert(*next);
  if (picture_) erase_one(owner_->held_.pictures, *picture_);
  picture_ = std::move(next);
}

void HeldClaims::Hold::release() {
  if (!owner_) return;
  {
    std::lock_guard l(owner_->m_);
    erase_one(owner_->held_.claims, name_);
    if (picture_) erase_one(owner_->held_.pictures, *picture_);
  }
  owner_ = nullptr;
  picture_.reset();
}

ClaimResult HeldClaims::claim(const std::filesystem::path& job, std::string_view label, Hold& hold, Claimer claimer) {
  // Must precede the lock below: release locks the owner's mutex, which may be this same one.
  hold.release();
  std::string name = claim_path(job, label).filename().string();
  std::lock_guard l(m_);
  // Entered before the claimer runs and taken back if it throws or claims nothing.
  auto it = held_.claims.insert(name);
  ClaimResult r;
  try {
    r = claimer(job, label);
  } catch (...) {
    held_.claims.erase(it);
    throw;
  }
  if (r.kind != ClaimResult::Kind::Claimed) {
    held_.claims.erase(it);
    return r;
  }
  hold.owner_ = this;
  hold.name_ = std::move(name);
  return r;
}

void HeldClaims::while_locked(const std::function<void(const Held& held)>& f) const {
  // f runs with the mutex held, so it must not claim or release on this object.
  std::lock_guard l(m_);
  f(held_);
}

}  // namespace lumivista
